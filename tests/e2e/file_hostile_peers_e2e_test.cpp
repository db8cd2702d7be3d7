// Hostile and slow peers against the real agent, one row of the table per
// way a peer can misbehave: each row starts the agent as it needs (source
// or destination), lets the peer do its worst, and checks that the agent
// stays live (transfers, commands and the server link go on) and bounded
// (counted in bytes, descriptors and log lines, not in time).
#include <dirent.h>
#include <unistd.h>

#include "packet_flood.h"
#include "poll_until.h"
#include "scripted_file_peer.h"
#include "two_agents_e2e_support.h"

namespace {

const uint64_t kMiB = 1048576;
const int32_t kFetchBlock = 512 * 1024;
const int32_t kFetchWindow = 4;
const uint32_t kLegitWork = 2;
const uint32_t kBigWork = 1;

// The sanitizer builds run the slow link on a smaller file and blocks, with
// re-get times that its first window still overruns.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
const size_t kSlowFile = 256 * 1024;
const char* const kSlowBlock = "131072";
const char* const kSlowReGet = "5";
const char* const kSlowReGetFailed = "20";
#else
const size_t kSlowFile = 1024 * 1024;
const char* const kSlowBlock = "524288";
const char* const kSlowReGet = "30";
const char* const kSlowReGetFailed = "95";
#endif

int OpenDescriptors(pid_t pid)
{
    DIR* pDir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (pDir == nullptr) {
        return -1;
    }
    int nCount = 0;
    while (readdir(pDir) != nullptr) {
        ++nCount;
    }
    closedir(pDir);
    return nCount - 2;  // "." and ".."
}

struct HostileRow;

class HostilePeersTest : public TwoAgentsTest, public ::testing::WithParamInterface<HostileRow> {
public:
    // The rows.
    void RequestFloodStaysBoundedWhileAnotherTransferCompletes();
    void PeerThatReadsNothingDoesNotStallItsReadThread();
    void BlockFloodStaysBoundedAndTheServerIsAnswered();
    void IdleConnectionsLeaveCommandsTransfersAndTheServerLink();
    void UnaskedBlocksForeverEndTheWork();
    void EmptyBlocksForeverEndTheWork();
    void SlowLinkCompletes();
    void WorkWaitingForRoomKeepsItsConnection();

protected:
    void SetUp() override
    {
        TwoAgentsTest::SetUp();
        m_config["file_trans_svr_begin_bind_port"] = std::to_string(loopback::UnusedPort());
        // Floods would write a debug line per packet.
        m_config["log_level"] = "INFO";
    }

    // The agent as a source with one read thread, so that every peer shares
    // it, serving a 64 MiB file of holes (kBigWork) and strContent
    // (kLegitWork); the listener's port, 0 on failure.
    uint16_t StartSourceOfBigAndLegit(const std::string& strContent)
    {
        m_config["file_trans_svr_max_file_read_thread"] = "1";
        StartConnected();
        MakeSparseFile("big.bin", 64 * kMiB);
        m_agent.WriteFile("log/legit.bin", strContent);
        const uint16_t nPort = RegisterSource(kBigWork, SourcePath("big.bin"));
        return RegisterSource(kLegitWork, SourcePath("legit.bin")) == nPort ? nPort : 0;
    }

    std::string SourcePath(const std::string& strName) const { return m_agent.Root() + "/log/" + strName; }

    // A file of holes: any size for nothing on disk.
    void MakeSparseFile(const std::string& strName, uint64_t nSize)
    {
        m_agent.WriteFile("log/" + strName, "");
        ASSERT_EQ(0, truncate(SourcePath(strName).c_str(), static_cast<off_t>(nSize)));
    }

    // Registers the file as source work nWorkId; the listener's port.
    uint16_t RegisterSource(uint32_t nWorkId, const std::string& strPath)
    {
        ReqWorkFileSrcCreate req;
        SetRouting(req, nWorkId);
        req.srcFile.ReSet(strPath.data(), strPath.size());
        EXPECT_TRUE(m_server->Send(req, kFileAppend));
        WorkReply<RspWorkFileSrcCreate> created;
        EXPECT_TRUE(m_server->WaitForReply(nWorkId, kWaitMs, created));
        EXPECT_EQ(0, static_cast<int>(created.msg.ret));
        return static_cast<uint16_t>(static_cast<int>(created.msg.srcServerPort));
    }

