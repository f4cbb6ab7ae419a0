/*
 * Runs a step-by-step connection test against one server entry: it logs on, lists the root twice
 * and logs off. Each step's start, pass, skip or failure goes to the caller's callback with its
 * elapsed time. The client's logon-phase callback advances the test's resolve, connect, greeting,
 * TLS, logon and features steps while the single logon call is still running. A TestCanceller is
 * pointed at the connection for the test's duration, so another thread can cancel it. A failure
 * that follows a cancel is reported as a cancellation.
 */
#include "ravlin/ConnectionTest.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "myftp/Ftp.h"
#include "mynet/MyLogger.h"
#include "myutils/Clock.h"
#include "ravlin.h"
#include "ravlin/AppConfig.h"
#include "ravlin/OpRunner.h"

namespace ravlin {

using myutils::Error;
using myutils::ErrorStep;
using myutils::Status;

// Attach takes the same mutex, so detaching waits for these calls to return. ConnectionUnderTest
// is destroyed before the Ftp object it points to.
void TestCanceller::Cancel() {
    myutils::MutexLock lock(_mutex);
    _cancelled = true;
    if (_ftp) {
        // The abort stops what OpRunner would retry; the disconnect wakes a blocked read now
        // rather than at the end of the abort's grace.
        (void)_ftp->DoAbort();
        (void)_ftp->DoDisconnect();
    }
}

bool TestCanceller::Cancelled() const {
    myutils::MutexLock lock(_mutex);
    return _cancelled;
}

// Called with the connection at the test's start and with null at its end. A Cancel in between
// acts on the connection at once. One outside that span only sets the flag, which run checks
// before each operation.
void TestCanceller::Attach(myftp::Ftp* ftp) {
    myutils::MutexLock lock(_mutex);
    _ftp = ftp;
}

namespace {

using Clock = std::chrono::steady_clock;

// Raises the events of the steps in order and times each one.
class StepReporter {
  public:
    // The reporter keeps references to testId and onStep, so it must not outlive
    // RunConnectionTest's arguments.
    StepReporter(const std::string& testId, const HandTestStep& onStep)
        : _testId(testId), _onStep(onStep) {}

    int64_t Current() const { return _step; }

    // Start and Skip reset the timer, so each step's elapsed time runs from its own start; Pass
    // and Fail measure against that start.
    void Start(int64_t step) {
        _step = step;
        _started = Clock::now();
        raise(RAVLIN_TEST_STATE_STARTED, "", std::nullopt);
    }
    void Pass(std::string text) { raise(RAVLIN_TEST_STATE_PASSED, std::move(text), std::nullopt); }
    void Fail(const Error& error) { raise(RAVLIN_TEST_STATE_FAILED, error.text(), error); }
    void Skip(int64_t step, std::string text = {}) {
        _step = step;
        _started = Clock::now();
        raise(RAVLIN_TEST_STATE_SKIPPED, std::move(text), std::nullopt);
    }
    // The running step passes and the next one starts.
    void Next(std::string text, int64_t step) {
        Pass(std::move(text));
        Start(step);
    }

  private:
    // Without a callback nothing is reported. Elapsed time is in whole milliseconds, truncated.
    void raise(int64_t state, std::string text, std::optional<Error> cause) {
        if (!_onStep)
            return;
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - _started);
        _onStep(TestStep{.TestId = _testId,
                         .Step = _step,
                         .State = state,
                         .ElapsedMs = elapsed.count(),
                         .Text = std::move(text),
                         .Cause = std::move(cause)});
    }

