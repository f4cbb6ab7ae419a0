// What a queued transfer does with a target that exists (RAVLIN_DO_QUEUE_TRANSFER), against
// real servers on loopback: every rule against every kind of target, in both directions, for
// single files and for a folder holding one of each.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "EngineHarness.h"
#include "FtpServerFixture.h"

namespace ravlin::testing {
namespace {

namespace fs = std::filesystem;
using myftp::testing::FtpServerProcess;

// Seconds since 1970 UTC, days apart so that the coarse dates of a LIST still order them.
constexpr int64_t kOlderTime = 1748779200;   // 2025-06-01 12:00
// Every existing target gets kOlderTime except kNewer, which gets kNewerTime; each source gets
// kSourceTime.
constexpr int64_t kSourceTime = 1768046400;  // 2026-01-10 12:00
constexpr int64_t kNewerTime = 1793534400;   // 2026-11-01 12:00

// An odd size: half of it is 150008 bytes, the length of both the kPrefix and kNotPrefix targets.
constexpr size_t kSourceSize = 300 * 1000 + 17;

// The target each file of a case finds.
enum State : size_t {
    kMissing,
    kPrefix,     // the first half of the source
    kSameSize,   // other bytes, as many as the source has
    kLonger,     // the source and more
    kOlder,      // other bytes, more of them, changed before the source
    kNewer,      // the same, changed after the source
    kNotPrefix,  // other bytes, fewer
    kStateCount
};

// What a case ends with, per state: 'S' the target is the source, 'K' the target was kept,
// 'R' kept and the source arrived under the first numbered name, '-' not checked (a shorter
// target that is not a prefix is continued by Resume unless the server can hash the range).
struct RuleCase {
    int rule;
    const char* name;
    // Indexed by State; the extra element holds the literal's NUL, which lets the folder test
    // treat it as a C string.
    std::array<char, kStateCount + 1> outcome;
};

// Reading a row: resume "SSKSSS-" continues the prefix to the source, keeps the same-size target,
// sends the rest again and leaves kNotPrefix to Expected.
constexpr RuleCase kRuleCases[] = {
    {RAVLIN_EXISTING_OVERWRITE, "overwrite", {"SSSSSSS"}},
    {RAVLIN_EXISTING_RESUME, "resume", {"SSKSSS-"}},
    {RAVLIN_EXISTING_RENAME, "rename", {"SRRRRRR"}},
    {RAVLIN_EXISTING_SKIP, "skip", {"SKKKKKK"}},
    {RAVLIN_EXISTING_OVERWRITE_IF_NEWER, "overwrite if newer", {"SSSSSKS"}},
    {RAVLIN_EXISTING_OVERWRITE_IF_SIZE_DIFFERS, "overwrite if size differs", {"SSKSSSS"}},
};

// xorshift32 from a fixed seed, so every run has the same bytes and no single-letter target can
// equal them.
std::string SourceBytes() {
    std::string bytes(kSourceSize, '\0');
    uint32_t x = 2463534242u;
    for (auto& c : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Only the low 8 bits of the state go into each byte.
        c = static_cast<char>(x);
    }
    return bytes;
}

// For example kLonger is 300025 bytes and kOlder or kNewer 300794 bytes of one letter.
std::string TargetBytes(State state, const std::string& source) {
    switch (state) {
        case kPrefix:
            return source.substr(0, source.size() / 2);
        case kSameSize:
            return std::string(source.size(), 's');
        case kLonger:
            return source + "and more";
        case kOlder:
            return std::string(source.size() + 777, 'o');
        case kNewer:
            return std::string(source.size() + 777, 'n');
        case kNotPrefix:
            return std::string(source.size() / 2, 'p');
        default:
            return {};
    }
}

// Writes bytes, sets access and modification time to modified, and hands the file to the server's
// home user; the chown result is not checked.
void Put(const std::string& path, const std::string& bytes, int64_t modified, uid_t uid,
         gid_t gid) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    const timeval times[2] = {{static_cast<time_t>(modified), 0},
                              {static_cast<time_t>(modified), 0}};
    // Both times are set to the whole second, so a size-and-date rule sees exactly the chosen
    // instant.
    ASSERT_EQ(::utimes(path.c_str(), times), 0) << path;
    (void)::chown(path.c_str(), uid, gid);
}

// State 3 gives "f3.bin"; its renamed form is "f3 (1).bin".
std::string FileName(size_t state) {
    return "f" + std::to_string(state) + ".bin";
}

class ExistingTargetTest : public ::testing::TestWithParam<const char*> {
  protected:
    void SetUp() override {
        // The parameter names the server; the process is shared between tests.
        _server = &FtpServerProcess::shared(GetParam(), "plain");
        TARNWICK_REQUIRE_FTP_SERVER(*_server);
        // The static counter gives each test its own /rulesN folder; the engine sees _remoteRoot
        // while disk checks use _home.
        _remoteRoot = "/rules" + std::to_string(_counter++);
        _home = _server->info().homeDir + _remoteRoot;
        fs::remove_all(_home);
        fs::create_directories(_home);
        (void)::chown(_home.c_str(), _server->info().homeUid, _server->info().homeGid);
    }
    void TearDown() override {
        if (!_home.empty())
            fs::remove_all(_home);
    }

