#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "FtpServerFixture.h"
#include "mydatetime/DateTime.h"
#include "myftp/FTPFileEntry.h"
#include "myftp/Ftp.h"
#include "mynet/MyLogger.h"
#include "myutils/Clock.h"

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
        // RFC 3659: type values are case-insensitive too.
        {"MLSD", "Type=DIR; x", "x", "dir", true, 0, std::nullopt},
        {"MLSD", "type=CDir; .", ".", "cdir", false, 0, std::nullopt},
        // The last fact without its ";" still counts.
        {"MLSD", "type=file;size=42 last.txt", "last.txt", "file", false, 42, std::nullopt},
        {"MLSD", "TYPE=dir; x", "x", "dir", true, 0, std::nullopt},
        {"MLSD", "size=12;junk; a", "a", "", false, 12, std::nullopt},
        {"MLSD", "type=file;size=7; spaced  name ", "spaced  name ", "file", false, 7,
         std::nullopt},
        {"MLSD", "type=file; a;b", "a;b", "file", false, 0, std::nullopt},
        {"MLSD", "type=file;", "", "file", false, 0, std::nullopt},
        {"MLSD", "size=abc;modify=2023011213261; bad", "bad", "", false, 0, std::nullopt},
        // Found by the parsers fuzzer: a negative size is no size.
        {"MLSD", "type=file;size=-512; neg", "neg", "file", false, 0, std::nullopt},
        {"MLSD", "", "", "", false, 0, std::nullopt},
        {"MLST", "type=file;size=3; /pub/x", "/pub/x", "file", false, 3, std::nullopt},
        {"NLST", "/pub/dir/file.zip", "file.zip", "", false, 0, std::nullopt},
        {"NLST", "plain", "plain", "", false, 0, std::nullopt},
        {"XYZ", "anything", "", "", false, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        auto entry = newFTPFileEntry(c.line, c.command, now);
        SCOPED_TRACE(std::string(c.command) + " " + c.line);
        EXPECT_EQ(entry.Filename(), c.name);
        EXPECT_EQ(entry.Type(), c.type);
        EXPECT_EQ(entry.IsDir(), c.isDir);
        EXPECT_EQ(entry.Size(), c.size);
        EXPECT_EQ(entry.ModifiedTime(), c.modified);
        EXPECT_EQ(entry.Permission(), 0);
        EXPECT_EQ(entry.Others(), "");
        EXPECT_FALSE(entry.IsLink());
    }
}

TEST(FTPFileEntryTest, MlsdLinksAndModes) {
    // Links as servers write them: RFC 3659's "OS.unix=slink:target"; pure-ftpd 1.0 leaves
    // the target empty; proftpd 1.3 writes "OS.unix=symlink" with no target.
    struct Case {
        const char* line;
        const char* type;
        const char* target;
    } links[] = {
        {"modify=20240105000000;perm=adfr;size=7;type=OS.unix=slink:/usr/bin;UNIX.mode=0777; bin",
         "OS.unix=slink", "/usr/bin"},
        {"type=OS.unix=slink:;size=7;modify=20240105000000;UNIX.mode=0777;UNIX.uid=0;UNIX.gid=0;"
         "unique=fe00gab6341; bin",
         "OS.unix=slink", ""},
        {"modify=20240105000000;perm=adfrw;size=7;type=OS.unix=symlink;unique=FE00UAB6838;"
         "UNIX.group=0;UNIX.groupname=root;UNIX.mode=0777;UNIX.owner=0;UNIX.ownername=t; bin",
         "OS.unix=symlink", ""},
    };
    for (const auto& c : links) {
        SCOPED_TRACE(c.line);
        auto link = newFTPFileEntry(c.line, "MLSD");
        EXPECT_EQ(link.Filename(), "bin");
        EXPECT_TRUE(link.IsLink());
        EXPECT_EQ(link.LinkTarget(), c.target);
        EXPECT_EQ(link.Type(), c.type);
        EXPECT_FALSE(link.IsDir());
        EXPECT_EQ(link.Size(), 7);
        EXPECT_EQ(link.ModifiedTime(), Utc(2024, 1, 5));
        EXPECT_EQ(link.Permission(), 0777);
    }

    auto file = newFTPFileEntry("type=FILE;Unix.Mode=4755;size=1; tool", "MLSD");
    EXPECT_EQ(file.Type(), "file");
    EXPECT_FALSE(file.IsLink());
    EXPECT_EQ(file.Permission(), 04755);
    EXPECT_EQ(newFTPFileEntry("type=file;unix.mode=999; x", "MLSD").Permission(), 0);
}