    // A legitimate destination fetches the file of work kLegitWork whole.
    void ExpectLegitFetch(uint16_t nPort, const std::string& strContent)
    {
        CScriptedFilePeer legit;
        ASSERT_TRUE(legit.Connect(nPort));
        std::string strFetched;
        ASSERT_TRUE(legit.FetchFile(kLegitWork, kFetchBlock, kFetchWindow, strFetched));
        EXPECT_TRUE(strFetched == strContent) << "fetched " << strFetched.size() << " bytes";
    }

    // The rise of the agent's peak resident memory since Mark, in KiB.
    void MarkPeak() { m_nPeakMarkKb = m_agent.StatusKb("VmHWM"); }
    long PeakRiseKb() const { return m_agent.StatusKb("VmHWM") - m_nPeakMarkKb; }
    void ExpectPeakRiseBelow(long nPlainKb) const
    {
        if (!kUnderThreadSanitizer) {
            EXPECT_LE(PeakRiseKb(), MemoryBoundKb(nPlainKb)) << "peak rise in KiB";
        }
    }

    // Runs a command to its end; its standard output, or "" when it failed.
    std::string RunCommand(uint32_t nWorkId, const std::string& strCmd)
    {
        ReqWorkCmdCreate create;
        SetRouting(create, nWorkId);
        create.timeout = 20;
        create.bufSize = 4096;
        create.cmd.ReSet(strCmd.data(), strCmd.size());
        ReqWorkCmdSetAction action;
        SetRouting(action, nWorkId);
        action.action = 1;
        const size_t nFrom = m_server->PacketLogSize();
        if (!m_server->Send(create, 100) || !m_server->Send(action, 200)) {
            return "";
        }
        WorkReply<RspWorkCmdQuery> result;
        const bool bDone =
            m_server->WaitForReply(nWorkId, kWaitMs, result, nFrom, [](const auto& r) { return r.msg.status == 2; });
        return bDone ? OctsToString(result.msg.stdOut) : "";
    }

    // A source answers every request with nothing but what b sends besides
    // an answer, enough to have its connection cut each time: the work
    // ends with 317 once its reconnect attempts are used up, after a
    // connection per attempt, instead of connecting again without end.
    void ExpectBadAnswersEndWith317(SourcePeerBehaviour b)
    {
        m_config["file_trans_client_get_size_per_req"] = "4096";
        m_config["file_trans_client_retry_connect_second"] = "10";  // two periodic passes
        StartConnected();
        m_peer.SetFile(RandomContent(64 * 1024, 7));
        b.bNoAnswer = true;
        m_peer.SetBehaviour(b);
        DstReport result;
        RunCommonTransfer(Options(711, "never.bin"), result);
        EXPECT_EQ(317, result.nRet);
        EXPECT_EQ(0u, result.lOkSize);
        EXPECT_EQ(2, m_peer.ConnectionCount()) << "the first connection and one reconnect";
        EXPECT_FALSE(PathExists(m_strDstDir + "/never.bin"));
    }

