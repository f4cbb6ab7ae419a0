#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace myutils {

// What kind of failure an error is, for the callers that act on it rather than show it.
enum class ErrorKind {
    // Not classified any further.
    kOther,
    // The connection broke or could not be made (reads, writes, dials, deadlines): the
    // reconnection logic retries only these.
    kNetwork,
    // The server's certificate was refused (not trusted, or not the pinned one): only the
    // user can decide about it, so it is never retried.
    kCertificate,
    // The server answered with a reply that refuses the command; the error's replyCode says
    // which.
    kReply,
    // Something on this machine failed (a file, a setting), not the server or the network.
    kLocal,
    // The user or the program called the work off (a cancel, a log-off): nothing to retry and
    // nothing to report as a fault.
    kCancelled,
};

// What went wrong, as far as the engine could tell from what happened on the wire, for the
// program to explain in words. kUnknown leaves it to the kind and the reply code. The C
// interface names each one (RAVLIN_DO_LAST_ERROR); the names are in one table beside it.
enum class ErrorCause {
    kUnknown,
    kSshServer,
    kPlainGreetingOnTlsPort,
    kTlsOnPlainPort,
    kNoGreeting,
    kUserRefused,
    kPasswordRefused,
    kAnonymousRefused,
    kTooManyConnections,
    kHostNotFound,
    kConnectionRefused,
    kNoRoute,
    kConnectTimeout,
    kAuthTlsRefused,
    kTlsSessionReuseRequired,
    kTlsHandshakeFailed,
    kCertificate,
    kDataConnectionFailed,
    kProxyUnreachable,
    kProxyAuthFailed,
    kProxyRefusedTarget,
    kConnectionLost,
    kServerRefused,
    kVerificationFailed,
    kLocalFile,
    kCancelled,
};

// Where on the way to a working connection, or in which operation, an error happened. The C
// interface names each one (RAVLIN_DO_LAST_ERROR's "step").
enum class ErrorStep {
    kNone,
    kResolve,
    kConnect,
    kProxy,
    kGreeting,
    kTls,
    kLogon,
    kFeatures,
    kList,
    kData,
    kTransfer,
    kVerify,
    kLocal,
};

// What the engine saw around an error, for a person to read: the step, the address and proxy
// tried, the server's last reply and the last lines of the control connection.
struct Diagnosis {
    ErrorStep step = ErrorStep::kNone;
    std::string address;  // "ftp.example.com:21", "[::1]:990"; empty when none was tried
    std::string proxy;    // "socks5 127.0.0.1:1080"; empty without a proxy
    std::string reply;    // the server's last reply line; empty when none came
    // "> " before a command, "< " before a reply line; passwords already masked.
    std::vector<std::string> transcript;
};

// The engine's one error value: an English text, its kind and the reply code of the server's
// answer it came from (0 when none did). Callers decide on the kind and the code; the text
// is for people.
class Error {
  public:
    explicit Error(std::string text, bool isNetwork = false)
        : _text(std::move(text)), _kind(isNetwork ? ErrorKind::kNetwork : ErrorKind::kOther) {}
    Error(std::string text, ErrorKind kind, int replyCode = 0)
        : _text(std::move(text)), _kind(kind), _replyCode(replyCode) {}

    static Error Network(std::string text) { return Error(std::move(text), ErrorKind::kNetwork); }
    static Error Certificate(std::string text) {
        return Error(std::move(text), ErrorKind::kCertificate);
    }
    static Error Reply(std::string text, int replyCode) {
        return Error(std::move(text), ErrorKind::kReply, replyCode);
    }
    static Error Local(std::string text) { return Error(std::move(text), ErrorKind::kLocal); }
    static Error Cancelled(std::string text) {
        return Error(std::move(text), ErrorKind::kCancelled);
    }

    const std::string& text() const { return _text; }
    ErrorKind kind() const { return _kind; }
    // The code of the server reply the error came from (421, 425, 530, ...); 0 when it did
    // not come from a reply.
    int replyCode() const { return _replyCode; }
    bool isNetwork() const { return _kind == ErrorKind::kNetwork; }
    bool isCertificate() const { return _kind == ErrorKind::kCertificate; }
    bool isCancelled() const { return _kind == ErrorKind::kCancelled; }