// Real LIST lines of each server family, written from their documented or commonly seen
// output, with what the entry must say. An empty name means the line names no entry.
TEST(FTPFileEntryTest, ListFormats) {
    const auto now = Utc(2026, 6, 1, 12);
    struct Case {
        const char* line;
        const char* name;
        const char* type;
        int64_t size;
        std::optional<FTPFileEntry::Instant> modified;
        const char* linkTarget = nullptr;  // set for links
    } cases[] = {
        // vsftpd: numeric owners, zero-padded day; links as "name -> target".
        {"drwxr-xr-x    2 1000     1000         4096 Mar 04 10:15 pub", "pub", "dir", 4096,
         Utc(2026, 3, 4, 10, 15)},
        {"lrwxrwxrwx    1 0        0               7 Jan 05  2024 bin -> usr/bin", "bin", "l", 7,
         Utc(2024, 1, 5), "usr/bin"},
        {"lrwxrwxrwx 1 u g 12 Feb 1 2020 odd -> a -> b", "odd", "l", 12, Utc(2020, 2, 1), "a -> b"},
        // proftpd, GNU ls: a date without a year in the future is last year's.
        {"-rw-r--r--   1 ftp      ftp          1234 Dec 28 10:00 notes.txt", "notes.txt", "file",
         1234, Utc(2025, 12, 28, 10)},
        {"drwxr-xr-x 2 u g 4096 Jan 12 13:26 My Folder", "My Folder", "dir", 4096,
         Utc(2026, 1, 12, 13, 26)},
        // pure-ftpd 1.0 (run as root, serving as nobody); it lists "." and ".." too.
        {"-rw-r--r--    1 65534      nogroup             1 Mar  1  2020 old.bin", "old.bin", "file",
         1, Utc(2020, 3, 1)},
        {"drwxr-xr-x    3 65534      nogroup          4096 Dec 15 11:25 ..", "..", "dir", 4096,
         Utc(2025, 12, 15, 11, 25)},
        // pure-ftpd: a time less than a day ahead (a server zone ahead of ours) stays.
        {"-rw-r--r--    1 1000       1000             12 Jun  2 09:00 edge.txt", "edge.txt", "file",
         12, Utc(2026, 6, 2, 9)},
        {"-rw-r--r-- 1 u g 10 Dec 31 2021 a.txt", "a.txt", "file", 10, Utc(2021, 12, 31)},
        // "ls -o" / busybox without a group column; a Windows group with a blank.
        {"-rw-r--r--   1 owner    5120 Feb 10 08:00 nogroup.bin", "nogroup.bin", "file", 5120,
         Utc(2026, 2, 10, 8)},
        {"-rw-r--r--   1 jsmith   Domain Users   2048 Apr 01 12:00 shared.doc", "shared.doc",
         "file", 2048, Utc(2026, 4, 1, 12)},
        // macOS: ACL "+" with a link count of four digits run into it; "@" extended
        // attributes; SELinux ".".
        {"drwxr-x---+1464 root staff 47104 Nov 20  2023 huge", "huge", "dir", 47104,
         Utc(2023, 11, 20)},
        {"-rw-r--r--@ 1 user staff 8 May  5  2025 mac.txt", "mac.txt", "file", 8, Utc(2025, 5, 5)},
        {"-rw-r--r--. 1 root root 3 May  5  2025 selinux.conf", "selinux.conf", "file", 3,
         Utc(2025, 5, 5)},
        {"-rw-rw-r--+ 1 a b 4 May  5  2025 acl.txt", "acl.txt", "file", 4, Utc(2025, 5, 5)},
        // Devices show "major, minor" where files show a size.
        {"crw-rw-rw-   1 root root   1,   3 Feb  3  2021 null", "null", "c", 0, Utc(2021, 2, 3)},
        {"brw-rw----   1 root disk   8,0 Feb  3  2021 sda", "sda", "b", 0, Utc(2021, 2, 3)},
        // ... and a plain number is a size, whatever the type.
        {"brw-r--r--   1 ftp nogroup 126552 Jan 22  2001 zxJDBC-1.2.4.zip", "zxJDBC-1.2.4.zip", "b",
         126552, Utc(2001, 1, 22)},
        // Numbers past 64 bits (a -1 printed unsigned) are still columns: the date and the
        // name stay where they are, and such a size is unknown.
        {"-rw-r--r-- 1 18446744073709551615 18446744073709551615 Jun 12  2006 VIDEO_TS.VOB",
         "VIDEO_TS.VOB", "file", 0, Utc(2006, 6, 12)},
        {"-r--r--r--   1 ftp 18446744073709551615 18446744073709551615 Jun 12 10:15 VIDEO_TS.IFO",
         "VIDEO_TS.IFO", "file", 0, Utc(2025, 6, 12, 10, 15)},
        {"-rw-r--r-- 1 u g 9223372036854775807 Jan  1  2020 max", "max", "file", INT64_MAX,
         Utc(2020, 1, 1)},
        {"-rw-r--r-- 1 u g 9223372036854775808 Jan  1  2020 past", "past", "file", 0,
         Utc(2020, 1, 1)},
        // One blank separates the date from the name; the name keeps its own blanks.
        {"-rw-r--r--   1 user   group    10 Dec 31  2021   two  spaces  ", "  two  spaces  ",
         "file", 10, Utc(2021, 12, 31)},
        {"-rw-r--r-- 1 u g 10 Mar  1 09:00  lead", " lead", "file", 10, Utc(2026, 3, 1, 9)},
        // "ls --time-style=long-iso" / "full-iso" (the zone is applied).
        {"-rw-r--r-- 1 u g 77 2024-01-05 10:00 iso.txt", "iso.txt", "file", 77,
         Utc(2024, 1, 5, 10)},
        {"-rw-r--r-- 1 u g 77 2024-01-05 10:00:07.123456789 +0100  full iso", " full iso", "file",
         77, Utc(2024, 1, 5, 9, 0, 7)},
        // ls in other locales.
        {"-rw-r--r-- 1 u g 10  5. Mär 14:00 de.txt", "de.txt", "file", 10, Utc(2026, 3, 5, 14)},
        {"-rw-r--r-- 1 u g 10 Okt 7 2024 de2.txt", "de2.txt", "file", 10, Utc(2024, 10, 7)},
        {"-rw-r--r-- 1 u g 10 déc.  3  2024 fr.txt", "fr.txt", "file", 10, Utc(2024, 12, 3)},
        {"-rw-r--r-- 1 u g 10 févr. 3  2024 fr2.txt", "fr2.txt", "file", 10, Utc(2024, 2, 3)},
        {"-rw-r--r-- 1 u g 10 ene 15  2025 es.txt", "es.txt", "file", 10, Utc(2025, 1, 15)},
        {"-rw-r--r-- 1 u g 10 gen 15  2025 it.txt", "it.txt", "file", 10, Utc(2025, 1, 15)},
        {"-rw-r--r-- 1 u g 10 mrt 15  2025 nl.txt", "nl.txt", "file", 10, Utc(2025, 3, 15)},
        {"-rw-r--r-- 1 u g 10 fev 15  2025 pt.txt", "pt.txt", "file", 10, Utc(2025, 2, 15)},
        {"-rw-r--r-- 1 u g 10 maj 15  2025 sv.txt", "sv.txt", "file", 10, Utc(2025, 5, 15)},
        {"-rw-r--r-- 1 u g 10 paź 15  2025 pl.txt", "pl.txt", "file", 10, Utc(2025, 10, 15)},
        {"-rw-r--r-- 1 u g 10 мая 15  2025 ru.txt", "ru.txt", "file", 10, Utc(2025, 5, 15)},
        {"-rw-r--r-- 1 u g 10 1月 12 13:26 zh.txt", "zh.txt", "file", 10, Utc(2026, 1, 12, 13, 26)},
        {"-rw-r--r-- 1 u g 10 12月 31日  2021年 ja.txt", "ja.txt", "file", 10, Utc(2021, 12, 31)},
        {"-rw-r--r-- 1 u g 10  3월  5  2024 ko.txt", "ko.txt", "file", 10, Utc(2024, 3, 5)},
        // A permission line whose date cannot be read keeps the classic columns.
        {"-rw-r--r-- 1 u g 10 Foo 31 2021 a.txt", "31 2021 a.txt", "file", 10, std::nullopt},
        // Lines that name no entry; among them permission lines whose date is there but
        // cannot be read, cut off or damaged: their words are no name.
        {"total 24", "", "", 0, std::nullopt},
        {"-rw-r--r-- 1 u g 10 Jan 5", "", "", 0, std::nullopt},
        {"-rw-r--r-- 1 u g 10 Jan", "", "", 0, std::nullopt},
        {"-rw-r--r-- 1 u g 10 Jan 99 25:61 day99", "", "", 0, std::nullopt},
        {"-rw-r--r-- 1 u g 10 Jan 5 99999 year99999", "", "", 0, std::nullopt},
        {"-rw-r--r-- 1 u g 10 Jan 5 12:00:61 sixty-one", "", "", 0, std::nullopt},
        {"-rw-r--r-- 1 u g 10 99. Mär 14:00 de.txt", "", "", 0, std::nullopt},
        {"-rw-r--r-- 1 u g 77 2024-01-05 25:00 iso.txt", "", "", 0, std::nullopt},
        {"-rw-r--r-- 1 owner 10 Jan 99 25:61 nogroup", "", "", 0, std::nullopt},
        {"5", "", "", 0, std::nullopt},
        {"99 25:61 day99", "", "", 0, std::nullopt},
        {"5 99999 year99999", "", "", 0, std::nullopt},
        {"", "", "", 0, std::nullopt},
        {"   ", "", "", 0, std::nullopt},
        {"ls: cannot open directory .: Permission denied", "", "", 0, std::nullopt},
        // IIS (MS-DOS style), 12-hour clock and two-digit years; folders padded.
        {"01-16-02  11:14AM       <DIR>          Old Stuff", "Old Stuff", "dir", 0,
         Utc(2002, 1, 16, 11, 14)},
        {"02-03-04  03:33PM              1234567 file.txt", "file.txt", "file", 1234567,
         Utc(2004, 2, 3, 15, 33)},
        {"02-03-04  03:33PM  18446744073709551615 big.iso", "big.iso", "file", 0,
         Utc(2004, 2, 3, 15, 33)},
        {"12-25-99  12:05AM                   10 xmas.txt", "xmas.txt", "file", 10,
         Utc(1999, 12, 25, 0, 5)},
        {"10-06-25  12:00PM                 1,024 comma.bin", "comma.bin", "file", 1024,
         Utc(2025, 10, 6, 12)},
        // IIS with four-digit years and a 24-hour clock; Windows "dir" style.
        {"2024-03-05  17:02            4096 report 2024.pdf", "report 2024.pdf", "file", 4096,
         Utc(2024, 3, 5, 17, 2)},
        {"04/27/2024  09:15 PM    <DIR>          My Docs", "My Docs", "dir", 0,
         Utc(2024, 4, 27, 21, 15)},
        {"01-16-02  13:14PM       <DIR>          bad clock", "", "", 0, std::nullopt},
        // EPLF (publicfile, anonftpd).
        {"+i8388621.48594,m825718503,r,s280,\tdjb.html", "djb.html", "file", 280,
         Utc(1996, 3, 1, 22, 15, 3)},
        {"+i8388621.50690,m824255907,/,\t514", "514", "dir", 0, Utc(1996, 2, 13, 23, 58, 27)},
        // VMS (MultiNet, UCX): ";version" dropped, ".DIR" is a folder, sizes in blocks.
        {"CII-MANUAL.TEX;1  213/216  29-JAN-1996 03:33:12  [ANONYMOU,ANONYMOUS]   (RWED,RWED,,)",
         "CII-MANUAL.TEX", "file", 213 * 512, Utc(1996, 1, 29, 3, 33, 12)},
        {"SUBDIR.DIR;1  1  19-NOV-2001 21:41 [root,root] (RWE,RWE,RE,RE)", "SUBDIR", "dir", 512,
         Utc(2001, 11, 19, 21, 41)},
        {"HUGE.DAT;1  99999999999999999/1  29-JAN-1996 03:33:12", "HUGE.DAT", "file", 0,
         Utc(1996, 1, 29, 3, 33, 12)},  // a block count past 64 bits of bytes
        {"LONG_FILE_NAME_THAT_WRAPS.TXT;3", "LONG_FILE_NAME_THAT_WRAPS.TXT", "file", 0,
         std::nullopt},
        {"Directory DISK$USER:[ANONYMOUS]", "", "", 0, std::nullopt},
        {"Total of 2 files, 214/217 blocks.", "", "", 0, std::nullopt},
        // NetWare.
        {"d [R----F--] supervisor            512       Jan 16 18:53    login", "login", "dir", 512,
         Utc(2026, 1, 16, 18, 53)},
        {"- [RWCEAFMS] rhesus             214059       Oct 20 15:27    cx.exe", "cx.exe", "file",
         214059, Utc(2025, 10, 20, 15, 27)},
        // OS/400: month/day/year with "/", day.month.year with ".".
        {"QSYS            77824 02/23/00 15:09:00 *DIR       QOpenSys/", "QOpenSys", "dir", 77824,
         Utc(2000, 2, 23, 15, 9)},
        {"CWSP          123456 22.04.11 13:05:25 *STMF      data file.txt", "data file.txt", "file",
         123456, Utc(2011, 4, 22, 13, 5, 25)},
        {"                    *MEM       QGPL/QCLSRC.FILE/UNIT.MBR", "UNIT.MBR", "file", 0,
         std::nullopt},
        // MVS data sets (partitioned ones hold members) and PDS members.
        {"Volume Unit    Referred Ext Used Recfm Lrecl BlkSz Dsorg Dsname", "", "", 0,
         std::nullopt},
        {"WYOSPT 3420   2003/03/18  1   15  FB      80  3120  PO  ROUTINES", "ROUTINES", "dir", 0,
         Utc(2003, 3, 18)},
        {"WYOSPT 3420   2003/03/18  1    1  FB      80  3120  PS  SEQ.DATA", "SEQ.DATA", "file", 0,
         Utc(2003, 3, 18)},
        {"Migrated                                                OLD.DATA", "OLD.DATA", "file", 0,
         std::nullopt},
        {" Name     VV.MM   Created       Changed      Size  Init   Mod   Id", "", "", 0,
         std::nullopt},
        {"TESTMEM   01.03 2002/09/12 2002/09/12 11:49    17    17     0 KIMG", "TESTMEM", "file", 0,
         Utc(2002, 9, 12, 11, 49)},
    };
    for (const auto& c : cases) {
        auto entry = newFTPFileEntry(c.line, "LIST", now);
        SCOPED_TRACE(c.line);
        EXPECT_EQ(entry.Filename(), c.name);
        EXPECT_EQ(entry.Type(), c.type);
        EXPECT_EQ(entry.IsDir(), std::string_view(c.type) == "dir");
        EXPECT_EQ(entry.Size(), c.size);
        EXPECT_EQ(entry.ModifiedTime(), c.modified);
        EXPECT_EQ(entry.IsLink(), c.linkTarget != nullptr);
        EXPECT_EQ(entry.LinkTarget(), c.linkTarget ? c.linkTarget : "");
    }
}

