/*
 * Tests the myfile helpers with gtest, mostly through tables in which each row is one input and
 * its expected outcome. The TempDir fixture gives each test a fresh folder and raw read and write
 * helpers built on standard streams, so results are checked without the code under test.
 * WildcardTest needs no files. The other tests create files, folders and links in the fixture
 * folder and compare what the helpers report, read or leave behind, including error texts of the
 * "op path: strerror" shape.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "myfile/File.h"
#include "testsupport/TempDir.h"

namespace {

namespace fs = std::filesystem;

// A fresh folder per test, removed afterwards.
struct TempDir : ::testing::Test {
    // dir is initialised after temp because members are initialised in declaration order.
    testsupport::TempDir temp{"myfile"};
    fs::path dir = temp.fsPath();

    std::string path(const std::string& name) const { return (dir / name).string(); }
    void write(const std::string& name, const std::string& data) const {
        // The temporary stream is flushed and closed at the end of the statement, so the file is
        // complete before the next line runs.
        std::ofstream(dir / name, std::ios::binary) << data;
    }
    std::string read(const std::string& name) const {
        std::ifstream in(dir / name, std::ios::binary);
        // The string is sized from the file system first, so one read fetches the whole file.
        std::string data(fs::file_size(dir / name), '\0');
        in.read(data.data(), static_cast<std::streamsize>(data.size()));
        return data;
    }
};

// Drains reader in calls of at most chunk bytes until one returns 0; an error is recorded as a
// test failure and ends the loop with what was read so far.
std::string readAll(myfile::bufFileReader& reader, size_t chunk) {
    std::string out;
    std::vector<char> buf(chunk);
    while (true) {
        auto n = reader.Read(buf.data(), buf.size());
        EXPECT_TRUE(n);
        if (!n || n.value() == 0)
            return out;
        out.append(buf.data(), n.value());
    }
}

// "*a*a" against "aaaaaaaaab" fails because the name must end in "a", however the star splits it;
// "[a\-c]" against "b" shows that an escaped "-" forms no range.
TEST(WildcardTest, Matches) {
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    } cases[] = {
        {"*.log", "a.log", true},
        {"*.log", ".log", true},
        {"*.log", "a.log.bak", false},
        {"*", "", true},
        {"", "", true},
        {"", "a", false},
        {"a*", "a", true},
        {"a*b*c", "aXXbYYbZc", true},
        {"a*b*c", "aXXbYYbZ", false},
        {"*a*a", "aaaaaaaaab", false},
        {"**x", "abx", true},
        {"?", "a", true},
        {"?", "", false},
        {"??", "a", false},
        {"a?c", "abc", true},
        {"[abc]", "b", true},
        {"[abc]", "d", false},
        {"[a-c]x", "bx", true},
        {"[c-a]x", "bx", true},  // ranges in either order
        {"[a-c]", "d", false},
        {"[a-cx-z]", "y", true},
        {"[0-9][0-9][0-9][0-9]_[0-9][0-9]_[0-9][0-9]*.log", "2023_01_12-3.log", true},
        {"[0-9][0-9][0-9][0-9]_[0-9][0-9]_[0-9][0-9]*.log", "2023-01-12.log", false},
        {"2023_01_12*.log", "2023_01_12.log", true},
        {"2023_01_12*.log", "2023_01_12-10.log", true},
        {"2023_01_12*.log", "2023_01_13.log", false},
        {"\\*", "*", true},
        {"\\*", "a", false},
        {"\\?x", "?x", true},
        {"a\\[b", "a[b", true},
        {"[\\]]", "]", true},
        {"[\\-]", "-", true},
        {"[a\\-c]", "b", false},
        {"A.LOG", "a.log", false},  // case-sensitive
        {"[", "[", false},          // unclosed set
        {"[]", "]", false},         // empty set
        {"[a-]", "a", false},
        {"x\\", "x\\", false},  // trailing backslash
        {"*[", "abc", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(myfile::WildcardMatch(c.pattern, c.name), c.match)
            << c.pattern << " vs " << c.name;
    }
}

TEST_F(TempDir, QueriesOfFilesAndFolders) {
    write("f.txt", "hello");
    fs::create_directory(dir / "sub");
    struct Case {
        std::string path;
        bool exists, file, folder;
        int64_t size;
    } cases[] = {
        {path("f.txt"), true, true, false, 5},
        {path("sub"), true, false, true, -2},
        {path("missing"), false, false, false, -1},
        {path("f.txt/below"), false, false, false, -1},
    };
    // A size of -2 marks a row whose size is not checked, since a folder's st_size differs between
    // file systems; "f.txt/below" uses a file as a folder, so stat fails and every query reads as
    // missing.
    for (const auto& c : cases) {
        EXPECT_EQ(myfile::Exists(c.path), c.exists) << c.path;
        EXPECT_EQ(myfile::FileExists(c.path), c.file) << c.path;
        EXPECT_EQ(myfile::DirExists(c.path), c.folder) << c.path;
        if (c.size != -2) {
            EXPECT_EQ(myfile::Size(c.path), c.size) << c.path;
        }
    }

    // Both times are set to one fixed moment with nonzero nanoseconds, so the check shows that
    // GetFileMTime keeps sub-second precision.
    const timespec times[2] = {{1673529967, 123456789}, {1673529967, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path("f.txt").c_str(), times, 0), 0);
    auto mtime = myfile::GetFileMTime(path("f.txt"));
    ASSERT_TRUE(mtime);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.value().time_since_epoch())
                  .count(),
              1673529967123456789);
    auto missing = myfile::GetFileMTime(path("missing"));
    ASSERT_FALSE(missing);
    // Only part of the strerror text is matched.
    EXPECT_NE(missing.error().text().find("No such file"), std::string::npos);
}

TEST_F(TempDir, GetFilesSkipsFoldersAndSorts) {
    write("b.log", "");
    write("a.log", "");
    write("b.txt", "");
    // c.log is a folder that matches "*.log", so its absence from the list shows that folders are
    // left out; a.log sorts first though written later.
    fs::create_directory(dir / "c.log");
    EXPECT_EQ(myfile::GetFiles(dir.string(), "*.log"),
              (std::vector<std::string>{"a.log", "b.log"}));
    EXPECT_EQ(myfile::GetFiles(dir.string(), ""),
              (std::vector<std::string>{"a.log", "b.log", "b.txt"}));
    EXPECT_TRUE(myfile::GetFiles(path("missing"), "*").empty());
    // c.log is an empty folder, so listing it gives nothing even though it exists.
    EXPECT_TRUE(myfile::GetFiles(path("c.log"), "*").empty());
}

TEST_F(TempDir, ReaderStartsAtPosition) {
    std::string data;
    for (int i = 0; i < 100000; ++i)
        data += static_cast<char>('a' + i % 26);
    write("big", data);
    write("empty", "");
    struct Case {
        const char* name;
        int64_t pos;
        size_t chunk;
        std::string expected;
    } cases[] = {
        {"big", 0, 1000, data},
        {"big", 0, 70000, data},  // larger than the buffer
        {"big", 12345, 7, data.substr(12345)},
        {"big", -5, 4096, data},  // a negative position reads from the start
        {"big", 100000, 10, ""},
        {"big", 200000, 10, ""},  // past the end is allowed
        {"empty", 0, 10, ""},
    };
    // The chunk sizes exercise both Read paths: 70000 bypasses the buffer, and 7 is served many
    // times from one refill. Each reader is closed twice, and the second Close must fail.
    for (const auto& c : cases) {
        auto reader = myfile::NewReaderPos(path(c.name), c.pos);
        ASSERT_TRUE(reader) << c.name << " " << c.pos;
        EXPECT_EQ(readAll(*reader.value(), c.chunk), c.expected) << c.name << " " << c.pos;
        EXPECT_TRUE(reader.value()->Close());
        EXPECT_FALSE(reader.value()->Close());
    }
    auto missing = myfile::NewReaderPos(path("missing"), 0);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "open " + path("missing") + ": No such file or directory");
}

TEST_F(TempDir, ReadingAFolderFails) {
    fs::create_directory(dir / "sub");
    // Reading a folder fails with the system's error rather than returning data.
    auto reader = myfile::NewReaderPos(path("sub"), 0);
    // Opening a folder read-only succeeds; only the read fails.
    ASSERT_TRUE(reader);
    char buf[8];
    EXPECT_FALSE(reader.value()->Read(buf, sizeof buf));
}

TEST_F(TempDir, WriterCreatesOverwritesAndExtends) {
    struct Case {
        const char* initial;  // nullptr: file missing
        int64_t pos;
        std::string data;
        std::string expected;
    } cases[] = {
        {nullptr, 0, "new", "new"},
        {"0123456789", 0, "ab", "ab23456789"},  // keeps the longer tail
        {"0123456789", 4, "XY", "0123XY6789"},
        {"0123456789", 10, "end", "0123456789end"},
        {"01", 4, "x", std::string("01\0\0x", 5)},  // past the end leaves a hole of zeros
        {nullptr, 3, "x", std::string("\0\0\0x", 4)},
    };
    for (const auto& c : cases) {
        // Each row starts without the file, so rows whose initial is nullptr really create it.
        fs::remove(dir / "w");
        if (c.initial)
            write("w", c.initial);
        auto writer = myfile::NewWriterPos(path("w"), c.pos);
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer.value()->Write(c.data));
        ASSERT_TRUE(writer.value()->Close());
        EXPECT_EQ(read("w"), c.expected) << (c.initial ? c.initial : "(missing)") << " @" << c.pos;
    }
    struct stat st {};
    ASSERT_EQ(::stat(path("w").c_str(), &st), 0);
    // umask can be read only by setting it, so it is set to 0 and restored at once; the file must
    // carry 0777 less that mask.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0777 & ~mask);
}

TEST_F(TempDir, WriterBuffersAcrossSizes) {
    // Pieces below, at and above the buffer size, in an order that crosses every path.
    std::string expected;
    {
        auto writer = myfile::NewWriterPos(path("w"), 0);
        ASSERT_TRUE(writer);
        // With a 32768-byte buffer, 10 is buffered; 32763 does not fit in the remaining 32758, so
        // 10 bytes are flushed and 32763 buffered; the next 10 forces another flush and is
        // buffered; 32768 and 98305 each flush what is buffered and go straight to the file; the
        // last byte waits for Flush.
        for (size_t size : {size_t{10}, myfile::kFileBufferSize - 5, size_t{10},
                            myfile::kFileBufferSize, 3 * myfile::kFileBufferSize + 1, size_t{1}}) {
            // Each piece's letter comes from its start offset, so misplaced pieces would show.
            std::string piece(size, static_cast<char>('a' + expected.size() % 26));
            expected += piece;
            ASSERT_TRUE(writer.value()->Write(piece));
        }
        ASSERT_TRUE(writer.value()->Flush());
        EXPECT_EQ(read("w"), expected);
        ASSERT_TRUE(writer.value()->Write("tail"));
        expected += "tail";
        // Destroyed without Close: the buffer still reaches the file.
    }
    EXPECT_EQ(read("w"), expected);
}

TEST_F(TempDir, WriterErrors) {
    auto inMissingFolder = myfile::NewWriterPos(path("no/such/file"), 0);
    ASSERT_FALSE(inMissingFolder);
    EXPECT_EQ(inMissingFolder.error().text(),
              "open " + path("no/such/file") + ": No such file or directory");

    // /dev/full accepts the open and fails every write: the error shows at the flush and
    // sticks.
    if (!fs::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    auto writer = myfile::NewWriterPos("/dev/full", 0);
    ASSERT_TRUE(writer);
    // Three bytes fit in the buffer, so Write succeeds without touching the device.
    EXPECT_TRUE(writer.value()->Write("abc"));
    auto flushed = writer.value()->Flush();
    ASSERT_FALSE(flushed);
    EXPECT_EQ(flushed.error().text(), "write: No space left on device");
    // The stored error is returned before anything new is buffered.
    EXPECT_FALSE(writer.value()->Write("more"));
    auto closed = writer.value()->Close();
    ASSERT_FALSE(closed);
    // Close reports the stored write error rather than the close result.
    EXPECT_EQ(closed.error().text(), "write: No space left on device");
}

}  // namespace

namespace {

// Links are never followed: a link to a file or a folder counts as no regular file, a
// planted link is replaced by an atomic write (its target stays as it was) and is not read.
TEST_F(TempDir, SmallFilesAreWrittenWholeAndLinksAreNeverFollowed) {
    write("target", "the target");
    fs::create_symlink(path("target"), path("link"));
    fs::create_directory(dir / "folder");
    const struct {
        const char* name;
        int64_t size;
    } sizes[] = {{"target", 10}, {"link", -1}, {"folder", -1}, {"missing", -1}};
    for (const auto& c : sizes)
        EXPECT_EQ(myfile::RegularFileSize(path(c.name)), c.size) << c.name;

    // ReadSmallFile refuses the link even though its target is readable.
    EXPECT_FALSE(myfile::ReadSmallFile(path("link"), 100));
    ASSERT_TRUE(myfile::WriteFileAtomically(path("link"), "new"));
    EXPECT_FALSE(fs::is_symlink(dir / "link"));
    EXPECT_EQ(read("link"), "new");
    EXPECT_EQ(read("target"), "the target");

    ASSERT_TRUE(myfile::WriteFileAtomically(path("target"), "replaced"));
    // 8 is exactly the length of "replaced", the smallest limit that accepts it.
    auto back = myfile::ReadSmallFile(path("target"), 8);
    ASSERT_TRUE(back);
    EXPECT_EQ(back.value(), "replaced");
    EXPECT_FALSE(myfile::ReadSmallFile(path("target"), 7)) << "more than the limit";
    // A failed write leaves nothing behind.
    EXPECT_FALSE(myfile::WriteFileAtomically(path("folder"), "x"));
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir))
        ++entries;
    // Three entries remain: target, link (now a regular file) and folder; a leftover temporary
    // would make four.
    EXPECT_EQ(entries, 3u);
}

}  // namespace