    ErrorCause cause() const { return _cause; }
    // Returns a copy that names what went wrong.
    Error withCause(ErrorCause cause) const {
        Error copy = *this;
        copy._cause = cause;
        return copy;
    }

    // The diagnosis is shared between copies, so an error stays cheap to pass around; each
    // with* below copies it only when it changes something.
    const Diagnosis& diagnosis() const {
        static const Diagnosis kNone;
        return _diagnosis ? *_diagnosis : kNone;
    }
    ErrorStep step() const { return diagnosis().step; }
    // Returns a copy with the step set, unless one is set already: the innermost layer that
    // saw the failure knows best where it happened.
    Error withStep(ErrorStep step) const {
        if (this->step() != ErrorStep::kNone)
            return *this;
        return changed([step](Diagnosis& d) { d.step = step; });
    }
    // Returns a copy with the step set, whatever was set before: for a layer that knows the
    // step better than the one below (a data connection's connect is the "data" step).
    Error atStep(ErrorStep step) const {
        return changed([step](Diagnosis& d) { d.step = step; });
    }
    // Returns a copy naming the address tried, unless one is named already.
    Error withAddress(std::string address) const {
        if (!diagnosis().address.empty())
            return *this;
        return changed([&address](Diagnosis& d) { d.address = std::move(address); });
    }
    Error withProxy(std::string proxy) const {
        return changed([&proxy](Diagnosis& d) { d.proxy = std::move(proxy); });
    }
    Error withReply(std::string reply) const {
        return changed([&reply](Diagnosis& d) { d.reply = std::move(reply); });
    }
    Error withTranscript(std::vector<std::string> lines) const {
        return changed([&lines](Diagnosis& d) { d.transcript = std::move(lines); });
    }
    // Returns a copy with cause set when the error has none yet.
    Error withCauseIfUnknown(ErrorCause cause) const {
        return _cause == ErrorCause::kUnknown ? withCause(cause) : *this;
    }

    // Returns a copy that carries other's cause, time-out mark and diagnosis: for an error
    // that replaces another with a new text and kind but describes the same failure.
    Error withDiagnosisOf(const Error& other) const {
        Error copy = *this;
        copy._cause = other._cause;
        copy._timedOut = other._timedOut;
        copy._diagnosis = other._diagnosis;
        return copy;
    }

    // Whether the failure was a deadline running out (nothing came in time), as opposed to
    // the peer closing or resetting the connection.
    bool timedOut() const { return _timedOut; }
    Error withTimedOut() const {
        Error copy = *this;
        copy._timedOut = true;
        return copy;
    }

    // Returns a copy whose text is "context: text", keeping the kind, the reply code and the
    // cause.
    Error withContext(std::string_view context) const {
        Error copy = *this;
        copy._text = std::string(context) + ": " + _text;
        return copy;
    }

  private:
    template <typename Change>
    Error changed(Change change) const {
        Error copy = *this;
        auto next = std::make_shared<Diagnosis>(diagnosis());
        change(*next);
        copy._diagnosis = std::move(next);
        return copy;
    }

    std::string _text;
    ErrorKind _kind;
    int _replyCode = 0;
    ErrorCause _cause = ErrorCause::kUnknown;
    bool _timedOut = false;
    std::shared_ptr<const Diagnosis> _diagnosis;  // null while nothing was recorded
};

// The code at the start of a server reply ("425 Can't open data connection" gives 425); 0
// when the text does not start with three digits.
inline int ReplyCodeOf(std::string_view reply) {
    if (reply.size() < 3)
        return 0;
    int code = 0;
    for (size_t i = 0; i < 3; ++i) {
        if (reply[i] < '0' || reply[i] > '9')
            return 0;
        code = code * 10 + (reply[i] - '0');
    }
    return code;
}

// A value or an error. Test with `if (!r) return r.error();`.
template <typename T>
class [[nodiscard]] Result {
  public:
    Result(T value) : _state(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : _state(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return _state.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(_state); }
    const T& value() const& { return std::get<0>(_state); }
    T&& value() && { return std::get<0>(std::move(_state)); }
    const Error& error() const { return std::get<1>(_state); }

  private:
    std::variant<T, Error> _state;
};

template <>
class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(Error error) : _error(std::move(error)) {}

    bool ok() const { return !_error.has_value(); }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return *_error; }

  private:
    std::optional<Error> _error;
};

using Status = Result<void>;

}  // namespace myutils
