// Hostile and slow peers against the real agent, one row of the table per
// way a peer can misbehave: each row starts the agent as it needs (source
// or destination), lets the peer do its worst, and checks that the agent
// stays live (transfers, commands and the server link go on) and bounded
// (counted in bytes, descriptors and log lines, not in time).
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <thread>

#include "packet_flood.h"
#include "poll_until.h"
#include "sanitizer_build.h"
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
#if defined(TOVR_THREAD_SANITIZER) || defined(TOVR_ADDRESS_SANITIZER)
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
    void IdleConnectionsUnderALoweredLimitLeaveCommandsAndTransfers();
    void PeersReadingNothingGiveTheBudgetBack();
    void DeleteStopsServingTheWorkOnEveryConnection();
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

    // A legitimate destination fetches the file of work kLegitWork whole,
    // each reply within the time.
    void ExpectLegitFetch(uint16_t nPort, const std::string& strContent, int nReplyTimeoutMs = 20000)
    {
        CScriptedFilePeer legit;
        ASSERT_TRUE(legit.Connect(nPort));
        std::string strFetched;
        ASSERT_TRUE(legit.FetchFile(kLegitWork, kFetchBlock, kFetchWindow, strFetched, nullptr, nReplyTimeoutMs));
        EXPECT_TRUE(strFetched == strContent) << "fetched " << strFetched.size() << " bytes";
    }

    // Opens nCount idle connections to the agent's listener, a few at a time,
    // each batch once the agent has accepted the one before: a connect that
    // finds the listen backlog full waits a second for its retry.
    void ConnectIdle(uint16_t nPort, int nCount, std::vector<std::unique_ptr<loopback::Peer>>& idle)
    {
        const int kBatch = 16;
        const std::string strAccepted = "AcceptNewClient(new client, fd";
        const size_t nBefore = m_agent.CountLog(strAccepted);
        for (int i = 0; i < nCount; ++i) {
            idle.emplace_back(new loopback::Peer(loopback::Connect(nPort)));
            ASSERT_GE(idle.back()->Fd(), 0) << "connection " << i;
            if ((i + 1) % kBatch == 0 || i + 1 == nCount) {
                const size_t nWanted = nBefore + static_cast<size_t>(i) + 1;
                ASSERT_TRUE(
                    test_support::PollUntil([&] { return m_agent.CountLog(strAccepted) >= nWanted; }, kWaitMs, 5))
                    << "accepted " << m_agent.CountLog(strAccepted) - nBefore << " of " << i + 1;
            }
        }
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

// A row prints as its name, so that the test's name is the same in every build.
void PrintTo(const HostileRow& row, std::ostream* pOut)
{
    *pOut << row.pszName;
}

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
    ASSERT_NO_FATAL_FAILURE(ConnectIdle(nPort, kIdle, idle));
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

// The operator lowers the running agent's descriptor limit, then idle
// connections by the thousand come: the listener keeps to a cap below the
// limit in force, so a command and a transfer of the agent's own still find
// descriptors.
void HostilePeersTest::IdleConnectionsUnderALoweredLimitLeaveCommandsAndTransfers()
{
    const rlim_t kLimit = 1024;
    const int kIdle = 1030;
    rlimit own;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &own));
    if (own.rlim_max != RLIM_INFINITY && own.rlim_max < static_cast<rlim_t>(kIdle) + 256) {
        GTEST_SKIP() << "the test needs " << kIdle << " connections of its own";
    }
    rlimit raised = own;
    raised.rlim_cur = own.rlim_max;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &raised));
    const std::string strContent = RandomContent(2 * kMiB, 9);
    m_srcAgent.WriteFile("log/fetched.bin", strContent);
    StartBoth();
    m_agent.WriteFile("log/legit.bin", "listened on");
    const uint16_t nPort = RegisterSource(kLegitWork, SourcePath("legit.bin"));
    ASSERT_NE(0, nPort);

    const rlimit lowered = {kLimit, kLimit};
    ASSERT_EQ(0, prlimit(m_agent.Pid(), RLIMIT_NOFILE, &lowered, nullptr));
    std::vector<std::unique_ptr<loopback::Peer>> idle;
    ASSERT_NO_FATAL_FAILURE(ConnectIdle(nPort, kIdle, idle));
    ASSERT_TRUE(m_agent.WaitForLog("connections are at the cap", kWaitMs));
    const int nDescriptors = OpenDescriptors(m_agent.Pid());
    EXPECT_GT(nDescriptors, 0);
    EXPECT_LE(nDescriptors, static_cast<int>(kLimit) - 128) << "no reserve left under the limit";

    EXPECT_EQ("alive\n", RunCommand(801, "echo alive"));
    const DstCreateOptions o = RegisterForFetch(531, m_srcAgent.Root() + "/log/fetched.bin", 631, "fetched.bin");
    DstReport result;
    RunCommonTransfer(o, result);
    EXPECT_EQ(0, result.nRet);
    EXPECT_TRUE(ReadWholeFile(o.strDstPath) == strContent);
    idle.clear();
    setrlimit(RLIMIT_NOFILE, &own);
}

