// The destination block pipeline's decisions: windows, pre-gets, automatic
// adjustment and the checks that keep a file from being spliced.
#include <gtest/gtest.h>

#include "file_trans_client_block_pipeline.h"
#include "file_trans_client_config.h"

using namespace block_pipeline;

namespace {

class BlockPipelineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_bEnableAutoAdjustSpeed = true;
        g_bEnablePreGet = true;
        g_nPreGetPacketNum = 3;
        g_nGetNumPerReq = 4;
        g_nGetSizePerReq = 524288;
        m_work.nWorkId = 1;
        m_work.nStatus = file_client::STATUS_RUNNING;
        m_work.nNowAllGetNum = g_nGetNumPerReq;
        m_work.nNowGetSize = g_nGetSizePerReq;
    }
    // Full request from the test's budget, which has room unless a test says.
    GetRequest Full(time_t now)
    {
        GetRequest req{};
        EXPECT_TRUE(PlanFullRequest(m_work, now, m_budget, req));
        return req;
    }
    NextStep Written(uint32_t nLen) { return AfterBlockWritten(m_work, nLen, m_budget); }

    FileTransClient m_work;
    CBlockBudget m_budget{1ULL << 40};
};

// Defaults on a 10 MiB file fetched in less than 5 seconds: 4 blocks of
// 512 KiB from 0, a pre-get of 4 more after the first block and after every
// fourth one, none once 10 MiB are asked for, the end after block 20.
TEST_F(BlockPipelineTest, TenMiBWithDefaultsRequestsWithoutGapOrOverlap)
{
    const uint64_t lTotal = 10 * 1024 * 1024;
    m_work.nTotalSize = lTotal;
    std::vector<GetRequest> vecReqs{Full(1000)};
    int nBlocks = 0;
    NextStep step = NextStep::WAIT;
    while (step != NextStep::FINISH) {
        ASSERT_LT(nBlocks, 40);
        ASSERT_EQ(BlockVerdict::ACCEPT, CheckBlock(m_work, m_work.nNowPos, 524288, lTotal));
        ++nBlocks;
        step = Written(524288);
        if (step == NextStep::PRE_GET) {
            GetRequest req{};
            if (PlanPreGet(m_work, 1000, m_budget, req)) {
                vecReqs.push_back(req);
            }
        } else if (step == NextStep::FULL_REQUEST) {
            vecReqs.push_back(Full(1000));
        }
    }
    EXPECT_EQ(20, nBlocks);
    ASSERT_EQ(5u, vecReqs.size());
    const uint64_t lExpected[] = {0, 2097152, 4194304, 6291456, 8388608};
    for (size_t i = 0; i < vecReqs.size(); ++i) {
        EXPECT_EQ(lExpected[i], vecReqs[i].lBeginPos) << i;
        EXPECT_EQ(i > 0, vecReqs[i].bPreGet) << i;
        EXPECT_EQ(4u, vecReqs[i].nGetNum);
    }
}

TEST_F(BlockPipelineTest, WithoutPreGetEveryRequestWaitsForItsWholeWindow)
{
    g_bEnablePreGet = false;
    m_work.nTotalSize = 100 * 1024 * 1024;
    Full(1000);
    EXPECT_EQ(NextStep::WAIT, Written(524288));
    EXPECT_EQ(NextStep::WAIT, Written(524288));
    EXPECT_EQ(NextStep::WAIT, Written(524288));
    EXPECT_EQ(NextStep::FULL_REQUEST, Written(524288));
}

TEST_F(BlockPipelineTest, ThreeBlockWindowsWithPreGetThreeNeverPreGet)
{
    g_nGetNumPerReq = 3;
    g_bEnableAutoAdjustSpeed = false;
    m_work.nTotalSize = 100 * 1024 * 1024;
    Full(1000);
    EXPECT_EQ(NextStep::WAIT, Written(524288));
    EXPECT_EQ(NextStep::WAIT, Written(524288));
    EXPECT_EQ(NextStep::FULL_REQUEST, Written(524288));
}