    std::unique_ptr<Engine> NewEngine() {
        auto engine = std::make_unique<Engine>();
        Engine::Server s;
        s.name = "srv";
        s.host = _server->info().host;
        s.port = _server->info().port;
        s.user = _server->info().user;
        s.password = _server->info().password;
        engine->SetServers({s});
        engine->SetInt(RAVLIN_KIND_LOG, 0, RAVLIN_LOG_LEVEL, 3);
        return engine;
    }

    // Makes a folder on each side, each file of the source side with the source's bytes and
    // each existing target as its state says; returns (source folder, target folder) on disk.
    std::pair<std::string, std::string> Prepare(const std::string& local, const std::string& remote,
                                                bool upload) {
        // The direction decides which side holds the sources and which the existing targets.
        const std::string source = upload ? local : remote;
        const std::string target = upload ? remote : local;
        fs::create_directories(source);
        fs::create_directories(target);
        const uid_t uid = _server->info().homeUid;
        const gid_t gid = _server->info().homeGid;
        (void)::chown(remote.c_str(), uid, gid);
        for (size_t state = 0; state < kStateCount; ++state) {
            Put(source + "/" + FileName(state), _source, kSourceTime, uid, gid);
            if (state != kMissing) {
                Put(target + "/" + FileName(state), TargetBytes(State(state), _source),
                    state == kNewer ? kNewerTime : kOlderTime, uid, gid);
            }
        }
        return {source, target};
    }

    // What the case expects of state; a server that hashes a range shows that a shorter
    // target that is not a prefix is no part of the file, which is then sent again.
    char Expected(const RuleCase& c, size_t state) const {
        const auto& info = _server->info();
        const bool hashes = info.hasFeature("HASH") || info.hasFeature("XSHA256") ||
                            info.hasFeature("XSHA1") || info.hasFeature("XMD5") ||
                            info.hasFeature("XCRC");
        // Without a hash feature this case stays '-' and is not checked.
        if (hashes && c.rule == RAVLIN_EXISTING_RESUME && state == kNotPrefix)
            return 'S';
        return c.outcome[state];
    }

    void ExpectOutcome(char expected, const std::string& target, size_t state,
                       const std::string& where) {
        const std::string path = target + "/" + FileName(state);
        const std::string renamed = target + "/f" + std::to_string(state) + " (1).bin";
        const std::string was = TargetBytes(State(state), _source);
        switch (expected) {
            case 'S':
                EXPECT_TRUE(ReadFile(path) == _source) << where;
                EXPECT_FALSE(fs::exists(renamed)) << where;
                break;
            case 'K':
                EXPECT_TRUE(ReadFile(path) == was) << where;
                EXPECT_FALSE(fs::exists(renamed)) << where;
                break;
            case 'R':
                EXPECT_TRUE(ReadFile(path) == was) << where;
                EXPECT_TRUE(ReadFile(renamed) == _source) << where;
                break;
            default:
                break;
        }
    }

