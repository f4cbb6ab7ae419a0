#include <gtest/gtest.h>

#include "myftp/FTPFileEntry.h"

namespace {

using myftp::FTPFileEntry;
using myftp::newFTPFileEntry;
using namespace std::chrono;

FTPFileEntry::Instant Utc(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
    return sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm) + seconds(ss);
}

TEST(FTPFileEntryTest, ParsesListingLines) {
    const auto now = Utc(2026, 6, 1, 12);
    struct Case {
        const char* command;
        const char* line;
        const char* name;
        const char* type;
        bool isDir;
        int64_t size;
        std::optional<FTPFileEntry::Instant> modified;
    } cases[] = {
        {"MLSD", "type=file;size=1024;modify=20230112132612; report.pdf", "report.pdf", "file",
         false, 1024, Utc(2023, 1, 12, 13, 26, 12)},
        {"MLSD", "type=dir;modify=20221231235959; photos", "photos", "dir", true, 0,
         Utc(2022, 12, 31, 23, 59, 59)},
        {"MLSD", "modify=20221231235959.250;type=file; f", "f", "file", false, 0,
         Utc(2022, 12, 31, 23, 59, 59) + milliseconds(250)},
        {"MLSD", "type=cdir; .", ".", "cdir", false, 0, std::nullopt},
        {"MLSD", "Type=DIR; x", "x", "DIR", false, 0, std::nullopt},
        {"MLSD", "TYPE=dir; x", "x", "dir", true, 0, std::nullopt},
        {"MLSD", "size=12;junk; a", "a", "", false, 12, std::nullopt},
        {"MLSD", "type=file;size=7; spaced  name ", "spaced  name ", "file", false, 7,
         std::nullopt},
        {"MLSD", "type=file; a;b", "a;b", "file", false, 0, std::nullopt},
        {"MLSD", "type=file;", "", "file", false, 0, std::nullopt},
        {"MLSD", "size=abc;modify=2023011213261; bad", "bad", "", false, 0, std::nullopt},
        {"MLSD", "", "", "", false, 0, std::nullopt},
        {"MLST", "type=file;size=3; /pub/x", "/pub/x", "file", false, 3, std::nullopt},
        {"LIST", "drwxr-xr-x 2 u g 4096 Jan 12 13:26 My Folder", "My Folder", "dir", true, 4096,
         Utc(2026, 1, 12, 13, 26)},
        {"LIST", "-rw-r--r-- 1 u g 10 Dec 31 2021 a.txt", "a.txt", "file", false, 10,
         Utc(2021, 12, 31)},
        {"LIST", "-rw-r--r--   1 user   group    10 Dec 31  2021   two  spaces  ", "two  spaces",
         "file", false, 10, Utc(2021, 12, 31)},
        {"LIST", "lrwxrwxrwx 1 u g 4 Feb 1 2020 link -> target", "link -> target", "l", false, 4,
         Utc(2020, 2, 1)},
        {"LIST", "total 24", "", "t", false, 0, std::nullopt},
        {"LIST", "crw-rw-rw-   1 root root   1,   3 Feb  3  2021 null", "null", "c", false, 0,
         Utc(2021, 2, 3)},
        {"LIST", "-rw-r--r-- 1 u g 10 Foo 31 2021 a.txt", "31 2021 a.txt", "file", false, 10,
         std::nullopt},
        {"NLST", "/pub/dir/file.zip", "file.zip", "", false, 0, std::nullopt},
        {"NLST", "plain", "plain", "", false, 0, std::nullopt},
        {"XYZ", "anything", "", "", false, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        auto entry = newFTPFileEntry(c.line, c.command, now);
        SCOPED_TRACE(std::string(c.command) + " " + c.line);
        EXPECT_EQ(entry.Entry(), c.line);
        EXPECT_EQ(entry.Filename(), c.name);
        EXPECT_EQ(entry.Type(), c.type);
        EXPECT_EQ(entry.IsDir(), c.isDir);
        EXPECT_EQ(entry.Size(), c.size);
        EXPECT_EQ(entry.ModifiedTime(), c.modified);
        EXPECT_EQ(entry.Permission(), 0);
        EXPECT_EQ(entry.Others(), "");
    }
}

TEST(FTPFileEntryTest, TimestampPatterns) {
    EXPECT_EQ(myftp::ParseFtpTimestamp("20230112132612"), Utc(2023, 1, 12, 13, 26, 12));
    EXPECT_EQ(myftp::ParseFtpTimestamp("20230112132612.045"),
              Utc(2023, 1, 12, 13, 26, 12) + milliseconds(45));
    for (const char* bad :
         {"", "2023011213261", "20231312000000", "20230230000000", "20230112246000",
          "2023011213261x", "20230112132612.", "20230112132612x1", "99991231235959"}) {
        EXPECT_EQ(myftp::ParseFtpTimestamp(bad), std::nullopt) << bad;
    }
}

}  // namespace