struct BandwidthCase {
    uint32_t nNet;
    uint32_t nLocal;
    uint32_t nNum;
    uint32_t nSize;
};

TEST(BlockPipelineWindowTest, WindowFollowsTheSlowerSide)
{
    const BandwidthCase cases[] = {
        {2 * 1048576, 40 * 1048576, 5, 262144},    // 2 MiB/s network, fast disk
        {100 * 1024, 40 * 1048576, 3, 16384},      // 100 KiB/s network
        {40 * 1048576, 100 * 1024, 3, 32768},      // slow disk
        {60 * 1048576, 80 * 1048576, 5, 5242880},  // fast both
        {8 * 1048576, 9 * 1048576, 5, 1048576},   {300 * 1024, 40 * 1048576, 3, 65536},
        {200 * 1024, 200 * 1024, 3, 32768},  // equal: the disk counts
    };
    for (const BandwidthCase& c : cases) {
        const Window w = WindowForBandwidth(c.nNet, c.nLocal);
        EXPECT_EQ(c.nNum, w.nGetNum) << c.nNet << " " << c.nLocal;
        EXPECT_EQ(c.nSize, w.nGetSize) << c.nNet << " " << c.nLocal;
    }
}

TEST_F(BlockPipelineTest, AdjustmentWaitsForEnoughStatisticsThenStartsANewPeriod)
{
    m_work.nStatBeginTime = 1000;
    m_work.nStatPacketNum = 14;
    m_work.nStatDataSize = 14 * 65536;
    m_work.lStatSpeedSum = 14ULL * 2 * 1048576;
    m_work.nStatDealMSecond = 100;
    m_work.nStatDealDataSize = 4 * 1048576;
    EXPECT_FALSE(AutoAdjustNewReqSizeAndNum(m_work, 1002));
    m_work.nStatPacketNum = 15;
    m_work.lStatSpeedSum = 15ULL * 2 * 1048576;
    EXPECT_TRUE(AutoAdjustNewReqSizeAndNum(m_work, 1002));
    EXPECT_EQ(5u, m_work.nNowAllGetNum);
    EXPECT_EQ(262144u, m_work.nNowGetSize);
    EXPECT_EQ(0u, m_work.nStatPacketNum);
    EXPECT_EQ(1002, m_work.nStatBeginTime);
}

TEST_F(BlockPipelineTest, ReGetAsksForFiveSmallBlocksFromTheCurrentPosition)
{
    m_work.nTotalSize = 10 * 1024 * 1024;
    m_work.nNowPos = 1048576;
    m_work.nStatPacketNum = 3;
    SetReGetWindow(m_work);
    const GetRequest req = Full(2000);
    EXPECT_EQ(1048576u, req.lBeginPos);
    EXPECT_EQ(5u, req.nGetNum);
    EXPECT_EQ(51200u, req.nGetSize);
}

// On a link slower than a block per re-get time, the re-get goes out while
// the old window's first block is still on its way: that block is taken
// when it comes, and once the work is past all the re-get asked for, the
// next request asks on from there.
TEST_F(BlockPipelineTest, OldWindowBlockAfterAReGetIsTakenAndTheWorkAsksOn)
{
    const uint64_t lTotal = 4 * 1048576;
    m_work.nTotalSize = lTotal;
    Full(1000);  // 4 blocks of 512 KiB from 0
    SetReGetWindow(m_work);
    Full(1030);  // 5 blocks of 51,200 from 0
    ASSERT_EQ(BlockVerdict::ACCEPT, CheckBlock(m_work, 0, 524288, lTotal));
    EXPECT_EQ(NextStep::FULL_REQUEST, Written(524288));
    // The re-get's own blocks behind the position are late duplicates, not
    // blocks nobody asked for.
    EXPECT_EQ(BlockVerdict::OTHER_POSITION, CheckBlock(m_work, 51200, 51200, lTotal));
    const GetRequest next = Full(1044);
    EXPECT_EQ(524288u, next.lBeginPos);
    // The old window's next block is still good at the new position.
    EXPECT_EQ(BlockVerdict::ACCEPT, CheckBlock(m_work, 524288, 524288, lTotal));
    // A new connection forgets what the old one was asked for.
    m_work.ForgetAsked();
    EXPECT_EQ(BlockVerdict::UNASKED, CheckBlock(m_work, 524288, 524288, lTotal));
}