    FtpServerProcess* _server = nullptr;
    std::string _remoteRoot;
    std::string _home;
    // Computed once per fixture instance and compared against every target.
    const std::string _source = SourceBytes();
    static inline int _counter = 0;
};

// The slots go session, direction, folder flag, local path, remote path, rule.
DoResult Queue(Engine& engine, const std::string& session, bool upload, bool isDir,
               const std::string& local, const std::string& remote, int rule) {
    return engine.Do(
        RAVLIN_DO_QUEUE_TRANSFER,
        {session, int64_t{upload ? RAVLIN_DIRECTION_UPLOAD : RAVLIN_DIRECTION_DOWNLOAD},
         int64_t{isDir ? 1 : 0}, local, remote, int64_t{rule}},
        RAVLIN_DO_QUEUE_TRANSFER_SLOT_COUNT);
}

TEST_P(ExistingTargetTest, EachRuleAgainstEachTargetOneFileAtATime) {
    auto engine = NewEngine();
    const std::string session = engine->Logon("srv");
    const TempDir scratch("ravlin-rules");
    // n counts across both directions, giving twelve folders c0 to c11, one per rule and
    // direction.
    int n = 0;
    for (const bool upload : {false, true}) {
        for (const auto& c : kRuleCases) {
            const std::string folder = "/c" + std::to_string(n++);
            // Each rule prepares its own folder once; its seven files are then queued one at a
            // time.
            const auto [source, target] = Prepare(scratch.path() + folder, _home + folder, upload);
            for (size_t state = 0; state < kStateCount; ++state) {
                const std::string where = std::string(upload ? "upload, " : "download, ") + c.name +
                                          ", state " + std::to_string(state);
                const std::string local = scratch.path() + folder + "/" + FileName(state);
                const std::string remote = _remoteRoot + folder + "/" + FileName(state);
                auto queued = Queue(*engine, session, upload, false, local, remote, c.rule);
                ASSERT_EQ(queued.rc, 0) << queued.error;
                const auto end =
                    engine->WaitTaskEnd(queued.strings[RAVLIN_DO_QUEUE_TRANSFER_OUT_TASK_ID]);
                EXPECT_EQ(end.error, "") << where;
                EXPECT_EQ(end.percent, 100) << where;
                EXPECT_EQ(end.type,
                          upload ? RAVLIN_TASK_TYPE_UPLOAD_FILE : RAVLIN_TASK_TYPE_DOWNLOAD_FILE)
                    << where;
                const char expected = Expected(c, state);
                ExpectOutcome(expected, target, state, where);
                // A kept target counts as skipped, with no bytes sent or expected.
                if (expected == 'K') {
                    EXPECT_EQ(end.verification, "skipped") << where;
                    EXPECT_EQ(end.bytesDone, 0) << where;
                    EXPECT_EQ(end.bytesTotal, 0) << where;
                } else if (expected != '-') {
                    // A continued file counts what was in place as done.
                    EXPECT_NE(end.verification, "skipped") << where;
                    // A continued prefix still reports the whole 300017 bytes as done.
                    EXPECT_EQ(end.bytesDone, static_cast<int64_t>(kSourceSize)) << where;
                    EXPECT_EQ(end.bytesTotal, static_cast<int64_t>(kSourceSize)) << where;
                }
            }
        }
    }
    // Resume continued the shorter prefix from its end rather than sending it again.
    const auto logs = engine->Logs();
    // The prefix is 150008 bytes, so the log must say "continue from 150008".
    const std::string continued = "continue from " + std::to_string(kSourceSize / 2);
    EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [&](const LogEvent& e) {
        return e.line.find("Existing target rule resume") != std::string::npos &&
               e.line.find(continued) != std::string::npos;
    }));
}