TEST(FTPFileEntryTest, JoinsWrappedVmsEntries) {
    const std::vector<std::string_view> received = {
        "Directory DISK$USER:[ANONYMOUS]",
        "",
        "A_VERY_LONG_FILE_NAME_INDEED.TXT;2",
        "                      5/6  12-MAR-2024 10:20:30  [ANON]  (RWED,RWED,,)",
        "SHORT.TXT;1  1/3  12-MAR-2024 10:20:30  [ANON]  (RWED,RWED,,)",
        "LONE.TXT;1",
        "OTHER.TXT;1",
        "LAST_ONE.DIR;1",
    };
    std::vector<std::string> lines;
    myftp::ListingLineJoiner joiner;
    auto emit = [&](std::string_view line) { lines.emplace_back(line); };
    for (auto line : received)
        joiner.Add(line, emit);
    joiner.Finish(emit);
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[1], "");
    auto wrapped = newFTPFileEntry(lines[2], "LIST");
    EXPECT_EQ(wrapped.Filename(), "A_VERY_LONG_FILE_NAME_INDEED.TXT");
    EXPECT_EQ(wrapped.Size(), 5 * 512);
    EXPECT_EQ(wrapped.ModifiedTime(), Utc(2024, 3, 12, 10, 20, 30));
    EXPECT_EQ(lines[3], received[4]);
    EXPECT_EQ(lines[4], "LONE.TXT;1");  // not followed by an indented line: kept alone
    EXPECT_EQ(lines[5], "OTHER.TXT;1");
    auto last = newFTPFileEntry(lines[6], "LIST");
    EXPECT_EQ(last.Filename(), "LAST_ONE");
    EXPECT_TRUE(last.IsDir());
}