struct VerdictCase {
    const char* pszName;
    uint64_t lPos;
    uint32_t nLen;
    uint64_t lTotal;
    BlockVerdict verdict;
};

TEST_F(BlockPipelineTest, BlockVerdicts)
{
    m_work.nNowPos = 1048576;
    m_work.nTotalSize = 4194304;
    m_work.nNowGetSize = 524288;
    m_work.nAskedMaxGetSize = 524288;
    m_work.lInGetSize = 3145728;
    m_work.lAskedEnd = 3145728;
    const VerdictCase cases[] = {
        {"expected", 1048576, 524288, 4194304, BlockVerdict::ACCEPT},
        {"grown source", 1048576, 524288, 5000000, BlockVerdict::ACCEPT},
        {"late duplicate", 524288, 524288, 4194304, BlockVerdict::OTHER_POSITION},
        {"early", 1572864, 524288, 4194304, BlockVerdict::OTHER_POSITION},
        {"longer than asked", 1048576, 524289, 4194304, BlockVerdict::UNASKED},
        {"beyond the window", 2883584, 524288, 4194304, BlockVerdict::UNASKED},
        {"beyond the file", 1048576, 524288, 1200000, BlockVerdict::SOURCE_CHANGED},
        {"shrunk source", 1048576, 100, 4194303, BlockVerdict::SOURCE_CHANGED},
        {"empty before the end", 1048576, 0, 4194304, BlockVerdict::UNASKED},
        {"unasked with a smaller total", 2883584, 524288, 100, BlockVerdict::UNASKED},
    };
    for (const VerdictCase& c : cases) {
        EXPECT_EQ(c.verdict, CheckBlock(m_work, c.lPos, c.nLen, c.lTotal)) << c.pszName;
    }
}

TEST_F(BlockPipelineTest, AnnouncedIdentityMustMatchTheSource)
{
    m_work.bHasIdentity = true;
    m_work.lFileSize = 1000;
    m_work.nAskedMaxGetSize = 524288;
    m_work.lAskedEnd = 524288;
    EXPECT_EQ(BlockVerdict::ACCEPT, CheckBlock(m_work, 0, 1000, 1000));
    EXPECT_EQ(BlockVerdict::SOURCE_CHANGED, CheckBlock(m_work, 0, 1000, 1001));
}

// The window budget as a work meets it: a full request takes what fits
// (fewer blocks, or a wait), written blocks give their room back, a pre-get
// finds none while another work waits, and a closed window gives all back.
TEST_F(BlockPipelineTest, TheWindowTakesOnlyTheRoomTheBudgetHas)
{
    CBlockBudget budget(3 * 524288);
    m_work.nTotalSize = 100 * 1048576;
    GetRequest req{};
    ASSERT_TRUE(PlanFullRequest(m_work, 1000, budget, req));
    EXPECT_EQ(3u, req.nGetNum) << "four asked for, three fit";
    EXPECT_EQ(3u * 524288, budget.Held());
    EXPECT_EQ(1572864u, m_work.lInGetSize);

    FileTransClient other;
    other.nWorkId = 2;
    other.nNowAllGetNum = 4;
    other.nNowGetSize = 524288;
    other.nTotalSize = m_work.nTotalSize;
    GetRequest otherReq{};
    EXPECT_FALSE(PlanFullRequest(other, 1000, budget, otherReq));
    EXPECT_TRUE(other.bWaitingForRoom);

    // The first block written gives its room back, which the waiting work
    // gets before this one may grow.
    EXPECT_EQ(NextStep::WAIT, AfterBlockWritten(m_work, 524288, budget));
    EXPECT_EQ(2u * 524288, budget.Held());
    EXPECT_FALSE(PlanPreGet(m_work, 1000, budget, req));
    ASSERT_TRUE(PlanFullRequest(other, 1001, budget, otherReq));
    EXPECT_FALSE(other.bWaitingForRoom);
    EXPECT_EQ(1u, otherReq.nGetNum);
    EXPECT_EQ(budget.Held(), budget.Peak());

    ReleaseWindow(m_work, budget);
    ReleaseWindow(other, budget);
    EXPECT_EQ(0u, budget.Held());
    EXPECT_LE(budget.Peak(), 3u * 524288);
}

