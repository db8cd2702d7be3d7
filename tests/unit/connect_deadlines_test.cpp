// The deadline closes of the engines, on a clock the test sets.

#include "connect_deadlines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "log.h"
#include "text_shape.h"

using namespace tovr_lib;

namespace {

const char kLine[] = "CTest::CloseDue(connections ran out of time, we close them";

uint64_t g_nNowMs = 0;
int g_nReads = 0;

uint64_t TestNow()
{
    ++g_nReads;
    return g_nNowMs;
}

class ConnectDeadlinesTest : public ::testing::Test {
protected:
    ConnectDeadlinesTest() : m_deadlines(kLine, 10000)
    {
        g_nNowMs = 0;
        g_nReads = 0;
    }

    // One pass at nNowMs: closes the ids in vecClose, gives the others the
    // time again; the ids it was asked about, in order.
    std::vector<uint32_t> PassAt(uint64_t nNowMs, const std::vector<uint32_t>& vecClose = {})
    {
        g_nNowMs = nNowMs;
        std::vector<uint32_t> vecAsked;
        m_deadlines.CloseDue(&TestNow, [&](uint32_t nConnectId) {
            vecAsked.push_back(nConnectId);
            return std::find(vecClose.begin(), vecClose.end(), nConnectId) != vecClose.end();
        });
        return vecAsked;
    }

    CConnectDeadlines m_deadlines;
};

TEST_F(ConnectDeadlinesTest, TheFirstStartedIsDueFirstAndOneGivenTheTimeAgainWaitsAWholePeriod)
{
    m_deadlines.SetPeriodSecond(10);
    m_deadlines.Watch(9, 3000);
    m_deadlines.Watch(5, 1000);
    m_deadlines.Watch(3, 2000);
    EXPECT_EQ(5u, m_deadlines.First());
    EXPECT_EQ(11000u, m_deadlines.NextDeadlineMs());

    EXPECT_TRUE(PassAt(10999).empty());
    EXPECT_EQ((std::vector<uint32_t>{5, 3}), PassAt(12500, {5}));
    EXPECT_FALSE(m_deadlines.IsWatched(5));
    EXPECT_TRUE(m_deadlines.IsWatched(3));
    // 3 started again at 12500: 9 comes first now.
    EXPECT_EQ(9u, m_deadlines.First());
    EXPECT_EQ(13000u, m_deadlines.NextDeadlineMs());
    EXPECT_EQ((std::vector<uint32_t>{9}), PassAt(22499, {9}));
    EXPECT_EQ((std::vector<uint32_t>{3}), PassAt(22500, {3}));
    EXPECT_TRUE(m_deadlines.Empty());
    EXPECT_EQ(UINT64_MAX, m_deadlines.NextDeadlineMs());
}

TEST_F(ConnectDeadlinesTest, WatchingAgainRestartsAndForgettingEndsTheClock)
{
    m_deadlines.SetPeriodSecond(10);
    m_deadlines.Watch(1, 1000);
    m_deadlines.Watch(2, 2000);
    m_deadlines.Watch(1, 5000);
    m_deadlines.Forget(2);
    m_deadlines.Forget(7);  // never watched: nothing happens
    EXPECT_EQ(15000u, m_deadlines.NextDeadlineMs());
    EXPECT_TRUE(PassAt(14999).empty());
    EXPECT_EQ((std::vector<uint32_t>{1}), PassAt(15000, {1}));
}

// The period is read at each use: a shorter one makes the connections
// already watched due sooner, 0 closes none of them and keeps their order.
TEST_F(ConnectDeadlinesTest, APeriodSetLaterCountsFromEachStart)
{
    m_deadlines.Watch(4, 1000);
    m_deadlines.Watch(6, 2000);
    EXPECT_EQ(UINT64_MAX, m_deadlines.NextDeadlineMs());
    EXPECT_TRUE(PassAt(100000).empty());
    m_deadlines.SetPeriodSecond(60);
    EXPECT_EQ(61000u, m_deadlines.NextDeadlineMs());
    m_deadlines.SetPeriodSecond(1);
    EXPECT_EQ((std::vector<uint32_t>{4, 6}), PassAt(3000, {4, 6}));
}

// The clock is read once per pass, and only while a connection is watched
// under a period.
TEST_F(ConnectDeadlinesTest, APassReadsTheClockOnlyWhenItCanCloseSomething)
{
    const struct {
        const char* pszName;
        uint32_t nPeriodSecond;
        bool bWatched;
        int nReads;
    } cases[] = {
        {"nothing watched, no period", 0, false, 0},
        {"nothing watched under a period", 30, false, 0},
        {"a connection watched, no period", 0, true, 0},
        {"a connection watched under a period", 30, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        m_deadlines.Clear();
        m_deadlines.SetPeriodSecond(c.nPeriodSecond);
        if (c.bWatched) {
            m_deadlines.Watch(1, 1000);
        }
        g_nReads = 0;
        EXPECT_TRUE(PassAt(2000).empty());
        EXPECT_EQ(c.nReads, g_nReads);
    }
}

// The closes of a burst give one WARNING line, the first; the next line,
// an interval later, counts those not logged; a new run starts a new burst.
TEST_F(ConnectDeadlinesTest, TheClosesOfABurstGiveOneLine)
{
    m_deadlines.SetPeriodSecond(30);
    testing::internal::CaptureStdout();
    m_deadlines.Watch(1, 0);
    m_deadlines.Watch(2, 0);
    PassAt(30000, {1, 2});
    m_deadlines.Watch(3, 1000);
    PassAt(31000, {3});
    m_deadlines.Watch(4, 5000);
    m_deadlines.Watch(5, 5000);
    PassAt(40000, {4, 5});
    m_deadlines.Clear();
    m_deadlines.Watch(6, 11000);
    PassAt(41000, {6});
    const std::string strOutput = testing::internal::GetCapturedStdout();

    const std::string strPrefix = std::string(kLine) + ", time: 30s, closed: ";
    EXPECT_EQ(3u, CountOf(strOutput, strPrefix)) << strOutput;
    EXPECT_EQ(1u, CountOf(strOutput, strPrefix + "2, closed and not logged before: 0)")) << strOutput;
    EXPECT_EQ(1u, CountOf(strOutput, strPrefix + "2, closed and not logged before: 1)")) << strOutput;
    EXPECT_EQ(1u, CountOf(strOutput, strPrefix + "1, closed and not logged before: 0)")) << strOutput;
}

}  // namespace
