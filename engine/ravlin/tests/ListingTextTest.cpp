// The listing's text: its lines, its times against the date pattern the rest of the engine
// formats with, and the block it hands over to the C caller.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "mydatetime/DateTime.h"
#include "ravlin/ListingText.h"

namespace {

using ravlin::ListingText;
using Instant = ListingText::Instant;
using namespace std::chrono_literals;

// Takes the released block as the C caller does: copied, then freed.
std::string TakeText(ListingText& text) {
    const size_t size = text.Size();
    char* block = text.Release();
    EXPECT_NE(block, nullptr);
    if (!block)
        return {};
    EXPECT_EQ(std::strlen(block), size) << "NUL-terminated after its last byte";
    std::string copy(block, size);
    std::free(block);
    return copy;
}

TEST(ListingTextTest, LinesHoldTheFourFieldsAndTheLinkMark) {
    const Instant when = std::chrono::sys_days{2023y / 1 / 12} + 10h;
    struct Case {
        const char* name;
        std::string entry;
        bool isDir;
        uint64_t size;
        std::optional<Instant> modified;
        bool isLink;
        std::string line;
    } cases[] = {
        {"file", "a.txt", false, 12, when, false, "a.txt;false;12;2023/01/12 10:00:00\r\n"},
        {"folder", "docs", true, 4096, when, false, "docs;true;4096;2023/01/12 10:00:00\r\n"},
        {"no time", "x", false, 0, std::nullopt, false, "x;false;0;0001/01/01 00:00:00\r\n"},
        {"link", "l", true, 7, when, true, "l;true;7;2023/01/12 10:00:00;link\r\n"},
        {"name with ;", "a;b c", false, 1, when, false, "a;b c;false;1;2023/01/12 10:00:00\r\n"},
        {"largest size", "big", false, UINT64_MAX, when, false,
         "big;false;18446744073709551615;2023/01/12 10:00:00\r\n"},
        {"long name", std::string(300, 'n'), false, 5, std::nullopt, false,
         std::string(300, 'n') + ";false;5;0001/01/01 00:00:00\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ListingText text;
        text.AppendLine(c.entry, c.isDir, c.size, c.modified, c.isLink);
        EXPECT_EQ(text.View(), c.line);
        EXPECT_EQ(TakeText(text), c.line);
        EXPECT_EQ(text.Size(), 0u) << "released";
    }
}

// Times are written as the engine's date pattern writes "yyyy/MM/dd HH:mm:ss" in UTC: to the
// second, cut (not rounded), before 1970 too.
TEST(ListingTextTest, TimesAreThoseOfTheDatePattern) {
    const mydatetime::Pattern pattern("yyyy/MM/dd HH:mm:ss");
    const auto expected = [&](Instant t) {
        return "f;false;0;" + pattern.Format(mydatetime::Utc(t)) + "\r\n";
    };
    std::vector<Instant> times = {
        Instant{},
        Instant{} - 1ns,
        Instant{} - 1s - 1ms,
        std::chrono::sys_days{1678y / 1 / 1} + 1h,
        std::chrono::sys_days{2000y / 2 / 29} + 23h + 59min + 59s + 999ms,
        std::chrono::sys_days{2261y / 12 / 31} + 23h + 59min + 59s,
        std::chrono::sys_days{1969y / 12 / 31} + 12h + 999999999ns,
    };
    std::mt19937_64 random(28);
    std::uniform_int_distribution<int64_t> anyTime(
        std::chrono::duration_cast<std::chrono::nanoseconds>(
            (std::chrono::sys_days{1678y / 1 / 1}).time_since_epoch())
            .count(),
        std::chrono::duration_cast<std::chrono::nanoseconds>(
            (std::chrono::sys_days{2261y / 12 / 31}).time_since_epoch())
            .count());
    for (int i = 0; i < 20000; ++i)
        times.push_back(Instant{std::chrono::nanoseconds(anyTime(random))});
    for (const Instant t : times) {
        ListingText text;
        text.AppendLine("f", false, 0, t, false);
        ASSERT_EQ(text.View(), expected(t)) << t.time_since_epoch().count() << " ns";
    }
}

TEST(ListingTextTest, ALargeListingIsHandedOverWhole) {
    // Far past the first block, so that the text grows several times on the way.
    ListingText text;
    std::string expected;
    const Instant when = std::chrono::sys_days{2026y / 12 / 18} + 4h + 5min + 6s;
    for (int i = 0; i < 50000; ++i) {
        const std::string name = "entry" + std::to_string(i);
        text.AppendLine(name, i % 7 == 0, static_cast<uint64_t>(i) * 37, when, i % 11 == 0);
        expected += name + (i % 7 == 0 ? ";true;" : ";false;") + std::to_string(i * 37) +
                    ";2026/12/18 04:05:06" + (i % 11 == 0 ? ";link" : "") + "\r\n";
    }
    EXPECT_EQ(TakeText(text), expected);

    // An empty listing is an empty text, still a block to free; a cleared one likewise.
    ListingText empty;
    EXPECT_EQ(TakeText(empty), "");
    ListingText cleared;
    cleared.AppendLine("gone", false, 1, std::nullopt, false);
    cleared.Clear();
    cleared.AppendLine("kept", false, 2, std::nullopt, false);
    EXPECT_EQ(TakeText(cleared), "kept;false;2;0001/01/01 00:00:00\r\n");
    EXPECT_EQ(TakeText(cleared), "");
}

}  // namespace