TEST(BlockBudgetTest, FirstComeFirstServedAndAtLeastOneBlock)
{
    int nWakes = 0;
    CBlockBudget budget(10);
    budget.SetRoomCallback([&] { ++nWakes; });
    EXPECT_EQ(4u, budget.TakeFirst(1, 4, 1));
    EXPECT_EQ(4u, budget.TakeFirst(2, 4, 1));
    EXPECT_EQ(2u, budget.TakeFirst(3, 4, 1)) << "what fits";
    EXPECT_EQ(0u, budget.TakeFirst(4, 4, 1)) << "none fits: it waits";
    EXPECT_EQ(0u, budget.TakeFirst(5, 1, 1));
    EXPECT_EQ(0, nWakes);
    budget.Give(4);
    EXPECT_EQ(1, nWakes) << "waiting works are woken";
    EXPECT_EQ(0u, budget.TakeMore(4, 1)) << "nobody grows while works wait";
    EXPECT_EQ(0u, budget.TakeFirst(5, 1, 1)) << "the second in line waits for the first";
    EXPECT_EQ(4u, budget.TakeFirst(4, 4, 1));
    budget.Leave(5);
    EXPECT_EQ(0u, budget.TakeMore(1, 1)) << "full";
    budget.Give(10);
    EXPECT_EQ(0u, budget.Held());

    // A block larger than the whole budget still goes, alone.
    EXPECT_EQ(1u, budget.TakeFirst(6, 3, 64));
    EXPECT_EQ(0u, budget.TakeFirst(7, 1, 1));
    budget.Give(64);
    EXPECT_EQ(1u, budget.TakeFirst(7, 1, 1));
    EXPECT_EQ(64u, budget.Peak());
}

// A waiting work whose connection is gone keeps its place in line but
// holds nobody up meanwhile: the works behind it are served, and once it
// asks again it comes before those that came after it.
TEST(BlockBudgetTest, AWorkAwayKeepsItsPlaceWithoutHoldingTheLineUp)
{
    int nWakes = 0;
    CBlockBudget budget(4);
    budget.SetRoomCallback([&] { ++nWakes; });
    EXPECT_EQ(4u, budget.TakeFirst(1, 4, 1));
    EXPECT_EQ(0u, budget.TakeFirst(2, 4, 1));
    EXPECT_EQ(0u, budget.TakeFirst(3, 4, 1));
    budget.StepAway(2);
    EXPECT_EQ(1, nWakes) << "the next in line is told";
    budget.Give(4);
    EXPECT_EQ(4u, budget.TakeFirst(3, 4, 1)) << "served while the first in line is away";
    EXPECT_EQ(0u, budget.TakeFirst(4, 4, 1)) << "full: it waits, behind the one away";
    budget.Give(4);
    EXPECT_EQ(0u, budget.TakeMore(1, 1)) << "nobody grows while a work waits";
    EXPECT_EQ(4u, budget.TakeFirst(2, 4, 1)) << "back at its place, before the later one";
    EXPECT_EQ(0u, budget.TakeFirst(4, 4, 1));
    budget.StepAway(4);
    EXPECT_EQ(0u, budget.TakeFirst(5, 1, 1)) << "full";
    budget.Leave(4);
    budget.Leave(5);
    budget.Give(4);
    EXPECT_EQ(4u, budget.TakeMore(4, 1)) << "nobody waits any more";
}

}  // namespace
