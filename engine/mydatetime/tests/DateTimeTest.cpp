/*
 * Checks formatting of each token, the 12-hour clock, zone offsets and calendar edges, then
 * parsing of matching and mismatching text and the exact error messages. A fixed instant, a
 * Thursday, serves most format cases. Local and Now take a test clock whose zone is set by hand. A
 * reused Pattern is checked against the one-shot functions to show that copies, moves and repeated
 * calls give the same output. A final round trip formats and then parses the same pattern.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "mydatetime/DateTime.h"

namespace {

using mydatetime::CivilTime;
using mydatetime::DateTime;

// 2023-01-12 13:26:07.045 UTC, a Thursday.
constexpr int64_t kThursday = 1673529967045;

// Covers longest-match tokenizing and the copying of any character that starts no token.
TEST(DateTimeFormatTest, EachToken) {
    const DateTime t = mydatetime::Utc(kThursday);
    struct Case {
        const char* pattern;
        const char* text;
    } cases[] = {
        {"yyyy/MM/dd HH:mm:ss", "2023/01/12 13:26:07"},
        {"yyyy_MM_dd.log", "2023_01_12.log"},
        {"yyyy_MM_dd", "2023_01_12"},
        {"yyyyMMddHHmmss", "20230112132607"},
        {"yyyyMMddHHmmss.fff", "20230112132607.045"},
        {"hh:mm tt", "01:26 PM"},
        {"h:m:s", "1:26:7"},
        {"M/d", "1/12"},
        {"MMM", "Jan"},
        {"MMMM", "Jan1"},  // MMM then M
        {"dddd, ddd", "Thursday, Thu"},
        {"ddddd", "Thursday12"},
        // Not tokens: single H, y runs shorter than four, f and ff, single t, upper-case Y and D.
        {"H y yy yyy f ff t YYYY DD", "H y yy yyy f ff t YYYY DD"},
        {"yyyyy", "2023y"},
        {"ffff", "045f"},
        {"HHH", "13H"},
        {"", ""},
        {"[x]", "[x]"},
    };
    // Each case formats the same instant; the pattern is printed on failure.
    for (const auto& c : cases)
        EXPECT_EQ(mydatetime::Format(t, c.pattern), c.text) << c.pattern;
    EXPECT_EQ(mydatetime::Time2String(t, "yyyy/MM/dd HH:mm:ss"), "2023/01/12 13:26:07");
}

TEST(DateTimeFormatTest, TwelveHourClockAroundNoonAndMidnight) {
    struct Case {
        int hour;
        int minute;
        const char* text;  // "hh:mm tt|h tt"
    } cases[] = {
        {0, 0, "12:00 AM|12 AM"},   {0, 59, "12:59 AM|12 AM"}, {1, 5, "01:05 AM|1 AM"},
        {11, 59, "11:59 AM|11 AM"}, {12, 0, "12:00 PM|12 PM"}, {13, 5, "01:05 PM|1 PM"},
        {23, 59, "11:59 PM|11 PM"},
    };
    for (const auto& c : cases) {
        // Only hour and minute vary, so each result shows how hour12 and tt treat that hour.
        const DateTime t = mydatetime::FromCivil(CivilTime{2023, 1, 12, c.hour, c.minute, 0, 0, 0});
        EXPECT_EQ(mydatetime::Format(t, "hh:mm tt|h tt"), c.text) << c.hour;
    }
}

// The instant stays fixed while the offset changes the wall-clock fields and the weekday.
TEST(DateTimeFormatTest, ShownInTheZoneItCarries) {
    const DateTime utc = mydatetime::Utc(kThursday);
    struct Case {
        int32_t offset;
        const char* text;
    } cases[] = {
        {0, "2023/01/12 13:26:07.045 Thu"},
        {8 * 3600, "2023/01/12 21:26:07.045 Thu"},
        {11 * 3600, "2023/01/13 00:26:07.045 Fri"},  // crosses midnight
        {-14 * 3600, "2023/01/11 23:26:07.045 Wed"},
        {5 * 3600 + 1800, "2023/01/12 18:56:07.045 Thu"},
    };
    for (const auto& c : cases) {
        // 11 hours ahead turns 13:26 into 00:26 of the next day; 14 hours behind gives 23:26 of
        // the previous day; 5.5 hours gives 18:56.
        const DateTime t{utc.UnixMillis, c.offset};
        EXPECT_EQ(mydatetime::Format(t, "yyyy/MM/dd HH:mm:ss.fff ddd"), c.text) << c.offset;
    }
}

// The cases cover the epoch, the millisecond before it, a leap day, 2100 (not a leap year), years
// below 1000 and a five-digit year.
TEST(DateTimeFormatTest, CalendarEdges) {
    struct Case {
        int64_t ms;
        const char* text;
    } cases[] = {
        {0, "1970-01-01 00:00:00.000 Thursday"},
        {-1, "1969-12-31 23:59:59.999 Wednesday"},
        {951782400000, "2000-02-29 00:00:00.000 Tuesday"},
        {4107542399999, "2100-02-28 23:59:59.999 Sunday"},
        {4107542400000, "2100-03-01 00:00:00.000 Monday"},
        {-62135596800000, "0001-01-01 00:00:00.000 Monday"},
        {-30627478311000, "0999-06-15 07:08:09.000 Saturday"},
        {253402300800000, "10000-01-01 00:00:00.000 Saturday"},
    };
    // Year 10000 exceeds four digits, so yyyy prints all five.
    for (const auto& c : cases) {
        EXPECT_EQ(mydatetime::Format(mydatetime::Utc(c.ms), "yyyy-MM-dd HH:mm:ss.fff dddd"),
                  c.text);
    }
}

TEST(DateTimeFormatTest, LocalAndNowTakeTheClocksZone) {
    // The test clock's time and offset are set by hand, so the expected values do not depend on
    // the host.
    myutils::TestClock clock(kThursday);
    clock.setLocalOffset(std::chrono::hours(-5));
    const DateTime now = mydatetime::Now(clock);
    EXPECT_EQ(now.UnixMillis, kThursday);
    EXPECT_EQ(now.OffsetSeconds, -5 * 3600);
    // 13:26 UTC at an offset of minus 5 hours is 08:26.
    EXPECT_EQ(mydatetime::Format(now, "HH:mm"), "08:26");
    EXPECT_EQ(mydatetime::Local(0, clock), (DateTime{0, -5 * 3600}));
    // ToSystemTime drops the offset, so converting back yields the UTC instant.
    EXPECT_EQ(mydatetime::Utc(mydatetime::ToSystemTime(now)), mydatetime::Utc(kThursday));
}

// A pattern read once serves any number of calls, copied or moved, and leaves nothing of
// one call in the next.
TEST(DateTimePatternTest, OnePatternManyTimes) {
    const DateTime t = mydatetime::Utc(kThursday);
    for (const char* text : {"yyyy/MM/dd HH:mm:ss", "hh:mm tt", "yyyyMMddHHmmss.fff", "x", ""}) {
        SCOPED_TRACE(text);
        // The copy and the move are each checked twice, so a call that left state behind would
        // show in the second round.
        mydatetime::Pattern original(text);
        const mydatetime::Pattern copied = original;
        const mydatetime::Pattern moved = std::move(original);
        for (const mydatetime::Pattern* pattern : {&copied, &moved}) {
            for (int round = 0; round < 2; ++round) {
                EXPECT_EQ(pattern->Format(t), mydatetime::Format(t, text));
                std::string line = "a.txt;false;12;";
                // AppendTo must add to what the line already holds and not replace it.
                pattern->AppendTo(line, t);
                EXPECT_EQ(line, "a.txt;false;12;" + mydatetime::Format(t, text));
            }
        }
    }
    const mydatetime::Pattern stamp("yyyyMMddHHmmss");
    for (int round = 0; round < 2; ++round) {
        // Seconds of 60 fail the range check before any fraction is considered.
        auto misfit = stamp.Parse("20230112132660");
        ASSERT_FALSE(misfit);
        EXPECT_EQ(misfit.error().text(), "parsing time \"20230112132660\": second out of range");
        // The pattern has no ".", so the ".5" fraction is read after ss as 500 ms.
        auto fraction = stamp.Parse("20230112132607.5");
        ASSERT_TRUE(fraction);
        EXPECT_EQ(fraction.value(), mydatetime::Utc(1673529967500));
        auto whole = stamp.Parse("20230112132607");
        ASSERT_TRUE(whole);
        EXPECT_EQ(whole.value(), mydatetime::Utc(1673529967000));
    }
}

// Includes fractions finer than milliseconds, which are cut off, and 12 AM and 12 PM, which become
// hours 0 and 12.
TEST(DateTimeParseTest, FitsAreReadAsUtc) {
    struct Case {
        const char* text;
        const char* pattern;
        int64_t ms;
    } cases[] = {
        {"20230112132607", "yyyyMMddHHmmss", 1673529967000},
        {"20230112132607.045", "yyyyMMddHHmmss.fff", 1673529967045},
        // MLSD "modify" facts may carry a fraction the pattern does not show.
        {"20230112132607.045", "yyyyMMddHHmmss", 1673529967045},
        {"20230112132607.5", "yyyyMMddHHmmss", 1673529967500},
        {"20230112132607.12", "yyyyMMddHHmmss", 1673529967120},
        {"20230112132607.123456789", "yyyyMMddHHmmss", 1673529967123},
        {"2023/01/12 13:26:07", "yyyy/MM/dd HH:mm:ss", 1673529967000},
        {"2023_01_12.log", "yyyy_MM_dd.log", 1673481600000},
        {"Jan 12 2023", "MMM d yyyy", 1673481600000},
        {"Dec 1 2023 1:05 PM", "MMM d yyyy h:mm tt", 1701435900000},
        {"Dec 1 2023 12:05 AM", "MMM d yyyy hh:mm tt", 1701389100000},
        {"Dec 1 2023 12:05 PM", "MMM d yyyy hh:mm tt", 1701432300000},
        {"Thursday, Thu 2023-1-12", "dddd, ddd yyyy-M-d", 1673481600000},
        {"2024-02-29", "yyyy-MM-dd", 1709164800000},
        {"1970", "yyyy", 0},
    };
    for (const auto& c : cases) {
        auto r = mydatetime::Parse(c.text, c.pattern);
        // The error text is printed when a case fails.
        ASSERT_TRUE(r) << c.text << ": " << r.error().text();
        EXPECT_EQ(r.value(), mydatetime::Utc(c.ms)) << c.text;
    }
}

TEST(DateTimeParseTest, MissingFieldsDefault) {
    // The pattern has no year, so the year takes its default.
    auto r = mydatetime::Parse("Jan 12 13:26", "MMM d HH:mm");
    ASSERT_TRUE(r);
    const CivilTime c = mydatetime::ToCivil(r.value());
    // A default year of 0 reads back as 0 through ToCivil.
    EXPECT_EQ(c.Year, 0);
    EXPECT_EQ(c.Month, 1);
    EXPECT_EQ(c.Day, 12);
    EXPECT_EQ(c.Hour, 13);
    EXPECT_EQ(c.Minute, 26);
}

// Day 0 fails the table's minimum, while February 30 fails only once resolveFields checks the
// month.
TEST(DateTimeParseTest, MisfitsFail) {
    struct Case {
        const char* text;
        const char* pattern;
        const char* message;
    } errors[] = {
        {"2023011213260", "yyyyMMddHHmmss",
         "parsing time \"2023011213260\" as \"yyyyMMddHHmmss\": cannot parse \"0\" as \"ss\""},
        {"202301121326071", "yyyyMMddHHmmss",
         "parsing time \"202301121326071\": extra text: \"1\""},
        {"20231312000000", "yyyyMMddHHmmss", "parsing time \"20231312000000\": month out of range"},
        {"20230230000000", "yyyyMMddHHmmss", "parsing time \"20230230000000\": day out of range"},
        {"20230100000000", "yyyyMMddHHmmss", "parsing time \"20230100000000\": day out of range"},
        {"20230112240000", "yyyyMMddHHmmss", "parsing time \"20230112240000\": hour out of range"},
        {"20230112136000", "yyyyMMddHHmmss",
         "parsing time \"20230112136000\": minute out of range"},
        {"20230112132660", "yyyyMMddHHmmss",
         "parsing time \"20230112132660\": second out of range"},
        {"20230112132607.04", "yyyyMMddHHmmss.fff",
         "parsing time \"20230112132607.04\" as \"yyyyMMddHHmmss.fff\": cannot parse \"04\" as "
         "\"fff\""},
        {"20230112132607", "yyyyMMddHHmmss.fff",
         "parsing time \"20230112132607\" as \"yyyyMMddHHmmss.fff\": cannot parse \"\" as \".\""},
        {"2023/01/12", "yyyy-MM-dd",
         "parsing time \"2023/01/12\" as \"yyyy-MM-dd\": cannot parse \"/01/12\" as \"-\""},
        {"jan 12 2023", "MMM d yyyy",
         "parsing time \"jan 12 2023\" as \"MMM d yyyy\": cannot parse \"jan 12 2023\" as \"MMM\""},
        {"13:00 pm", "hh:mm tt", "parsing time \"13:00 pm\": hour out of range"},
        {"01:00 pm", "hh:mm tt",
         "parsing time \"01:00 pm\" as \"hh:mm tt\": cannot parse \"pm\" as \"tt\""},
        {"20230112132607.", "yyyyMMddHHmmss",
         "parsing time \"20230112132607.\": extra text: \".\""},
        {"", "yyyy", "parsing time \"\" as \"yyyy\": cannot parse \"\" as \"yyyy\""},
    };
    // Every message is compared in full, including the quoted rest of the text and the token that
    // did not fit.
    for (const auto& c : errors) {
        auto r = mydatetime::Parse(c.text, c.pattern);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().text(), c.message);
    }
}

TEST(DateTimeParseTest, FormatThenParseRoundTrips) {
    // The last value is the final millisecond of year 9999, the largest yyyy can read back.
    for (int64_t ms : {int64_t{0}, kThursday, int64_t{951782400123}, int64_t{253402300799999}}) {
        const DateTime t = mydatetime::Utc(ms);
        // fff keeps milliseconds in the text, so the parsed instant must equal the original
        // exactly.
        auto r =
            mydatetime::Parse(mydatetime::Format(t, "yyyyMMddHHmmss.fff"), "yyyyMMddHHmmss.fff");
        ASSERT_TRUE(r);
        EXPECT_EQ(r.value(), t);
    }
}

}  // namespace
