/*
 * Checks the helpers behind resumable downloads: where a partial file's stamp is kept, how MDTM
 * replies are read as seconds, and that a stamp reads back as written while a damaged, foreign or
 * linked one reads as none. PartialDownloadSize gives -1 once RemovePartialDownload has taken the
 * partial file.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "myftp/Ftp.h"
#include "ravlin/PartialDownload.h"
#include "testsupport/TempDir.h"

namespace ravlin {
namespace {

namespace fs = std::filesystem;

TEST(PartialDownloadTest, TheStampLiesBesideThePartialFileWithinTheNameLimit) {
    // The stamp sits in the same folder, named with a leading dot and a .part.stamp ending; a bare
    // name gives a bare stamp name.
    EXPECT_EQ(PartialStampPath("/d/a.txt"), "/d/.a.txt.part.stamp");
    EXPECT_EQ(PartialStampPath("a.txt"), ".a.txt.part.stamp");
    // Long names are shortened with a hash of the whole name, so that two stay apart.
    const std::string longA = "/d/" + std::string(240, 'a') + "1";
    // Both names differ only in their last character, so only a stamp name that depends on the
    // whole name can tell them apart.
    const std::string longB = "/d/" + std::string(240, 'a') + "2";
    for (const auto& local : {longA, longB}) {
        const std::string stamp = PartialStampPath(local);
        // 255 bytes is the usual limit on a single file name.
        EXPECT_LE(fs::path(stamp).filename().string().size(), 255u);
        EXPECT_EQ(fs::path(stamp).parent_path(), "/d");
        EXPECT_TRUE(stamp.ends_with(".stamp"));
        EXPECT_NE(stamp, myftp::PartialDownloadPath(local));
    }
    EXPECT_NE(PartialStampPath(longA), PartialStampPath(longB));
}

TEST(PartialDownloadTest, MdtmTimes) {
    const struct {
        const char* text;
        // Whole seconds. A fraction is dropped and trailing blanks and a carriage return are
        // allowed, while a short, punctuated or empty text gives nullopt.
        std::optional<int64_t> seconds;
    } cases[] = {
        {"20230112100000", 1673517600},     {"20230112100000.123", 1673517600},
        {"20230112100000 \r", 1673517600},  {"2023011210000", std::nullopt},
        {"2023-01-12 10:00", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseMdtmSeconds(c.text), c.seconds) << c.text;
}

// A stamp reads back as written; one that is damaged, not ours or a link reads as none, and
// removing the partial download takes both files.
TEST(PartialDownloadTest, StampsReadBackAndGoWithThePartialFile) {
    testsupport::TempDir dir("ravlin-stamp");
    const std::string local = dir.path() + "/f.bin";
    RemoteStamp stamp{"u@h:21", "/r/f.bin", 3000, 1673517600, "mdtm"};
    ASSERT_TRUE(WritePartialStamp(local, stamp));
    auto back = ReadPartialStamp(local);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, stamp);
    RemoteStamp undated{"u@h:21", "/r/f.bin", 5, std::nullopt, ""};
    ASSERT_TRUE(WritePartialStamp(local, undated));
    back = ReadPartialStamp(local);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, undated);
    EXPECT_FALSE(WritePartialStamp(local, {"u@h:21", "/r/\xff", 5, std::nullopt, ""}))
        << "a name that is not UTF-8 cannot be recorded";
    EXPECT_EQ(ReadPartialStamp(local), undated) << "and leaves the stamp as it was";

    for (const char* text : {"", "{", "[]", R"({"server":"u@h:21","remote":"/r"})",
                             R"({"server":1,"remote":"/r","size":3})"}) {
        // Writes the raw text straight to the stamp's path, replacing it. The texts are: empty,
        // unfinished, an array, a stamp without its size, and one whose server is a number.
        std::ofstream(PartialStampPath(local), std::ios::trunc) << text;
        EXPECT_FALSE(ReadPartialStamp(local)) << text;
    }
    fs::remove(PartialStampPath(local));
    ASSERT_TRUE(WritePartialStamp(dir.path() + "/other", stamp));
    fs::create_symlink(PartialStampPath(dir.path() + "/other"), PartialStampPath(local));
    EXPECT_FALSE(ReadPartialStamp(local)) << "a link is not read";

    std::ofstream(myftp::PartialDownloadPath(local)) << "part";
    EXPECT_EQ(PartialDownloadSize(local), 4);
    RemovePartialDownload(local);
    EXPECT_FALSE(fs::exists(myftp::PartialDownloadPath(local)));
    // is_symlink looks at the link itself; exists would follow it to the other stamp, which is
    // still there.
    EXPECT_FALSE(fs::is_symlink(PartialStampPath(local)));
    EXPECT_EQ(PartialDownloadSize(local), -1);
}

}  // namespace
}  // namespace ravlin