TEST_P(ExistingTargetTest, EachRuleAgainstAFolderOfEveryTarget) {
    auto engine = NewEngine();
    const std::string session = engine->Logon("srv");
    const TempDir scratch("ravlin-rules");
    int n = 0;
    for (const bool upload : {false, true}) {
        for (const auto& c : kRuleCases) {
            const std::string folder = "/d" + std::to_string(n++);
            const auto [source, target] = Prepare(scratch.path() + folder, _home + folder, upload);
            const std::string where =
                std::string(upload ? "upload folder, " : "download folder, ") + c.name;
            auto queued = Queue(*engine, session, upload, true, scratch.path() + folder,
                                _remoteRoot + folder, c.rule);
            ASSERT_EQ(queued.rc, 0) << queued.error;
            const auto end =
                engine->WaitTaskEnd(queued.strings[RAVLIN_DO_QUEUE_TRANSFER_OUT_TASK_ID]);
            EXPECT_EQ(end.error, "") << where;
            EXPECT_EQ(end.percent, 100) << where;
            // The folder task as a whole is never skipped, since kMissing always sends a file.
            EXPECT_EQ(end.verification == "skipped", false) << where;
            int64_t sent = 0;
            for (size_t state = 0; state < kStateCount; ++state) {
                ExpectOutcome(Expected(c, state), target, state,
                              where + ", state " + std::to_string(state));
                // Counts from the row, not from Expected: skip gives 300017, overwrite 7 × 300017
                // = 2100119.
                if (c.outcome[state] != 'K')
                    sent += static_cast<int64_t>(kSourceSize);
            }
            // Only the resume row has '-', so its byte counts are not checked.
            if (std::string(c.outcome.data()).find('-') == std::string::npos) {
                EXPECT_EQ(end.bytesTotal, sent) << where;
                EXPECT_EQ(end.bytesDone, sent) << where;
            }
        }
    }
}

// The first free name: "(1)" taken gives "(2)"; no extension and a dot-file get the number
// at the end.
TEST_P(ExistingTargetTest, RenameFindsTheFirstFreeName) {
    struct Case {
        std::vector<std::string> existing;
        std::string name;
        std::string expected;
    } cases[] = {
        {{"a.txt", "a (1).txt"}, "a.txt", "a (2).txt"},
        {{"noext"}, "noext", "noext (1)"},
        {{".bashrc"}, ".bashrc", ".bashrc (1)"},
        {{"x.tar.gz"}, "x.tar.gz", "x.tar (1).gz"},
    };
    auto engine = NewEngine();
    const std::string session = engine->Logon("srv");
    const TempDir scratch("ravlin-rename");
    const uid_t uid = _server->info().homeUid;
    const gid_t gid = _server->info().homeGid;
    int n = 0;
    for (const bool upload : {false, true}) {
        for (const auto& c : cases) {
            const std::string folder = "/n" + std::to_string(n++);
            const std::string local = scratch.path() + folder;
            const std::string remote = _home + folder;
            const std::string target = upload ? remote : local;
            // The source has the test bytes; each listed name on the target side gets "old " plus
            // its name.
            Put((upload ? local : remote) + "/" + c.name, _source, kSourceTime, uid, gid);
            fs::create_directories(target);
            (void)::chown(remote.c_str(), uid, gid);
            for (const auto& name : c.existing)
                Put(target + "/" + name, "old " + name, kOlderTime, uid, gid);
            auto queued = Queue(*engine, session, upload, false, local + "/" + c.name,
                                _remoteRoot + folder + "/" + c.name, RAVLIN_EXISTING_RENAME);
            ASSERT_EQ(queued.rc, 0) << queued.error;
            const auto end =
                engine->WaitTaskEnd(queued.strings[RAVLIN_DO_QUEUE_TRANSFER_OUT_TASK_ID]);
            EXPECT_EQ(end.error, "") << c.name;
            // The number goes before the last extension: "x.tar.gz" becomes "x.tar (1).gz".
            EXPECT_TRUE(ReadFile(target + "/" + c.expected) == _source) << c.expected;
            for (const auto& name : c.existing)
                EXPECT_EQ(ReadFile(target + "/" + name), "old " + name) << name;
        }
    }
}

std::string ServerName(const ::testing::TestParamInfo<const char*>& param) {
    // gtest parameter names must be letters, digits or underscores, so the hyphen is dropped;
    // other names pass as they are.
    return std::string(param.param) == "pure-ftpd" ? "pureftpd" : param.param;
}

// Every test runs once against each of three servers.
INSTANTIATE_TEST_SUITE_P(Servers, ExistingTargetTest,
                         ::testing::Values("pyftpdlib", "vsftpd", "proftpd"), ServerName);

}  // namespace
}  // namespace ravlin::testing