TEST(FTPFileEntryTest, ListPermissionBits) {
    auto mode = [](const char* permissions) {
        std::string line = std::string(permissions) + " 1 u g 1 Jan  1  2020 f";
        return newFTPFileEntry(line, "LIST").Permission();
    };
    EXPECT_EQ(mode("-rw-r--r--"), 0644);
    EXPECT_EQ(mode("drwxr-x---+"), 0750);
    EXPECT_EQ(mode("-rwsr-xr-x"), 04755);
    EXPECT_EQ(mode("-rwxr-Sr--"), 02744);
    EXPECT_EQ(mode("drwxrwxrwt"), 01777);
    EXPECT_EQ(mode("drwxrwx--T"), 01770);
}

// "ls" leaves the year out for dates of the last six months; the parser puts such a date in
// the latest year that does not make it more than a day ahead of the clock.
TEST(FTPFileEntryTest, YearOfDatesWithoutYear) {
    struct Case {
        FTPFileEntry::Instant now;
        const char* date;
        FTPFileEntry::Instant expected;
    } cases[] = {
        // Early January: last autumn's files are last year's, today's stay.
        {Utc(2027, 1, 5, 10), "Dec 28 10:00", Utc(2026, 12, 28, 10)},
        {Utc(2027, 1, 5, 10), "Sep  1 08:00", Utc(2026, 9, 1, 8)},
        {Utc(2027, 1, 5, 10), "Jan  5 09:00", Utc(2027, 1, 5, 9)},
        {Utc(2027, 1, 5, 10), "Jan  6 09:00", Utc(2027, 1, 6, 9)},   // 23 hours ahead
        {Utc(2027, 1, 5, 10), "Jan  6 11:00", Utc(2026, 1, 6, 11)},  // 25 hours ahead
        // A server in a zone ahead of ours may already be in the new year.
        {Utc(2026, 12, 31, 20), "Jan  1 06:00", Utc(2027, 1, 1, 6)},
        // Mid-December: the whole year so far is this year's.
        {Utc(2026, 12, 15, 12), "Dec 16 10:00", Utc(2026, 12, 16, 10)},
        {Utc(2026, 12, 15, 12), "Dec 20 10:00", Utc(2025, 12, 20, 10)},
        {Utc(2026, 12, 15, 12), "Jul  1 10:00", Utc(2026, 7, 1, 10)},
        // A leap day seen in a year that has none.
        {Utc(2025, 3, 10), "Feb 29 12:00", Utc(2024, 2, 29, 12)},
    };
    for (const auto& c : cases) {
        myutils::TestClock clock(duration_cast<milliseconds>(c.now.time_since_epoch()).count());
        std::string line = std::string("-rw-r--r-- 1 u g 1 ") + c.date + " f";
        SCOPED_TRACE(line);
        auto entry = newFTPFileEntry(line, "LIST", clock.systemNow());
        EXPECT_EQ(entry.ModifiedTime(), c.expected);
        EXPECT_EQ(entry.Filename(), "f");
    }
}

