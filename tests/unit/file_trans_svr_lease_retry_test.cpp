// When a request or digest whose file met a lease tries again: soon after the
// first meeting, then further apart, never more than a second apart, and at
// once when the clock has gone back.
#include <gtest/gtest.h>

#include "file_trans_svr_lease_retry.h"

namespace {

TEST(LeaseRetryTest, TriesComeSoonThenFurtherApartUpToASecond)
{
    CLeaseRetry retry;
    EXPECT_FALSE(retry.Waiting());
    EXPECT_EQ(0, retry.MilliSecondsLeft(1000));
    int64_t nowMs = 1000;
    for (const int64_t nDelayMs : {10, 20, 40, 80, 160, 320, 640, 1000, 1000}) {
        retry.Met(nowMs);
        EXPECT_TRUE(retry.Waiting());
        EXPECT_EQ(nDelayMs, retry.MilliSecondsLeft(nowMs)) << "after " << nowMs;
        EXPECT_EQ(1, retry.MilliSecondsLeft(nowMs + nDelayMs - 1));
        EXPECT_EQ(0, retry.MilliSecondsLeft(nowMs + nDelayMs));
        nowMs += nDelayMs;
    }
    // A clock set back an hour does not put the next try an hour off.
    retry.Met(nowMs);
    EXPECT_EQ(0, retry.MilliSecondsLeft(nowMs - 3600 * 1000));
}

}  // namespace
