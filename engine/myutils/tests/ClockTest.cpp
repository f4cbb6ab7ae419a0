/*
 * Checks the clocks' sleep and time rules. A test clock's sleeper returns true once advanced time
 * reaches its deadline and false when stopped. Its steady time ignores a backward Unix jump but
 * follows forward ones. A real-clock sleep ends on a stop request.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "myutils/Clock.h"

namespace {

using namespace std::chrono_literals;

TEST(TestClockTest, SleeperWakesWhenTimeIsReachedOrStopped) {
    myutils::TestClock clock;
    const auto deadline = clock.steadyNow() + 5s;
    std::atomic<int> result{-1};
    std::jthread sleeper(
        [&](std::stop_token st) { result = clock.sleepUntil(deadline, st) ? 1 : 0; });
    // 4999 ms leaves the deadline 1 ms away; only the second advance reaches it.
    clock.advance(4999ms);
    clock.advance(1ms);
    sleeper.join();
    EXPECT_EQ(result, 1);

    std::jthread stopped(
        [&](std::stop_token st) { result = clock.sleepUntil(clock.steadyNow() + 1h, st) ? 1 : 0; });
    stopped.request_stop();
    stopped.join();
    EXPECT_EQ(result, 0);
}

TEST(TestClockTest, SteadyNeverRunsBackwards) {
    myutils::TestClock clock(1000000);
    const auto start = clock.steadyNow();
    // Unix time goes 500 s back and steady time stays where it was. The later step from 500000 to
    // 510000 then moves steady time forward by exactly 10 s.
    clock.setUnixMillis(500000);
    EXPECT_EQ(clock.steadyNow(), start);
    EXPECT_EQ(myutils::UnixMillis(clock), 500000);
    clock.setUnixMillis(510000);
    EXPECT_EQ(clock.steadyNow() - start, 10s);
}

TEST(RealClockTest, StopEndsALongSleep) {
    auto clock = myutils::Clock::Real();
    std::jthread sleeper(
        [&](std::stop_token st) { EXPECT_FALSE(clock->sleepUntil(clock->steadyNow() + 1h, st)); });
    // The jthread's destructor joins the sleeper, so the test ends only once the stop has woken
    // the one-hour sleep.
    sleeper.request_stop();
}

}  // namespace