    long m_nPeakMarkKb = 0;
};

struct HostileRow {
    const char* pszName;
    void (HostilePeersTest::*run)();
};

// A peer with a live work id sends small block requests without pause and
// reads nothing: the listener stops reading it once its requests wait, so
// the peer can write little more than the sockets hold, and the agent's
// memory stays bounded while another peer's transfer completes.
void HostilePeersTest::RequestFloodStaysBoundedWhileAnotherTransferCompletes()
{
    const std::string strContent = RandomContent(8 * kMiB, 3);
    const uint16_t nPort = StartSourceOfBigAndLegit(strContent);
    ASSERT_NE(0, nPort);
    MarkPeak();

    ReqWorkFileAgentGet get;
    get.srcWorkId = static_cast<int>(kBigWork);
    get.dstWorkId = 9;
    get.srcFile.ReSet("f");
    get.getSize = static_cast<int>(kMiB);
    get.getNum = 64;
    const std::string strRequest = CScriptedWorkServer::EncodePacket(get, 1);
    ASSERT_LT(strRequest.size(), 64u);
    loopback::Peer flooder(loopback::Connect(nPort, true));
    ASSERT_GE(flooder.Fd(), 0);
    const uint64_t kFloodCap = 256 * kMiB;
    CPacketFlood flood(flooder.Fd(), strRequest, kFloodCap, 1000);

    const long nRssBeforeKb = m_agent.StatusKb("VmRSS");
    ExpectLegitFetch(nPort, strContent);
    const uint64_t nFlooded = flood.Wait();
    // What the kernel's socket buffers take, the 64 KiB backlog and one read.
    EXPECT_LT(nFlooded, 32 * kMiB);
    // The peer's send limit (16 MiB), a block over it, the read thread's and
    // the legitimate transfer's buffers (about 20 MiB in all; without the
    // bounds the agent took gigabytes).
    ExpectPeakRiseBelow(64 * 1024);
    // Once the peer is gone, its queued blocks go back at the listener's next
    // idle check (every 10 s).
    flooder.Close();
    if (!kUnderThreadSanitizer) {
        EXPECT_TRUE(test_support::PollUntil(
            [&] { return m_agent.StatusKb("VmRSS") <= nRssBeforeKb + MemoryBoundKb(8 * 1024); }, 20000, 200))
            << "resident KiB before " << nRssBeforeKb << ", now " << m_agent.StatusKb("VmRSS");
    }
}

// A peer that asks for much and reads nothing fills only its own send
// queue: another peer on the same (only) read thread fetches its file.
void HostilePeersTest::PeerThatReadsNothingDoesNotStallItsReadThread()
{
    const std::string strContent = RandomContent(8 * kMiB, 4);
    const uint16_t nPort = StartSourceOfBigAndLegit(strContent);
    ASSERT_NE(0, nPort);
    CScriptedFilePeer stalled;
    ASSERT_TRUE(stalled.Connect(nPort));
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(stalled.SendGet(kBigWork, 9, static_cast<uint64_t>(i) * 16 * kMiB, static_cast<int32_t>(kMiB), 16));
    }
    // The first block of the stalled peer is on its way before the other
    // peer asks: both are on the thread's hands at once.
    FileBlockReply first;
    ASSERT_TRUE(stalled.ReadReply(first, kWaitMs));
    ExpectLegitFetch(nPort, strContent);
}

// A source sends one block again and again, faster than the destination's
// write thread drops the copies: the engine stops reading it while the
// copies wait, the agent answers its server meanwhile, and the transfer
// still completes once the source goes on.
void HostilePeersTest::BlockFloodStaysBoundedAndTheServerIsAnswered()
{
    StartConnected();
    const std::string strContent = RandomContent(8 * kMiB, 5);
    m_peer.SetFile(strContent);
    SourcePeerBehaviour behaviour;
    behaviour.nRepeatFirstBlock = kUnderThreadSanitizer ? 8192 : 65536;  // 4 KiB blocks: 32 MiB, 256 MiB
    m_peer.SetBehaviour(behaviour);
    MarkPeak();

    const DstCreateOptions o = Options(701, "flooded.bin");
    ASSERT_TRUE(SendCreate(o));
    DstReport report;
    ASSERT_TRUE(WaitCreateReply(o.nWorkId, report));
    ASSERT_EQ(0, report.nRet);
    ASSERT_TRUE(SendSetAction(o.nWorkId));
    ASSERT_TRUE(test_support::PollUntil([&] { return m_peer.RepeatedBlocks() >= 1024; }, kTransferWaitMs));
    const int kQueryAppend = 9191;
    ASSERT_TRUE(SendQuery(o.nWorkId, kQueryAppend));
    ASSERT_TRUE(WaitFor<RspWorkFileDstQuery>(o.nWorkId, report, [&](const DstReport& r) {
        return r.nAppend == kQueryAppend;
    })) << "no answer while the source floods";
    EXPECT_LT(m_peer.RepeatedBlocks(), behaviour.nRepeatFirstBlock) << "the flood was over before the query";

    ASSERT_TRUE(WaitResult(o.nWorkId, report, 120000));
    EXPECT_EQ(0, report.nRet);
    EXPECT_TRUE(ReadWholeFile(o.strDstPath) == strContent);
    // The 32 MiB one source may have waiting, the block being decoded and the
    // engine's receive buffer (about 35 MiB in all; without the bound the
    // copies took 120 MiB and more, as the flood grew).
    ExpectPeakRiseBelow(64 * 1024);
}