    const std::string& _testId;
    const HandTestStep& _onStep;
    int64_t _step = 0;
    Clock::time_point _started = Clock::now();
};

// The first line of a reply without its code: "220-Welcome\r\n..." gives "Welcome".
std::string ReplyText(std::string_view reply) {
    // Cuts at the first CR or LF, then drops a three-character code and its space or dash: "530
    // Login incorrect" gives "Login incorrect". Text without a blank or dash at index 3 stays
    // whole.
    reply = reply.substr(0, reply.find_first_of("\r\n"));
    if (reply.size() >= 4 && (reply[3] == ' ' || reply[3] == '-'))
        reply.remove_prefix(4);
    return std::string(reply);
}

// The features a FEAT answer lists: one per line that starts with a blank.
int64_t FeatureCount(std::string_view features) {
    int64_t count = 0;
    // Each pass takes one line up to '\n'. A trailing CR does not matter, as only the first byte
    // is tested. "Features:\n MDTM\n SIZE\n211 End" counts 2.
    for (size_t start = 0; start < features.size();) {
        size_t end = features.find('\n', start);
        if (end == std::string_view::npos)
            end = features.size();
        if (features[start] == ' ')
            ++count;
        start = end + 1;
    }
    return count;
}

}  // namespace

// Keeps the canceller pointed at the test's connection for as long as it is used.
class ConnectionUnderTest {
  public:
    ConnectionUnderTest(TestCanceller& canceller, myftp::Ftp& ftp) : _canceller(canceller) {
        _canceller.Attach(&ftp);
    }
    ~ConnectionUnderTest() { _canceller.Attach(nullptr); }
    ConnectionUnderTest(const ConnectionUnderTest&) = delete;
    ConnectionUnderTest& operator=(const ConnectionUnderTest&) = delete;

  private:
    TestCanceller& _canceller;
};