TEST(FTPFileEntryTest, TimestampPatterns) {
    EXPECT_EQ(myftp::ParseFtpTimestamp("20230112132612"), Utc(2023, 1, 12, 13, 26, 12));
    EXPECT_EQ(myftp::ParseFtpTimestamp("20230112132612.045"),
              Utc(2023, 1, 12, 13, 26, 12) + milliseconds(45));
    for (const char* bad :
         {"", "2023011213261", "20231312000000", "20230230000000", "20230112246000",
          "2023011213261x", "20230112132612.", "20230112132612x1", "99991231235959",
          "16771231235959", "22620101000000"}) {
        EXPECT_EQ(myftp::ParseFtpTimestamp(bad), std::nullopt) << bad;
    }
    // The first and last moments the clock holds whole.
    EXPECT_EQ(myftp::ParseFtpTimestamp("16780101000000"), Utc(1678, 1, 1));
    EXPECT_EQ(myftp::ParseFtpTimestamp("22611231235959"), Utc(2261, 12, 31, 23, 59, 59));
}

// Fourteen digits are read directly, without the general date pattern: the time they give,
// or that they give none, is the pattern's all the same, valid or not.
TEST(FTPFileEntryTest, PlainTimestampsReadAsTheDatePatternReadsThem) {
    const mydatetime::Pattern pattern("yyyyMMddHHmmss");
    const auto byPattern = [&](const std::string& text) -> std::optional<FTPFileEntry::Instant> {
        auto parsed = pattern.Parse(text);
        // Outside what the clock holds (compared before the conversion, which would wrap).
        if (!parsed ||
            parsed.value().UnixMillis < mydatetime::FromCivil({.Year = 1678}).UnixMillis ||
            parsed.value().UnixMillis >= mydatetime::FromCivil({.Year = 2262}).UnixMillis)
            return std::nullopt;
        return mydatetime::ToSystemTime(parsed.value());
    };
    std::mt19937 random(14);
    const auto pick = [&](int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(random);
    };
    for (int i = 0; i < 50000; ++i) {
        // Fields around and past their limits: month 0 and 13, day 0 and 32, hour 24, ...
        char text[32];
        std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", pick(1600, 2300), pick(0, 13),
                      pick(0, 32), pick(0, 24), pick(0, 60), pick(0, 60));
        ASSERT_EQ(myftp::ParseFtpTimestamp(text), byPattern(text)) << text;
    }
}