// Idle connections by the hundred under a low descriptor limit: the
// listener keeps to its cap below the limit, so commands, a transfer and a
// new server link still find descriptors, and the cap is logged once for
// the burst.
void HostilePeersTest::IdleConnectionsLeaveCommandsTransfersAndTheServerLink()
{
    const int kLimit = 256;
    const int kIdle = 300;
    m_agent.LimitOpenFilesForNextStart(kLimit);
    StartConnected();
    const std::string strContent = RandomContent(2 * kMiB, 6);
    m_agent.WriteFile("log/legit.bin", strContent);
    const uint16_t nPort = RegisterSource(kLegitWork, SourcePath("legit.bin"));
    std::vector<std::unique_ptr<loopback::Peer>> idle;
    for (int i = 0; i < kIdle; ++i) {
        idle.emplace_back(new loopback::Peer(loopback::Connect(nPort)));
        ASSERT_GE(idle.back()->Fd(), 0);
    }
    ASSERT_TRUE(m_agent.WaitForLog("connections are at the cap", kWaitMs));
    const int nDescriptors = OpenDescriptors(m_agent.Pid());
    EXPECT_GT(nDescriptors, 0);
    EXPECT_LE(nDescriptors, kLimit - 64) << "no reserve left under the limit";

    EXPECT_EQ("alive\n", RunCommand(801, "echo alive"));
    ExpectLegitFetch(nPort, strContent);
    const size_t nFrom = m_server->PacketLogSize();
    m_server->CloseConnections();
    ASSERT_TRUE(m_server->WaitForConnections(2, kWaitMs)) << "the server link did not come back";
    EXPECT_TRUE(m_server->WaitForPacket(Quv::reqWorkAgentHeartbeatCid, kWaitMs, nullptr, nFrom));
    EXPECT_LE(m_agent.CountLog("connections are at the cap"), 2u);
}

// More blocks beyond every request than the agent drops before it cuts the
// connection.
void HostilePeersTest::UnaskedBlocksForeverEndTheWork()
{
    SourcePeerBehaviour b;
    b.nUnaskedBlocksPerReq = 20;
    ExpectBadAnswersEndWith317(b);
}

// Empty blocks at the asked position of a file that is not empty.
void HostilePeersTest::EmptyBlocksForeverEndTheWork()
{
    SourcePeerBehaviour b;
    b.nEmptyBlocksPerReq = 20;
    ExpectBadAnswersEndWith317(b);
}

// A link slower than a block per re-get time (12,000 B/s against blocks of
// 512 KiB): the re-get goes out while the first window's blocks are still
// on their way, and those blocks are taken when they come.
void HostilePeersTest::SlowLinkCompletes()
{
    const std::string strContent = RandomContent(kSlowFile, 8);
    m_srcAgent.WriteFile("log/slow.bin", strContent, 0644);
    const std::string strSrcPath = m_srcAgent.Root() + "/log/slow.bin";
    m_config["file_trans_enable_speed"] = "1";
    m_config["file_trans_client_max_recv_speed"] = "12000";
    m_config["file_trans_client_get_size_per_req"] = kSlowBlock;
    m_config["file_trans_client_reget_timeout_second"] = kSlowReGet;
    m_config["file_trans_client_reget_failed_timeout_second"] = kSlowReGetFailed;
    StartBoth();
    const DstCreateOptions o = RegisterForFetch(521, strSrcPath, 621, "slow.bin");
    DstReport result;
    RunCommonTransfer(o, result, 150000);
    EXPECT_EQ(0, result.nRet);
    EXPECT_EQ(strContent.size(), result.lOkSize);
    EXPECT_TRUE(ReadWholeFile(o.strDstPath) == strContent);
    EXPECT_GE(m_agent.CountLog("retry get"), 1u) << "the link was not slow enough to show the re-get";
}

