#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mynet/MyLogger.h"
#include "myutils/Clock.h"
#include "testsupport/TempDir.h"
#include "testsupport/Wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 2023-01-12 13:26:12.045 UTC.
constexpr int64_t kNoon = 1673529972045;
// 2023-01-12 23:59:59.900 UTC.
constexpr int64_t kBeforeMidnight = 1673567999900;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> names;
    if (!fs::exists(dir))
        return names;
    for (const auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A root logger on a test clock, logging into a fresh folder (created by the logger).
struct MyLoggerTest : ::testing::Test {
    testsupport::TempDir temp{"mylogger"};
    fs::path base = temp.fsPath();
    fs::path dir;
    std::shared_ptr<myutils::TestClock> clock = std::make_shared<myutils::TestClock>(kNoon);
    std::shared_ptr<mynet::LogConfigs> configs = mynet::NewLogConfigs();
    std::shared_ptr<mynet::MyLogger> root;
    std::vector<std::string> hooked;  // lines seen by OnLog

    void SetUp() override {
        dir = base / "logs" / "s1";
        configs->LogFolder = dir.string();
        root = mynet::MyLogger::NewMyLogger(configs, clock);
    }
    // The logger goes first: its closer thread may still hold a file in the folder.
    void TearDown() override { root.reset(); }

    void hook() {
        configs->OnLog = [this](int, const std::string& line) { hooked.push_back(line); };
    }
    void touch(const std::string& name, size_t size = 0) {
        fs::create_directories(dir);
        std::ofstream(dir / name, std::ios::binary) << std::string(size, 'x');
    }
    // Waits until the closer has closed the file.
    bool waitClosed() {
        return testsupport::WaitUntil([this] { return root->OpenLogFileName().empty(); });
    }
};

TEST_F(MyLoggerTest, LineFormat) {
    configs->LogFolder.clear();
    hook();
    struct Case {
        const char* prefix;
        const char* childSuffix;  // nullptr: log on the root itself
        const char* text;
        int64_t offsetHours;
        const char* line;
    } cases[] = {
        {"[s1]", "[DI]", "Start TLS successfully", 0,
         "[s1][2023/01/12 13:26:12.045][DI] Start TLS successfully\n"},
        {"", nullptr, "plain", 0, "[2023/01/12 13:26:12.045] plain\n"},
        {"", nullptr, "ends\n", 0, "[2023/01/12 13:26:12.045] ends\n"},
        {"", nullptr, "", 0, "[2023/01/12 13:26:12.045] \n"},
        {"", nullptr, "\n", 0, "[2023/01/12 13:26:12.045] \n"},
        {"", nullptr, "two\n\n", 0, "[2023/01/12 13:26:12.045] two\n\n"},
        {"P", nullptr, "local", 11, "P[2023/01/13 00:26:12.045] local\n"},
        {"", "[127.0.0.1:21]", "x", -14, "[2023/01/11 23:26:12.045][127.0.0.1:21] x\n"},
    };
    for (const auto& c : cases) {
        hooked.clear();
        clock->setLocalOffset(std::chrono::hours(c.offsetHours));
        root->HeaderPrefix = c.prefix;
        auto logger = c.childSuffix ? root->CreateChild(c.childSuffix) : root;
        logger->LogInfo(c.text);
        ASSERT_EQ(hooked.size(), 1u);
        EXPECT_EQ(hooked[0], c.line);
    }
}

TEST_F(MyLoggerTest, ChildrenComposeSuffixesAndShareRootAndConfigs) {
    configs->LogFolder.clear();
    hook();
    root->HeaderPrefix = "[s1]";
    root->HeaderSuffix = "[r]";
    auto child = root->CreateChild("[Ftp_0x1f]");
    auto grandchild = child->CreateChild("[DI]");
    EXPECT_EQ(grandchild->HeaderPrefix, "[s1]");
    EXPECT_EQ(grandchild->HeaderSuffix, "[r][Ftp_0x1f][DI]");
    EXPECT_EQ(grandchild->Configs, configs);
    grandchild->LogError("e");
    ASSERT_EQ(hooked.size(), 1u);
    EXPECT_EQ(hooked[0], "[s1][2023/01/12 13:26:12.045][r][Ftp_0x1f][DI] e\n");

    // The grandchild writes through the root: they see the same open file.
    configs->LogFolder = dir.string();
    grandchild->LogInfo("to file");
    EXPECT_EQ(root->OpenLogFileName(), "2023_01_12.log");
    EXPECT_EQ(child->OpenLogFileName(), "2023_01_12.log");
}

TEST_F(MyLoggerTest, LevelsFilterLines) {
    configs->LogFolder.clear();
    struct Case {
        int64_t logLevel;
        int level;
        bool written;
    } cases[] = {
        {2, 1, true},  {2, 2, true},  {2, 3, false}, {3, 3, true},
        {1, 2, false}, {0, 1, false}, {0, 0, false}, {-1, 1, false},
    };
    for (const auto& c : cases) {
        hooked.clear();
        hook();
        configs->LogLevel = c.logLevel;
        root->Log(c.level, "x");
        EXPECT_EQ(hooked.size(), c.written ? 1u : 0u) << c.logLevel << "/" << c.level;
        EXPECT_EQ(root->Enabled(static_cast<mynet::LogLevel>(c.level)), c.written)
            << c.logLevel << "/" << c.level;
    }
}

TEST_F(MyLoggerTest, OutputSelection) {
    struct Case {
        int64_t flag;
        bool folder;
        bool onLog;
        bool toFile, toStdout, toHook;
    } cases[] = {
        {0, false, false, false, true, false}, {0, true, false, true, false, false},
        {0, false, true, false, false, true},  {0, true, true, true, false, true},
        {1, false, true, false, false, false}, {1, true, true, true, false, false},
        {2, true, true, false, true, false},   {4, true, false, false, false, false},
        {4, true, true, false, false, true},   {7, true, true, true, true, true},
        {7, false, false, false, true, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string text = "case " + std::to_string(n++);
        hooked.clear();
        configs->LogOutFlag = c.flag;
        configs->LogFolder = c.folder ? dir.string() : "";
        if (c.onLog) {
            hook();
        } else {
            configs->OnLog = nullptr;
        }
        ::testing::internal::CaptureStdout();
        root->LogInfo(text);
        const std::string out = ::testing::internal::GetCapturedStdout();
        const std::string file =
            fs::exists(dir / "2023_01_12.log") ? slurp(dir / "2023_01_12.log") : "";
        EXPECT_EQ(file.find(text) != std::string::npos, c.toFile) << text;
        EXPECT_EQ(out.find(text) != std::string::npos, c.toStdout) << text;
        EXPECT_EQ(hooked.size() == 1 && hooked[0].find(text) != std::string::npos, c.toHook)
            << text;
    }
}

TEST_F(MyLoggerTest, RotatesWhenFullCheckingBeforeWriting) {
    configs->LogFileMaxSize = 100;
    const std::string text(60, 'a');  // with header and line feed: 87 bytes a line
    std::vector<std::string> opened;
    for (int i = 0; i < 5; ++i) {
        root->LogInfo(text);
        opened.push_back(root->OpenLogFileName());
    }
    // The limit is checked before a line is written, so each file takes two lines.
    EXPECT_EQ(opened,
              (std::vector<std::string>{"2023_01_12.log", "2023_01_12.log", "2023_01_12-1.log",
                                        "2023_01_12-1.log", "2023_01_12-2.log"}));
    EXPECT_EQ(fs::file_size(dir / "2023_01_12.log"), 174u);
    EXPECT_EQ(listing(dir),
              (std::vector<std::string>{"2023_01_12-1.log", "2023_01_12-2.log", "2023_01_12.log"}));
}

TEST_F(MyLoggerTest, ContinuesInTheLastFileOfTheDay) {
    configs->LogFileMaxSize = 100;
    struct Case {
        std::map<std::string, size_t> files;  // name -> size, present before the line
        const char* chosen;
    } cases[] = {
        {{}, "2023_01_12.log"},
        {{{"2023_01_12.log", 10}}, "2023_01_12.log"},
        {{{"2023_01_12.log", 100}}, "2023_01_12-1.log"},
        {{{"2023_01_12.log", 100}, {"2023_01_12-9.log", 100}, {"2023_01_12-10.log", 5}},
         "2023_01_12-10.log"},
        {{{"2023_01_12.log", 100}, {"2023_01_12-9.log", 100}, {"2023_01_12-10.log", 100}},
         "2023_01_12-11.log"},
        // A full last name that carries no number starts the numbering again.
        {{{"2023_01_12.log", 100}, {"2023_01_12-old.log", 100}}, "2023_01_12-1.log"},
        // Other days and other names do not count.
        {{{"2023_01_11-5.log", 0}, {"2023_01_13.log", 0}, {"2023_01_12.txt", 0}}, "2023_01_12.log"},
    };
    for (const auto& c : cases) {
        root.reset();
        fs::remove_all(dir);
        for (const auto& [name, size] : c.files)
            touch(name, size);
        root = mynet::MyLogger::NewMyLogger(configs, clock);
        root->LogInfo("line");
        EXPECT_EQ(root->OpenLogFileName(), c.chosen);
        EXPECT_NE(slurp(dir / c.chosen).find("] line\n"), std::string::npos) << c.chosen;
    }
}

TEST_F(MyLoggerTest, NewDayOpensANewFile) {
    clock->setUnixMillis(kBeforeMidnight);
    root->LogInfo("late");
    EXPECT_EQ(root->OpenLogFileName(), "2023_01_12.log");
    clock->advance(200ms);
    root->LogInfo("early");
    EXPECT_EQ(root->OpenLogFileName(), "2023_01_13.log");
    EXPECT_EQ(slurp(dir / "2023_01_12.log"), "[2023/01/12 23:59:59.900] late\n");
    EXPECT_EQ(slurp(dir / "2023_01_13.log"), "[2023/01/13 00:00:00.100] early\n");
}

TEST_F(MyLoggerTest, DayFollowsLocalTime) {
    clock->setLocalOffset(std::chrono::hours(8));
    root->LogInfo("x");  // 21:26 local
    EXPECT_EQ(root->OpenLogFileName(), "2023_01_12.log");
    clock->advance(3h);  // 00:26 local, still the 12th in UTC
    root->LogInfo("y");
    EXPECT_EQ(root->OpenLogFileName(), "2023_01_13.log");
}

TEST_F(MyLoggerTest, PrunesOldestInNameOrder) {
    // 52 dated files once today's is opened: 40 plain days of December, today's plain
    // name, and 11 numbered ones; plus names that are not dated log files.
    std::vector<std::string> plain;
    for (int d = 1; d <= 31; ++d)
        plain.push_back("2022_12_" + std::string(d < 10 ? "0" : "") + std::to_string(d) + ".log");
    for (int d = 1; d <= 9; ++d)
        plain.push_back("2023_01_0" + std::to_string(d) + ".log");
    for (const auto& name : plain)
        touch(name);
    for (int n = 1; n <= 11; ++n)
        touch("2022_11_30-" + std::to_string(n) + ".log");
    touch("notes.log");
    touch("2023-01-01.log");
    root->LogInfo("x");
    auto left = listing(dir);
    // Plain names come first in the order, so the two oldest plain days go; the numbered
    // files of an even older day stay.
    EXPECT_EQ(left.size(), 52u);
    EXPECT_EQ(std::count(left.begin(), left.end(), "2022_12_01.log"), 0);
    EXPECT_EQ(std::count(left.begin(), left.end(), "2022_12_02.log"), 0);
    EXPECT_EQ(std::count(left.begin(), left.end(), "2022_12_03.log"), 1);
    EXPECT_EQ(std::count(left.begin(), left.end(), "2022_11_30-1.log"), 1);
    EXPECT_EQ(std::count(left.begin(), left.end(), "notes.log"), 1);
    EXPECT_EQ(std::count(left.begin(), left.end(), "2023-01-01.log"), 1);
}

TEST_F(MyLoggerTest, PruningNeverDeletesTheOpenFile) {
    configs->LogFileMaxCount = 2;
    touch("2023_01_10-1.log");
    touch("2023_01_11-1.log");
    // Today's plain name sorts first, so it alone would be deleted; it is kept instead.
    root->LogInfo("x");
    EXPECT_EQ(listing(dir),
              (std::vector<std::string>{"2023_01_10-1.log", "2023_01_11-1.log", "2023_01_12.log"}));

    configs->LogFileMaxCount = 0;
    clock->advance(24h);
    root->LogInfo("y");
    EXPECT_EQ(listing(dir), (std::vector<std::string>{"2023_01_13.log"}));
}

TEST_F(MyLoggerTest, CloserClosesAfterFiveIdleSecondsAndNextLineReopens) {
    root->LogInfo("one");
    EXPECT_EQ(root->OpenLogFileName(), "2023_01_12.log");
    clock->advance(4s);
    root->LogInfo("two");  // pushes the close back to 5 s after this line
    clock->advance(4s);
    EXPECT_EQ(root->OpenLogFileName(), "2023_01_12.log");  // only 4 s since the last line
    clock->advance(1s);
    ASSERT_TRUE(waitClosed());

    // The next line reopens the newest file of the day and appends.
    root->LogInfo("three");
    EXPECT_EQ(root->OpenLogFileName(), "2023_01_12.log");
    EXPECT_EQ(slurp(dir / "2023_01_12.log"),
              "[2023/01/12 13:26:12.045] one\n[2023/01/12 13:26:16.045] two\n"
              "[2023/01/12 13:26:21.045] three\n");

    // Closed again; a full newest file makes the reopening line start the next number.
    clock->advance(6s);
    ASSERT_TRUE(waitClosed());
    configs->LogFileMaxSize = 10;
    root->LogInfo("four");
    EXPECT_EQ(root->OpenLogFileName(), "2023_01_12-1.log");
}

TEST_F(MyLoggerTest, DestroyingTheRootEndsAPendingCloser) {
    auto child = root->CreateChild("[c]");
    child->LogInfo("x");
    ASSERT_EQ(root->OpenLogFileName(), "2023_01_12.log");
    // The clock never reaches the close time: the closer is waiting when the tree goes.
    root.reset();
    child.reset();
    EXPECT_EQ(slurp(dir / "2023_01_12.log"), "[2023/01/12 13:26:12.045][c] x\n");

    // The same with the real clock: a 5-second wait must not hold up the destruction.
    auto real = mynet::MyLogger::NewMyLogger(configs);
    real->LogInfo("y");
    real.reset();
}

TEST_F(MyLoggerTest, ThreadsNeverMixWithinALine) {
    hook();
    root->HeaderPrefix = "[s1]";
    constexpr int kThreads = 8;
    constexpr int kLines = 400;
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([this, t] {
                auto child = root->CreateChild("[T" + std::to_string(t) + "]");
                const std::string pad(static_cast<size_t>(100 + t * 13),
                                      static_cast<char>('a' + t));
                for (int i = 0; i < kLines; ++i)
                    child->LogInfo(std::to_string(i) + " " + pad);
            });
        }
    }
    const std::regex shape(R"(\[s1\]\[2023/01/12 13:26:12\.045\]\[T([0-9])\] ([0-9]+) ([a-h]+))");
    for (const auto& source : {slurp(dir / "2023_01_12.log"), [&] {
                                   std::string all;
                                   for (const auto& l : hooked)
                                       all += l;
                                   return all;
                               }()}) {
        std::istringstream in(source);
        std::vector<int> next(kThreads, 0);
        std::string line;
        int count = 0;
        while (std::getline(in, line)) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
            const int t = std::stoi(m[1]);
            EXPECT_EQ(std::stoi(m[2]), next[static_cast<size_t>(t)]++) << line;
            EXPECT_EQ(m[3].str(),
                      std::string(static_cast<size_t>(100 + t * 13), static_cast<char>('a' + t)));
            ++count;
        }
        EXPECT_EQ(count, kThreads * kLines);
    }
}

