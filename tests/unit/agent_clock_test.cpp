// CPeriodicTimer and CWorkPassTimer: when a duty is due, how long a loop may
// sleep for it, and the clock going back.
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
        {100, false, 100}, {159, false, 100}, {160, true, 160},
        {161, false, 160}, {250, true, 250},  // late: the next period counts from the run, not from 220
        {200, false, 200},                    // clock went back: the period restarts at now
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
        {100000, 60000},               // the whole interval
        {159250, 750},                 // into the last second before it is due
        {160000, 0},     {170000, 0},  // overdue
        {90000, 60000},                // clock went back: the full interval from now
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.left, timer.MilliSecondsLeft(c.nowMs, 60)) << c.nowMs;
    }
    EXPECT_EQ(SLEEP_MAX_MILLISECOND, MilliSecondsUntil(0, 10 * SLEEP_MAX_MILLISECOND));
}

// A pass over works stays on its five-second marks and skips those where
// nothing can be due.
TEST(WorkPassTimerTest, RunsOnTheFirstMarkAtOrAfterTheWorksDue)
{
    enum Action { kLook, kTouch, kExpect };
    struct {
        Action action;
        time_t t;       // the time looked at, or the due time expected
        bool bRuns;     // kLook: whether the pass runs
        int64_t nLeft;  // milliseconds left afterwards, at the last time looked at
    } const steps[] = {
        {kLook, 1000, false, SLEEP_MAX_MILLISECOND},  // no works: it sleeps
        {kTouch, 0, false, 5000},                     // a request: the next mark
        {kLook, 1004, false, 1000},
        {kLook, 1005, true, SLEEP_MAX_MILLISECOND},  // runs; the owner tells what is due next
        {kExpect, 1021, false, 20000},               // due at 1021: the mark of 1025
        {kLook, 1024, false, 1000},
        {kLook, 1025, true, SLEEP_MAX_MILLISECOND},
        {kExpect, 1030, false, 5000},  // due on a mark: that mark
        {kTouch, 0, false, 5000},
        {kLook, 1031, true, SLEEP_MAX_MILLISECOND},  // late, the marks count from the run
        {kExpect, 1032, false, 5000},                // due sooner than a mark: the next mark
        {kLook, 1020, false, 5000},                  // clock went back: a pass one interval from now
        {kLook, 1025, true, SLEEP_MAX_MILLISECOND},
    };
    CWorkPassTimer pass(5);
    pass.Reset(1000);
    time_t lastLook = 1000;
    for (const auto& step : steps) {
        if (step.action == kTouch) {
            pass.Touch();
        } else if (step.action == kExpect) {
            pass.Expect(step.t);
        } else {
            EXPECT_EQ(step.bRuns, pass.Due(step.t)) << step.t;
            lastLook = step.t;
        }
        EXPECT_EQ(step.nLeft, pass.MilliSecondsLeft(lastLook * 1000)) << step.action << " " << step.t;
    }
}

}  // namespace