// A source that closes every connection which asks for nothing within 1 s,
// and a destination whose window budget holds one block of 1 MiB, which a
// first work keeps some 16 s on a source sending 64 KiB/s: the second work
// waits for room all that time without a block request of its own, keeps
// its connection with keep-alives, and completes after the first (without
// them it lost its connection every second, and its reconnects used up its
// attempts: 317).
void HostilePeersTest::WorkWaitingForRoomKeepsItsConnection()
{
    const std::string strFirst = RandomContent(1048576, 9);
    const std::string strSecond = RandomContent(65536, 10);
    m_srcAgent.WriteFile("log/first.bin", strFirst, 0644);
    m_srcAgent.WriteFile("log/second.bin", strSecond, 0644);
    m_srcConfig["file_trans_svr_no_req_close_second"] = "1";
    m_srcConfig["file_trans_enable_speed"] = "1";
    m_srcConfig["file_trans_svr_max_send_speed"] = "65536";
    m_config["log_level"] = "DEBUG";
    m_config["file_trans_client_window_budget_mb"] = "1";
    m_config["file_trans_client_get_size_per_req"] = "1048576";
    m_config["file_trans_client_get_num_per_req"] = "1";
    m_config["file_trans_client_enable_auto_adjust_speed"] = "0";
    m_config["file_trans_client_retry_connect_second"] = "10";  // two periodic passes
    StartBoth();
    const DstCreateOptions first = RegisterForFetch(531, m_srcAgent.Root() + "/log/first.bin", 631, "first.bin");
    const DstCreateOptions second = RegisterForFetch(532, m_srcAgent.Root() + "/log/second.bin", 632, "second.bin");
    DstReport report;
    ASSERT_TRUE(SendCreate(first));
    ASSERT_TRUE(WaitCreateReply(first.nWorkId, report));
    ASSERT_EQ(0, report.nRet);
    ASSERT_TRUE(SendSetAction(first.nWorkId));
    ASSERT_TRUE(m_agent.WaitForLog("ReqFileAgentGet(work id: 631, get from pos: 0", kWaitMs));
    ASSERT_TRUE(SendCreate(second));
    ASSERT_TRUE(WaitCreateReply(second.nWorkId, report));
    ASSERT_EQ(0, report.nRet);
    ASSERT_TRUE(SendSetAction(second.nWorkId));

    ASSERT_TRUE(WaitResult(first.nWorkId, report, 60000));
    EXPECT_EQ(0, report.nRet);
    ASSERT_TRUE(WaitResult(second.nWorkId, report, 30000));
    EXPECT_EQ(0, report.nRet);
    EXPECT_TRUE(ReadWholeFile(first.strDstPath) == strFirst);
    EXPECT_TRUE(ReadWholeFile(second.strDstPath) == strSecond);
    EXPECT_EQ(1u, m_agent.CountLog("the window budget is full, the work waits for room, work id: 632"))
        << "the second work did not wait";
    EXPECT_GE(m_agent.CountLog("file transit heartbeat, the work waits for room, work id: 632"), 1u);
    EXPECT_EQ(0u, m_srcAgent.CountLog("sent no valid request in time")) << "the source closed a connection";
    EXPECT_EQ(0u, m_agent.CountLog("need retry connect")) << "the destination had to connect again";
}

TEST_P(HostilePeersTest, StaysLiveAndBounded)
{
    (this->*GetParam().run)();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HostilePeersTest,
    ::testing::Values(
        HostileRow{"request_flood", &HostilePeersTest::RequestFloodStaysBoundedWhileAnotherTransferCompletes},
        HostileRow{"peer_reading_nothing", &HostilePeersTest::PeerThatReadsNothingDoesNotStallItsReadThread},
        HostileRow{"block_flood", &HostilePeersTest::BlockFloodStaysBoundedAndTheServerIsAnswered},
        HostileRow{"idle_connections", &HostilePeersTest::IdleConnectionsLeaveCommandsTransfersAndTheServerLink},
        HostileRow{"unasked_blocks_forever", &HostilePeersTest::UnaskedBlocksForeverEndTheWork},
        HostileRow{"empty_blocks_forever", &HostilePeersTest::EmptyBlocksForeverEndTheWork},
        HostileRow{"slow_link", &HostilePeersTest::SlowLinkCompletes},
        HostileRow{"work_waiting_for_room", &HostilePeersTest::WorkWaitingForRoomKeepsItsConnection}),
    [](const ::testing::TestParamInfo<HostileRow>& row) { return std::string(row.param.pszName); });

}  // namespace
