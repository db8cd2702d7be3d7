// CPeriodicTimer: when a duty is due, how long a loop may sleep for it, and
// the clock going back.
#include "agent_clock.h"

#include <gtest/gtest.h>

namespace {

TEST(PeriodicTimerTest, DueAfterTheIntervalAndRestartsFromThere)
{
    struct {
        time_t now;
        bool bDue;
        time_t markAfter;
    } const steps[] = {
        {100, false, 100}, {159, false, 100}, {160, true, 160}, {161, false, 160},
        {250, true, 250},  // late: the next period counts from the run, not from 220
        {200, false, 200},  // clock went back: the period restarts at now
        {259, false, 200}, {260, true, 260},
    };
    CPeriodicTimer timer(100);
    for (const auto& step : steps) {
        EXPECT_EQ(step.bDue, timer.Due(step.now, 60)) << step.now;
        EXPECT_EQ(step.markAfter, timer.Mark()) << step.now;
    }
}

TEST(PeriodicTimerTest, SleepUntilTheDueSecondBegins)
{
    CPeriodicTimer timer(100);
    const struct {
        int64_t nowMs;
        int64_t left;
    } cases[] = {
        {100000, 60000},  // the whole interval
        {159250, 750},    // into the last second before it is due
        {160000, 0},
        {170000, 0},      // overdue
        {90000, 60000},   // clock went back: the full interval from now
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.left, timer.MilliSecondsLeft(c.nowMs, 60)) << c.nowMs;
    }
    EXPECT_EQ(SLEEP_MAX_MILLISECOND, MilliSecondsUntil(0, 10 * SLEEP_MAX_MILLISECOND));
}

}  // namespace