Status RunConnectionTest(const std::string& testId, const FtpConfig& entry,
                         std::shared_ptr<mynet::MyLogger> logger, const HandTestStep& onStep,
                         TestCanceller& canceller) {
    // The entry is copied, so the session keeps its own settings whatever the caller later does
    // with entry.
    SessionContext context;
    context.Name = testId;
    context.Entry = std::make_shared<const FtpConfig>(entry);
    context.Clock = myutils::Clock::Real();
    auto ftp = myftp::Ftp::NewFtp();
    context.configFtp(*ftp);
    ftp->Logger = logger;
    context.Logger = std::move(logger);
    // Declared after ftp, so it is destroyed first and detaches the canceller before the
    // connection goes.
    ConnectionUnderTest attached(canceller, *ftp);
    const OpRunner runner(context);

    StepReporter steps(testId, onStep);
    // SSLMode 1 is reported as implicit TLS; modes 2 and 3 are both reported as explicit.
    const bool plain = entry.SSLMode == 0;
    const std::string tlsText = entry.SSLMode == 1 ? "implicit TLS" : "explicit TLS";
    const std::string address = entry.RemoteHost + ":" + std::to_string(entry.RemotePort);
    // The client resolves and connects in one go; both steps end when the connection is up.
    const auto connected = [&] {
        // An empty IP falls back to the host name as the entry gives it.
        const std::string ip = ftp->GetRemoteHostIP();
        steps.Pass(ip.empty() ? entry.RemoteHost : ip);
        steps.Start(RAVLIN_TEST_STEP_CONNECT);
        // Through a proxy, the entry's host and port are shown together with the proxy's instead
        // of the resolved IP.
        steps.Pass(entry.UseProxy
                       ? address + " via " + entry.ProxyHost + ":" + std::to_string(entry.ProxyPort)
                       : (ip.empty() ? entry.RemoteHost : ip) + ":" +
                             std::to_string(entry.RemotePort));
    };
    // Implicit TLS is up before the greeting, explicit TLS starts after it.
    const auto greeted = [&] {
        steps.Pass(ReplyText(ftp->LastReply()));
        if (plain)
            steps.Skip(RAVLIN_TEST_STEP_TLS);
        if (entry.SSLMode == 1) {
            steps.Start(RAVLIN_TEST_STEP_TLS);
            steps.Pass(tlsText);
        }
    };
    // The client calls this as it reaches each logon phase. Each case closes the step that phase
    // ends and starts the next one.
    ftp->OnLogonStep = [&](ErrorStep step) {
        switch (step) {
            case ErrorStep::kGreeting:
                connected();
                steps.Start(RAVLIN_TEST_STEP_GREETING);
                break;
            case ErrorStep::kTls:
                steps.Pass(ReplyText(ftp->LastReply()));
                steps.Start(RAVLIN_TEST_STEP_TLS);
                break;
            case ErrorStep::kLogon:
                // Arriving straight from the greeting means no explicit TLS was tried. After kTls,
                // a 234 reply counts as TLS up; any other reply means the client carried on in
                // plain FTP.
                if (steps.Current() != RAVLIN_TEST_STEP_TLS)
                    greeted();
                else if (ftp->LastReply().starts_with("234"))
                    steps.Pass(tlsText);
                else  // refused, and the user allowed plain FTP for this server
                    steps.Skip(RAVLIN_TEST_STEP_TLS, "the server offers no TLS: plain FTP");
                steps.Start(RAVLIN_TEST_STEP_LOGON);
                break;
            case ErrorStep::kFeatures:
                steps.Next("logged on as " + entry.User, RAVLIN_TEST_STEP_FEATURES);
                break;
            default:
                break;
        }
    };

    // A failure of the running step; one before the connection was up is placed by its step.
    const auto fail = [&](Error error) -> Status {
        // A failure that follows a cancel, such as the disconnect breaking a read, is relabelled
        // as a cancellation that keeps the original error's diagnosis.
        if (canceller.Cancelled()) {
            error = Error::Cancelled("the connection test was cancelled")
                        .withDiagnosisOf(error)
                        .withCause(myutils::ErrorCause::kCancelled);
        }
        // The client failed past resolving before any logon callback, so resolve passes and
        // connect starts. A TLS or greeting failure means the connection was up: connect passes
        // and the failing step starts. An implicit-TLS handshake failure thus shows resolve and
        // connect passed and TLS failed.
        if (steps.Current() == RAVLIN_TEST_STEP_RESOLVE && error.step() != ErrorStep::kResolve &&
            !error.isCancelled()) {
            steps.Pass("");
            steps.Start(RAVLIN_TEST_STEP_CONNECT);
            if (error.step() == ErrorStep::kTls || error.step() == ErrorStep::kGreeting) {
                steps.Pass(address);
                steps.Start(error.step() == ErrorStep::kTls ? RAVLIN_TEST_STEP_TLS
                                                            : RAVLIN_TEST_STEP_GREETING);
            }
        }
        steps.Fail(error);
        (void)ftp->DoLogoff();
        return error;
    };
    // Checking the flag before each operation stops the next one even when a cancel came between
    // steps.
    const auto run = [&](SessionOp op) -> Status {
        if (canceller.Cancelled())
            return Error::Cancelled("the connection test was cancelled");
        // Every operation runs against the root path.
        return runner.Run(*ftp, op, OpPaths{.remote = "/"});
    };

    steps.Start(RAVLIN_TEST_STEP_RESOLVE);
    if (auto logged = run(SessionOp::kLogon); !logged)
        return fail(logged.error());
    steps.Next(std::to_string(FeatureCount(ftp->Features())) + " features",
               RAVLIN_TEST_STEP_LIST_ROOT);
    if (auto listed = run(SessionOp::kList); !listed)
        return fail(listed.error());
    steps.Next(std::to_string(ftp->GetFileEntries().size()) + " entries",
               RAVLIN_TEST_STEP_DATA_CONNECTION);
    // A second listing of the root serves as the data-connection step. Its pass text names the
    // entry's mode, active or passive.
    if (auto again = run(SessionOp::kList); !again)
        return fail(again.error());
    steps.Pass(entry.ActiveMode ? "active mode" : "passive mode");
    (void)ftp->DoLogoff();
    return {};
}

}  // namespace ravlin