// Copies of entries are whole on their own: the type and link target that no fixed value
// holds are copied too, not shared with the entry they came from.
TEST(FTPFileEntryTest, CopiesKeepEverything) {
    const char* const lines[][2] = {
        {"MLSD", "type=OS.unix=slink:/usr/bin;size=7;modify=20240105000000;UNIX.mode=0777; bin"},
        {"MLSD", "type=x.odd;size=1; odd"},
        {"MLSD", "type=dir; a folder with a name longer than any short string"},
        {"LIST", "lrwxrwxrwx 1 u g 7 Jan 5 2024 bin -> /usr/bin"},
        {"NLST", "/pub/plain"},
    };
    for (const auto& line : lines) {
        SCOPED_TRACE(line[1]);
        const auto now = Utc(2026, 6, 1);
        auto original = std::make_unique<FTPFileEntry>(newFTPFileEntry(line[1], line[0], now));
        const FTPFileEntry expected = newFTPFileEntry(line[1], line[0], now);
        FTPFileEntry copy(*original);
        FTPFileEntry assigned = newFTPFileEntry("type=cdir; .", "MLSD");
        assigned = *original;
        assigned = *&assigned;
        original.reset();
        for (const FTPFileEntry* entry : {&copy, &assigned}) {
            EXPECT_EQ(entry->Filename(), expected.Filename());
            EXPECT_EQ(entry->Type(), expected.Type());
            EXPECT_EQ(entry->IsDir(), expected.IsDir());
            EXPECT_EQ(entry->Size(), expected.Size());
            EXPECT_EQ(entry->ModifiedTime(), expected.ModifiedTime());
            EXPECT_EQ(entry->Permission(), expected.Permission());
            EXPECT_EQ(entry->IsLink(), expected.IsLink());
            EXPECT_EQ(entry->LinkTarget(), expected.LinkTarget());
        }
        std::string name = copy.TakeFilename();
        EXPECT_EQ(name, expected.Filename());
        EXPECT_EQ(copy.Filename(), "");
        EXPECT_EQ(copy.Type(), expected.Type());
        // What a container does when it grows: the entry moves whole, and the one it left
        // can still be read.
        FTPFileEntry moved = std::move(copy);
        EXPECT_EQ(moved.Type(), expected.Type());
        EXPECT_EQ(moved.LinkTarget(), expected.LinkTarget());
        EXPECT_LE(copy.Type().size(), expected.Type().size());  // NOLINT(bugprone-use-after-move)
    }
}

