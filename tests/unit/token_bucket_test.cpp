// Token bucket driven by a test clock.

#include "token_bucket.h"

#include <gtest/gtest.h>

using tovr_lib::CNetflowTokenBucket;

namespace {

uint64_t g_nFakeNow = 0;
uint64_t FakeClock()
{
    return g_nFakeNow;
}

class TokenBucketTest : public ::testing::Test {
protected:
    TokenBucketTest()
    {
        g_nFakeNow = 10000000000ull;
        m_bucket.SetClock(&FakeClock);
    }
    CNetflowTokenBucket m_bucket;
};

TEST_F(TokenBucketTest, FreshBucketGrantsNothingUntilItsFirstRefill)
{
    m_bucket.SetSpeed(1000);
    EXPECT_EQ(0u, m_bucket.GetToken(30));
    EXPECT_TRUE(m_bucket.IsEmptyToken());
    m_bucket.GenNewToken();
    EXPECT_EQ(50u, m_bucket.GetToken(1000));  // one quantum: 1000 B/s * 50 ms
}

// 1000 B/s with the 50 ms period: a quantum of 50 tokens.
TEST_F(TokenBucketTest, RefillsByResetAtMostOncePerPeriod)
{
    m_bucket.SetSpeed(1000);
    m_bucket.GenNewToken();
    EXPECT_EQ(30u, m_bucket.GetToken(30));
    EXPECT_EQ(20u, m_bucket.GetToken(30));

    g_nFakeNow += 49;
    m_bucket.GenNewToken();
    EXPECT_EQ(0u, m_bucket.GetToken(10));
    g_nFakeNow += 1;
    m_bucket.GenNewToken();
    EXPECT_EQ(40u, m_bucket.GetToken(40));

    // 10 left: the refill resets to one quantum instead of adding to them.
    g_nFakeNow += 50;
    m_bucket.GenNewToken();
    EXPECT_EQ(50u, m_bucket.GetToken(1000));
}

TEST_F(TokenBucketTest, ReturnsAreCappedAndAFullCountIsNotRefilled)
{
    m_bucket.SetSpeed(1000);
    m_bucket.ReturnSomeToken(400);  // at most one quantum per return
    EXPECT_EQ(50u, m_bucket.GetToken(UINT32_MAX));

    for (int i = 0; i < 30; ++i) {
        m_bucket.ReturnSomeToken(50);
    }
    EXPECT_EQ(1000u, m_bucket.GetToken(UINT32_MAX));  // the cap is the rate

    m_bucket.ReturnSomeToken(50);
    m_bucket.ReturnSomeToken(50);
    g_nFakeNow += 500;
    m_bucket.GenNewToken();  // 100 >= the quantum: left alone
    EXPECT_EQ(100u, m_bucket.GetToken(UINT32_MAX));
}

TEST_F(TokenBucketTest, RatesTooLowForOneTokenPerPeriodNeverGrant)
{
    for (unsigned nSpeed : {0u, 1u, 19u}) {
        SCOPED_TRACE(nSpeed);
        CNetflowTokenBucket bucket;
        bucket.SetClock(&FakeClock);
        bucket.SetSpeed(nSpeed);
        for (int i = 0; i < 10; ++i) {
            g_nFakeNow += 1000;
            bucket.GenNewToken();
            EXPECT_EQ(0u, bucket.GetToken(100));
        }
    }
}

TEST_F(TokenBucketTest, ClockGoingBackDelaysTheNextRefillByOnePeriod)
{
    m_bucket.SetSpeed(1000);
    m_bucket.GenNewToken();
    EXPECT_EQ(50u, m_bucket.DisMilliSecondNextCanGenNewToken());
    EXPECT_EQ(50u, m_bucket.GetToken(50));

    g_nFakeNow -= 3600 * 1000;
    // Before any refill attempt the distance reaches back to the old time.
    EXPECT_EQ(3600u * 1000 + 50, m_bucket.DisMilliSecondNextCanGenNewToken());
    m_bucket.GenNewToken();
    EXPECT_EQ(0u, m_bucket.GetToken(50));
    EXPECT_EQ(50u, m_bucket.DisMilliSecondNextCanGenNewToken());
    g_nFakeNow += 49;
    m_bucket.GenNewToken();
    EXPECT_EQ(0u, m_bucket.GetToken(50));
    g_nFakeNow += 1;
    EXPECT_EQ(0u, m_bucket.DisMilliSecondNextCanGenNewToken());
    m_bucket.GenNewToken();
    EXPECT_EQ(50u, m_bucket.GetToken(50));
}

// A greedy consumer that asks at every millisecond gets the configured rate
// and no more, whatever the period; one that asks rarely loses the periods
// it missed instead of saving them up.
TEST_F(TokenBucketTest, GreedyConsumerGetsTheRate)
{
    const struct {
        unsigned nSpeed;
        unsigned nPeriodMs;
        unsigned nAskEveryMs;
    } kCases[] = {
        {13107200, 50, 1}, {1000000, 50, 5}, {50000, 20, 1}, {2000000, 100, 4}, {1000000, 50, 500},
    };
    const uint64_t kSimulatedMs = 10000;
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.nSpeed << " B/s, period " << c.nPeriodMs << " ms, every " << c.nAskEveryMs
                                        << " ms");
        CNetflowTokenBucket bucket;
        bucket.SetClock(&FakeClock);
        bucket.SetSpeed(c.nSpeed);
        bucket.SetGenMilliSecond(c.nPeriodMs);
        uint64_t nTotal = 0;
        const uint64_t nBegin = g_nFakeNow;
        for (; g_nFakeNow < nBegin + kSimulatedMs; g_nFakeNow += c.nAskEveryMs) {
            unsigned nGranted = bucket.GetToken(UINT32_MAX);
            if (nGranted == 0) {
                bucket.GenNewToken();
                nGranted = bucket.GetToken(UINT32_MAX);
            }
            nTotal += nGranted;
        }
        const double dExpected = static_cast<double>(c.nSpeed) * kSimulatedMs / 1000;
        if (c.nAskEveryMs <= c.nPeriodMs) {
            EXPECT_LE(nTotal, dExpected * 1.1);
            EXPECT_GE(nTotal, dExpected * 0.9);
        } else {
            // One quantum per ask: periods nobody asked in are lost.
            const double dQuantum = static_cast<double>(c.nSpeed) * c.nPeriodMs / 1000;
            EXPECT_EQ(dQuantum * (kSimulatedMs / c.nAskEveryMs), static_cast<double>(nTotal));
        }
    }
}

}  // namespace
