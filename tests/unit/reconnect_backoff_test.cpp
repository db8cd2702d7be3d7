// CReconnectBackoff with an injected clock: pauses after short-lived
// connections grow, stay jittered within their range, stop at the cap, and a
// connection that lasts ends the streak.
#include <gtest/gtest.h>

#include "reconnect_backoff.h"

using tovr_lib::CReconnectBackoff;

namespace {

const uint32_t kCapMs = 1000;

TEST(ReconnectBackoffTest, PausesDoubleWithinTheirRangeUpToTheCap)
{
    struct Step {
        uint32_t nStreak;
        uint32_t nMaxMs;  // the pause lies in [max/2, max]
    };
    const Step steps[] = {{1, 50}, {2, 100}, {3, 200}, {4, 400}, {5, 800}, {6, 1000}, {7, 1000}, {40, 1000}};
    for (uint32_t nSeed : {1u, 2u, 12345u}) {
        CReconnectBackoff backoff(nSeed);
        uint64_t nNow = 5000;
        uint32_t nStreak = 0;
        for (const Step& step : steps) {
            uint32_t nPause = 0;
            while (nStreak < step.nStreak) {
                backoff.OnConnected(nNow);
                nNow += 10;  // closed at once
                nPause = backoff.OnBroken(nNow, kCapMs);
                ++nStreak;
            }
            EXPECT_EQ(step.nStreak, backoff.Streak());
            EXPECT_GE(nPause, step.nMaxMs / 2) << "seed " << nSeed << " streak " << step.nStreak;
            EXPECT_LE(nPause, step.nMaxMs) << "seed " << nSeed << " streak " << step.nStreak;
        }
    }
}

TEST(ReconnectBackoffTest, LastingConnectionEndsTheStreak)
{
    CReconnectBackoff backoff(7);
    backoff.OnConnected(0);
    EXPECT_GT(backoff.OnBroken(999, kCapMs), 0u);
    backoff.OnConnected(1000);
    EXPECT_GT(backoff.OnBroken(1001, kCapMs), 0u);
    EXPECT_EQ(2u, backoff.Streak());
    backoff.OnConnected(2000);
    EXPECT_EQ(0u, backoff.OnBroken(3000, kCapMs));  // lasted the whole pause
    EXPECT_EQ(0u, backoff.Streak());
    backoff.OnConnected(4000);
    const uint32_t nPause = backoff.OnBroken(4001, kCapMs);
    EXPECT_GE(nPause, CReconnectBackoff::kFirstPauseMs / 2);
    EXPECT_LE(nPause, CReconnectBackoff::kFirstPauseMs);
}

TEST(ReconnectBackoffTest, ZeroCapOrBackwardClockNeverPauseLong)
{
    CReconnectBackoff backoff(3);
    backoff.OnConnected(100);
    EXPECT_EQ(0u, backoff.OnBroken(100, 0));  // no pause configured: none here either
    backoff.OnConnected(500);
    EXPECT_LE(backoff.OnBroken(400, kCapMs), CReconnectBackoff::kFirstPauseMs);  // clock went back
    backoff.Reset();
    EXPECT_EQ(0u, backoff.Streak());
}

}  // namespace