// A connection keeps nothing of a listing once it is taken, and a listing does not keep the
// room of a larger one before it (that room stayed with the connection until log-off).
TEST(FTPFileEntryTest, ListingsLeaveNothingBehind) {
    auto& server = myftp::testing::FtpServerProcess::shared("pyftpdlib", "plain");
    TARNWICK_REQUIRE_FTP_SERVER(server);
    const auto& info = server.info();
    namespace fs = std::filesystem;
    const fs::path big = fs::path(info.homeDir) / "leave-big";
    const fs::path small = fs::path(info.homeDir) / "leave-small";
    constexpr int kBig = 3000;
    std::vector<std::string> names;
    fs::create_directories(big);
    fs::create_directories(small);
    for (int i = 0; i < kBig; ++i) {
        names.push_back("file " + std::to_string(i) + ".dat");
        std::ofstream(big / names.back()) << i;
    }
    std::ofstream(small / "one") << "1";
    std::sort(names.begin(), names.end());

    auto ftp = myftp::Ftp::NewFtpWithServer(info.host, info.port);
    ftp->SetUserName(info.user);
    ftp->SetPassword(info.password);
    ftp->SetRecvTimeout(std::chrono::seconds(10));
    ftp->Logger->Configs->LogLevel = 0;
    ASSERT_TRUE(ftp->SetListDirCmd("MLSD"));

    ASSERT_TRUE(ftp->DoListDir("/leave-big")) << ftp->LastReply();
    std::vector<std::string> listed;
    for (const auto& entry : ftp->GetFileEntries()) {
        if (entry.Type() == "file")
            listed.push_back(entry.Filename());
    }
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, names);

    ASSERT_TRUE(ftp->DoListDir("/leave-small")) << ftp->LastReply();
    EXPECT_LT(ftp->GetFileEntries().capacity(), 100u);
    auto taken = ftp->TakeFileEntries();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].Filename(), "one");
    EXPECT_EQ(taken[0].Size(), 1);
    EXPECT_TRUE(ftp->GetFileEntries().empty());
    EXPECT_EQ(ftp->GetFileEntries().capacity(), 0u);
    (void)ftp->DoLogoff();
    fs::remove_all(big);
    fs::remove_all(small);
}

}  // namespace
