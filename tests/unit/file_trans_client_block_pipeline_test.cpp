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
    FileTransClient m_work;
};

// Defaults on a 10 MiB file fetched in less than 5 seconds: 4 blocks of
// 512 KiB from 0, a pre-get of 4 more after the first block and after every
// fourth one, none once 10 MiB are asked for, the end after block 20.
TEST_F(BlockPipelineTest, TenMiBWithDefaultsRequestsWithoutGapOrOverlap)
{
    const uint64_t lTotal = 10 * 1024 * 1024;
    m_work.nTotalSize = lTotal;
    std::vector<GetRequest> vecReqs{PlanFullRequest(m_work, 1000)};
    int nBlocks = 0;
    NextStep step = NextStep::WAIT;
    while (step != NextStep::FINISH) {
        ASSERT_LT(nBlocks, 40);
        ASSERT_EQ(BlockVerdict::ACCEPT, CheckBlock(m_work, m_work.nNowPos, 524288, lTotal));
        ++nBlocks;
        step = AfterBlockWritten(m_work, 524288);
        if (step == NextStep::PRE_GET) {
            GetRequest req{};
            if (PlanPreGet(m_work, 1000, req)) {
                vecReqs.push_back(req);
            }
        } else if (step == NextStep::FULL_REQUEST) {
            vecReqs.push_back(PlanFullRequest(m_work, 1000));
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
    PlanFullRequest(m_work, 1000);
    EXPECT_EQ(NextStep::WAIT, AfterBlockWritten(m_work, 524288));
    EXPECT_EQ(NextStep::WAIT, AfterBlockWritten(m_work, 524288));
    EXPECT_EQ(NextStep::WAIT, AfterBlockWritten(m_work, 524288));
    EXPECT_EQ(NextStep::FULL_REQUEST, AfterBlockWritten(m_work, 524288));
}

TEST_F(BlockPipelineTest, ThreeBlockWindowsWithPreGetThreeNeverPreGet)
{
    g_nGetNumPerReq = 3;
    g_bEnableAutoAdjustSpeed = false;
    m_work.nTotalSize = 100 * 1024 * 1024;
    PlanFullRequest(m_work, 1000);
    EXPECT_EQ(NextStep::WAIT, AfterBlockWritten(m_work, 524288));
    EXPECT_EQ(NextStep::WAIT, AfterBlockWritten(m_work, 524288));
    EXPECT_EQ(NextStep::FULL_REQUEST, AfterBlockWritten(m_work, 524288));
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
    const GetRequest req = PlanFullRequest(m_work, 2000);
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
    PlanFullRequest(m_work, 1000);  // 4 blocks of 512 KiB from 0
    SetReGetWindow(m_work);
    PlanFullRequest(m_work, 1030);  // 5 blocks of 51,200 from 0
    ASSERT_EQ(BlockVerdict::ACCEPT, CheckBlock(m_work, 0, 524288, lTotal));
    EXPECT_EQ(NextStep::FULL_REQUEST, AfterBlockWritten(m_work, 524288));
    // The re-get's own blocks behind the position are late duplicates, not
    // blocks nobody asked for.
    EXPECT_EQ(BlockVerdict::OTHER_POSITION, CheckBlock(m_work, 51200, 51200, lTotal));
    const GetRequest next = PlanFullRequest(m_work, 1044);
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

}  // namespace
