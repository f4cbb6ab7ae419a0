#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include "myutils/Clock.h"
#include "myutils/SpeedCalculator.h"

namespace {

using std::chrono::milliseconds;

// Starts exactly on a slot boundary so that each step lands where the test says.
constexpr int64_t kSlotStart = 1673530000000;

struct SpeedFixture : ::testing::Test {
    std::shared_ptr<myutils::TestClock> clock = std::make_shared<myutils::TestClock>(kSlotStart);
    myutils::SpeedCalculator calc{clock};
};

TEST_F(SpeedFixture, NeverUpdatedIsZero) {
    EXPECT_EQ(calc.CurrentSpeed(), 0);
    EXPECT_EQ(calc.CurrentSpeedStr(), "0.00 B/s");
}

TEST_F(SpeedFixture, CurrentSlotCountsFromTheNextSlot) {
    calc.Update(1000);
    clock->advance(milliseconds(499));
    EXPECT_EQ(calc.CurrentSpeed(), 0);
    clock->advance(milliseconds(1));  // next slot begins
    EXPECT_EQ(calc.CurrentSpeed(), 500);
}

TEST_F(SpeedFixture, ValueIsKeptWithinOneSlot) {
    calc.Update(4000);
    clock->advance(milliseconds(500));
    EXPECT_EQ(calc.CurrentSpeed(), 2000);
    clock->advance(milliseconds(100));
    calc.Update(1000000);
    clock->advance(milliseconds(399));  // still the same slot
    EXPECT_EQ(calc.CurrentSpeed(), 2000);
    clock->advance(milliseconds(1));
    EXPECT_EQ(calc.CurrentSpeed(), (4000 + 1000000) / 2);
}

TEST_F(SpeedFixture, WindowIsTwoSecondsOfFinishedSlots) {
    // One sample per slot: 100, 200, 300, ... ; after slot k the window holds the last four.
    for (int64_t i = 1; i <= 6; ++i) {
        calc.Update(100 * i);
        clock->advance(milliseconds(500));
    }
    EXPECT_EQ(calc.CurrentSpeed(), (300 + 400 + 500 + 600) / 2);
}

TEST_F(SpeedFixture, IdleForTwoSecondsGivesZero) {
    calc.Update(1000);
    clock->advance(milliseconds(500));
    EXPECT_EQ(calc.CurrentSpeed(), 500);
    clock->advance(milliseconds(2000));
    EXPECT_EQ(calc.CurrentSpeed(), 0);
    // The arrays were emptied: a new sample is the only one counted.
    calc.Update(10);
    clock->advance(milliseconds(500));
    EXPECT_EQ(calc.CurrentSpeed(), 5);
}

TEST_F(SpeedFixture, OddBytesRoundDown) {
    calc.Update(3);
    clock->advance(milliseconds(500));
    EXPECT_EQ(calc.CurrentSpeed(), 1);
}

TEST(FormatSpeedTest, UnitBoundaries) {
    struct Case {
        int64_t speed;
        int decimals;
        const char* text;
    } cases[] = {
        {0, 2, "0.00 B/s"},
        {1023, 2, "1023.00 B/s"},
        {1024, 2, "1.00 KB/s"},
        {1536, 2, "1.50 KB/s"},
        {1048575, 2, "1024.00 KB/s"},  // rounds up but keeps its unit
        {1048576, 2, "1.00 MB/s"},
        {(int64_t{1} << 30) - 1, 1, "1024.0 MB/s"},
        {int64_t{1} << 30, 2, "1.00 GB/s"},
        {int64_t{1} << 40, 2, "1.00 TB/s"},
        {int64_t{5} << 40, 0, "5 TB/s"},
        {1500, 0, "1 KB/s"},
        {1535, 3, "1.499 KB/s"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(myutils::FormatSpeed(c.speed, c.decimals), c.text) << c.speed;
    }
}

}  // namespace