TEST_F(MyLoggerTest, OpenFailureIsReportedOncePerFileAndOtherOutputsContinue) {
    hook();
    // A folder where today's file should be: the open fails with the system's error.
    fs::create_directories(dir / "2023_01_12.log");
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i)
        root->LogInfo("kept " + std::to_string(i));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "MyLogger: failed to open log file - open " + (dir / "2023_01_12.log").string() +
                       ": Is a directory\n");
    EXPECT_EQ(hooked.size(), 3u);
    EXPECT_EQ(root->OpenLogFileName(), "");

    // A folder that cannot be created (a file is in the way): another file, another report.
    touch("blocker");
    configs->LogFolder = (dir / "blocker" / "sub").string();
    ::testing::internal::CaptureStderr();
    root->LogInfo("a");
    root->LogInfo("b");
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "MyLogger: failed to open log file - open " +
                       (dir / "blocker" / "sub" / "2023_01_12.log").string() +
                       ": Not a directory\n");
    EXPECT_EQ(hooked.size(), 5u);

    // Once the obstacle is gone the file is used again.
    configs->LogFolder = dir.string();
    fs::remove(dir / "2023_01_12.log");
    root->LogInfo("back");
    EXPECT_EQ(root->OpenLogFileName(), "2023_01_12.log");
    EXPECT_EQ(slurp(dir / "2023_01_12.log"), "[2023/01/12 13:26:12.045] back\n");
}

}  // namespace
