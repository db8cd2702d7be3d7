// Command results that are larger than one packet can carry, and results
// resent while the server does not read: the agent stays connected and its
// memory stays bounded.
#include <algorithm>

#include "cmd_execute_work.h"
#include "cmd_work_e2e_support.h"
#include "poll_until.h"

namespace {

// Generous: sanitizer builds on a loaded machine move these sizes slowly.
const int kBigWaitMs = 150000;

class CmdResultBoundsTest : public CmdWorkTest {
protected:
    void SetUp() override
    {
        if (kUnderThreadSanitizer) {
            GTEST_SKIP() << "moves hundreds of megabytes";
        }
        CmdWorkTest::SetUp();
    }

    // Counted, not copied: the packet log holds reports of many megabytes.
    bool WaitHeartbeats(size_t nCount, int nTimeoutMs)
    {
        return test_support::PollUntil([&] { return m_server->CountPackets(Quv::reqWorkAgentHeartbeatCid) >= nCount; },
                                       nTimeoutMs, 50);
    }
};

// A buffer asked for beyond a packet is capped: the report carries the first
// bytes, fits one packet, and the connection and heartbeats go on.
TEST_F(CmdResultBoundsTest, OutputBeyondThePacketLimitIsReportedCapped)
{
    StartConnected();
    CmdCreateOptions options;
    options.nBufSize = 200000000;
    options.nTimeout = 50;
    ASSERT_EQ(0, Create(1, "head -c 140000000 /dev/zero | tr '\\0' z; echo done >&2", options));
    ASSERT_EQ(0, SetAction(1));
    CmdReport report;
    ASSERT_TRUE(WaitResult(1, report, kBigWaitMs));
    EXPECT_EQ(0, report.nRet);
    EXPECT_EQ(0, report.nExitCode);
    EXPECT_EQ(cmd_work::MAX_RESULT_BUFFER_SIZE, report.strOut.size());
    EXPECT_EQ(report.strOut.size(), static_cast<size_t>(std::count(report.strOut.begin(), report.strOut.end(), 'z')));
    EXPECT_EQ("done\n", report.strErr);
    EXPECT_TRUE(m_agent.WaitForLog("result buffer is larger than a report can carry, we cap it, work id: 1", kWaitMs));

    EXPECT_TRUE(WaitHeartbeats(m_server->CountPackets(Quv::reqWorkAgentHeartbeatCid) + 2, kWaitMs));
    EXPECT_EQ(1, m_server->ConnectionCount());
    // The output buffer, one encoding and one queued copy, each 64 MiB.
    EXPECT_LT(m_agent.StatusKb("VmHWM"), MemoryBoundKb(400 * 1024));
}

// A result of 16 MB leaves nothing behind once it is reported and deleted:
// the agent's resident memory falls back to where it was, also for the
// later results, after which a heap would have kept freed buffers of that
// size.
TEST_F(CmdResultBoundsTest, DeletedLargeResultGivesItsMemoryBack)
{
    StartConnected();
    ASSERT_EQ(0, Run(1, "true").nRet);
    const long nBaseKb = m_agent.StatusKb("VmRSS");
    ASSERT_GT(nBaseKb, 0);
    const long nBoundKb = nBaseKb + MemoryBoundKb(6 * 1024);
    CmdCreateOptions options;
    options.nBufSize = 16000000;
    for (uint32_t nWorkId = 2; nWorkId <= 4; ++nWorkId) {
        ASSERT_EQ(0, Create(nWorkId, "head -c 16000000 /dev/zero | tr '\\0' r", options));
        ASSERT_EQ(0, SetAction(nWorkId));
        CmdReport report;
        ASSERT_TRUE(WaitResult(nWorkId, report, test_support::kMachineWorkDeadlineMs)) << nWorkId;
        ASSERT_EQ(16000000u, report.strOut.size()) << nWorkId;
        ASSERT_EQ(0, Delete(nWorkId));
        long nNowKb = 0;
        EXPECT_TRUE(test_support::PollUntil(
            [&] {
                nNowKb = m_agent.StatusKb("VmRSS");
                return nNowKb <= nBoundKb;
            },
            kWaitMs))
            << "work " << nWorkId << ": " << nNowKb << " KiB resident, " << nBaseKb << " KiB before";
    }
}

// While the server reads nothing, every resend of five 10 MB results
// replaces its unsent copy and the send queue stays bounded in bytes; once the
// server reads again every result arrives.
TEST_F(CmdResultBoundsTest, ResendsWhileTheServerDoesNotReadKeepMemoryBounded)
{
    const uint32_t kWorks = 5;
    m_config["task_auto_delete_test_second"] = "1";
    m_config["task_finish_send_result_dis_second_before_auto_delete"] = "2";
    StartConnected();
    CmdCreateOptions options;
    options.nBufSize = 10000000;
    // Each report of 10 MB is encoded, queued and written to the result files
    // under the executor's lock; slow builds must not time the works out.
    options.nTimeout = 120;
    // The works write their output only once the server has stopped reading
    // (the file appears; their time limit bounds the wait).
    const std::string strGate = m_agent.Root() + "/server_not_reading";
    const std::string strCmd =
        "until [ -e " + strGate + " ]; do sleep 0.05; done; head -c 10000000 /dev/zero | tr '\\0' r";
    for (uint32_t i = 0; i < kWorks; ++i) {
        ASSERT_EQ(0, Create(10 + i, strCmd, options));
    }
    for (uint32_t i = 0; i < kWorks; ++i) {
        ASSERT_EQ(0, SetAction(10 + i));
    }
    m_server->SetReading(false);
    m_agent.WriteFile("server_not_reading", "");

    // Each work reported once at its end and then resent at least three times:
    // kept, those copies alone would take 200 MB.
    ASSERT_TRUE(test_support::PollUntil(
        [&] {
            for (uint32_t i = 0; i < kWorks; ++i) {
                const std::string strLine = "SendCmdToServerQueryOk(work id: " + std::to_string(10 + i) + ",";
                if (m_agent.CountLog(strLine) < 4) {
                    return false;
                }
            }
            return true;
        },
        kBigWaitMs, 100));
    // Five output buffers and at most about five queued copies, plus one
    // encoding and the packet being written: about 150 MB.
    EXPECT_LT(m_agent.StatusKb("VmHWM"), MemoryBoundKb(220 * 1024));

    const size_t nFrom = m_server->PacketLogSize();
    m_server->SetReading(true);
    for (uint32_t i = 0; i < kWorks; ++i) {
        CmdReport report;
        ASSERT_TRUE(WaitResult(10 + i, report, kBigWaitMs, nFrom)) << i;
        EXPECT_EQ(10000000u, report.strOut.size()) << i;
    }
    EXPECT_EQ(1, m_server->ConnectionCount());
}

}  // namespace