// Peers that each ask for one block and then read nothing, however busily
// they send heartbeats, hold the window budget only until the listener
// closes them for taking nothing: another peer's fetch, which finds the
// budget full at first, then completes.
void HostilePeersTest::PeersReadingNothingGiveTheBudgetBack()
{
    m_config["file_trans_svr_window_budget_mb"] = "64";
    m_config["file_trans_svr_no_read_close_second"] = "2";
    m_config["log_level"] = "DEBUG";  // a line for each close
    const std::string strContent = RandomContent(2 * kMiB, 10);
    const uint16_t nPort = StartSourceOfBigAndLegit(strContent);
    ASSERT_NE(0, nPort);
    // Six blocks of 16 MiB, the most one request may ask for: more than the budget.
    const int kPeers = 6;
    const int32_t kBlock = static_cast<int32_t>(16 * kMiB);
    std::vector<std::unique_ptr<CScriptedFilePeer>> stalled;
    for (int i = 0; i < kPeers; ++i) {
        stalled.emplace_back(new CScriptedFilePeer);
        ASSERT_TRUE(stalled.back()->Connect(nPort));
        ASSERT_TRUE(stalled.back()->SendGet(kBigWork, 10 + i, static_cast<uint64_t>(i % 4) * kBlock, kBlock, 1));
    }
    std::atomic<bool> bFetched(false);
    std::thread heartbeats([&] {
        while (!bFetched) {
            for (int i = 0; i < kPeers; ++i) {
                stalled[i]->SendHeartbeat(kBigWork, 10 + i);  // fails once it is closed
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the pace of a heartbeat
        }
    });
    // Its first block waits for the close of the first peers, and for the
    // MD5s of six large blocks (slow under a sanitizer).
    ExpectLegitFetch(nPort, strContent, 60000);
    bFetched = true;
    heartbeats.join();
    // Each is closed without having read a byte (reading would make it a
    // slow reader); then it finds the close behind what its socket holds.
    const std::string strClosed = "the peer takes nothing of what we send, we close it";
    EXPECT_TRUE(test_support::PollUntil([&] { return m_agent.CountLog(strClosed) >= kPeers; }, kWaitMs))
        << m_agent.CountLog(strClosed) << " closed";
    for (int i = 0; i < kPeers; ++i) {
        EXPECT_TRUE(stalled[i]->WaitClosed(kWaitMs)) << "peer " << i;
    }
    EXPECT_EQ(static_cast<size_t>(kPeers), m_agent.CountLog(strClosed));
}

// A peer queues block requests of a work and reads slowly; another asks for
// the same work last. The work server's delete drops the work's requests on
// every connection before it is answered: the first peer receives what was
// read before the answer, not the rest.
void HostilePeersTest::DeleteStopsServingTheWorkOnEveryConnection()
{
    m_config["log_level"] = "DEBUG";  // a line for each request handed to the read thread
    const std::string strContent = RandomContent(64 * 1024, 11);
    const uint16_t nPort = StartSourceOfBigAndLegit(strContent);
    ASSERT_NE(0, nPort);
    const int kBlocks = 64;
    CScriptedFilePeer slow;
    ASSERT_TRUE(slow.Connect(nPort));
    for (int i = 0; i < kBlocks; ++i) {
        // Pre-gets after the first: a full request would replace the others.
        ASSERT_TRUE(slow.SendGet(kBigWork, 9, static_cast<uint64_t>(i) * kMiB, static_cast<int32_t>(kMiB), 1, i != 0));
    }
    // Every request is on the read thread's hands before the delete: one the
    // agent reads later names a work gone and closes the peer. Sent is not
    // read: the peer's kernel may hold the last ones back for a while.
    const std::string strTaken = "UpdateClientInfo(work id: " + std::to_string(kBigWork) + ", dst work id: 9,";
    ASSERT_TRUE(
        test_support::PollUntil([&] { return m_agent.CountLog(strTaken) == static_cast<size_t>(kBlocks); }, kWaitMs))
        << m_agent.CountLog(strTaken) << " requests taken";
    CScriptedFilePeer other;
    ASSERT_TRUE(other.Connect(nPort));
    ASSERT_TRUE(other.SendGet(kBigWork, 10, 0, 0, 0));  // a keep-alive
    std::string strFetched;
    ASSERT_TRUE(other.FetchFile(kLegitWork, kFetchBlock, kFetchWindow, strFetched));  // behind it on the same way

    ReqWorkFileSrcDelete del;
    SetRouting(del, kBigWork);
    ASSERT_TRUE(m_server->Send(del, kFileAppend));
    WorkReply<RspWorkFileSrcDelete> deleted;
    ASSERT_TRUE(m_server->WaitForReply(kBigWork, kWaitMs, deleted));
    EXPECT_EQ(0, static_cast<int>(deleted.msg.ret));
    EXPECT_TRUE(other.WaitClosed(kWaitMs));

    // A block of the other work comes after every block of the deleted one
    // that was queued before it.
    ASSERT_TRUE(slow.SendGet(kLegitWork, 11, 0, 4096, 1, false, 2));
    int nBlocks = 0;
    for (;;) {
        FileBlockReply reply;
        ASSERT_TRUE(slow.ReadReply(reply, kWaitMs));
        if (reply.nAppend == 2) {
            EXPECT_TRUE(reply.strContent == strContent.substr(0, 4096));
            break;
        }
        EXPECT_EQ(static_cast<uint64_t>(nBlocks) * kMiB, reply.lBeginPos & ~(1ULL << 63));
        ++nBlocks;
    }
    // The peer's send limit (16 MiB) and what the sockets hold: the blocks
    // read before the answer, far from all 64.
    EXPECT_LT(nBlocks, 40);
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

// A source that closes every connection which asks for nothing within 3 s,
// and a destination whose window budget holds one block of 1 MiB, which a
// first work keeps some 16 s on a source sending 64 KiB/s: the second work
// waits for room all that time without a block request of its own, keeps
// its connection with keep-alives, and completes after the first (without
// them it lost its connection every 3 s, and its reconnects used up its
// attempts: 317).
void HostilePeersTest::WorkWaitingForRoomKeepsItsConnection()
{
    const std::string strFirst = RandomContent(1048576, 9);
    const std::string strSecond = RandomContent(65536, 10);
    m_srcAgent.WriteFile("log/first.bin", strFirst, 0644);
    m_srcAgent.WriteFile("log/second.bin", strSecond, 0644);
    m_srcConfig["file_trans_svr_no_req_close_second"] = "3";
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
        HostileRow{"idle_connections_under_a_lowered_limit",
                   &HostilePeersTest::IdleConnectionsUnderALoweredLimitLeaveCommandsAndTransfers},
        HostileRow{"non_readers_give_the_budget_back", &HostilePeersTest::PeersReadingNothingGiveTheBudgetBack},
        HostileRow{"delete_stops_serving", &HostilePeersTest::DeleteStopsServingTheWorkOnEveryConnection},
        HostileRow{"unasked_blocks_forever", &HostilePeersTest::UnaskedBlocksForeverEndTheWork},
        HostileRow{"empty_blocks_forever", &HostilePeersTest::EmptyBlocksForeverEndTheWork},
        HostileRow{"slow_link", &HostilePeersTest::SlowLinkCompletes},
        HostileRow{"work_waiting_for_room", &HostilePeersTest::WorkWaitingForRoomKeepsItsConnection}),
    [](const ::testing::TestParamInfo<HostileRow>& row) { return std::string(row.param.pszName); });

}  // namespace
