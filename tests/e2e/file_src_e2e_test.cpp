// The file source end to end: the scripted work server registers files on the
// real agent, a scripted destination peer connects to the reported port and
// fetches blocks, and the replies, bytes, digests and refusals are checked.
#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "e2e_fixture.h"
#include "lease_holder.h"
#include "md5.h"
#include "poll_until.h"
#include "scripted_file_peer.h"

namespace {

const int kAppend = 4242;
const uint32_t kLoopback = 0x0100007F;  // 127.0.0.1, octets in network order
const uint32_t kFlagDeleteNoReply = 0x40;
const uint32_t kFlagCreate2 = 0x200;
const uint32_t kFlagAsDaemon = 0x8000;

void WriteBytes(const std::string& strPath, const std::string& strContent)
{
    std::ofstream(strPath, std::ios::binary | std::ios::trunc) << strContent;
}

std::string PatternBytes(size_t nSize)
{
    std::string s(nSize, '\0');
    for (size_t i = 0; i < nSize; ++i) {
        s[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
    }
    return s;
}

class FileSrcTest : public AgentE2ETest {
protected:
    void SetUp() override
    {
        AgentE2ETest::SetUp();
        m_config["file_trans_svr_begin_bind_port"] = std::to_string(loopback::UnusedPort());
        ASSERT_EQ(0, mkdir((m_agent.Root() + "/src").c_str(), 0755));
    }

    std::string MakeFile(const std::string& strName, const std::string& strContent, mode_t mode = 0644)
    {
        m_agent.WriteFile("src/" + strName, strContent, mode);
        return m_agent.Root() + "/src/" + strName;
    }

    bool Register(uint32_t nWorkId, const std::string& strPath, uint32_t nFlag = 0, uint32_t nDstIp = 0)
    {
        ReqWorkFileSrcCreate req;
        req.workId = static_cast<int>(nWorkId);
        req.srcFile.ReSet(strPath.data(), strPath.size());
        req.dstIp = static_cast<int>(nDstIp);
        req.flag = static_cast<int>(nFlag);
        req.routeSrcServerIp = 0x0300007F;
        req.routeSrcServerId = 77;
        return m_server->Send(req, kAppend);
    }

    bool RegisterEncrypted(uint32_t nWorkId, const std::string& strPath, const std::string& strMd5, uint32_t nFlag = 0)
    {
        ReqWorkFileSrcCreateEncData inner;
        inner.srcFile.ReSet(strPath.data(), strPath.size());
        inner.fileMd5.ReSet(strMd5.data(), strMd5.size());
        inner.dstIp = 0;
        inner.flag = static_cast<int>(nFlag);
        const std::string strEnc = AesEncryptForTest(m_strKey, EncodeInner(inner));
        ReqWorkFileSrcCreateEnc req;
        req.encData.ReSet(strEnc.data(), strEnc.size());
        req.keySn = 1;
        req.routeDstAgentId = 0x0100000A;
        req.routeSrcServerIp = 0x0300007F;
        req.routeSrcServerId = 77;
        req.workId = static_cast<int>(nWorkId);
        return m_server->Send(req, kAppend);
    }

    bool Delete(uint32_t nWorkId)
    {
        ReqWorkFileSrcDelete req;
        req.workId = static_cast<int>(nWorkId);
        req.routeSrcServerIp = 0x0300007F;
        req.routeSrcServerId = 77;
        return m_server->Send(req, kAppend);
    }

    // The first reply of this type for the work, within the deadline.
    template <class T>
    bool WaitReply(uint32_t nWorkId, T& out, int nTimeoutMs = kWaitMs)
    {
        WorkReply<T> reply;
        if (!m_server->WaitForReply(nWorkId, nTimeoutMs, reply)) {
            return false;
        }
        EXPECT_EQ(kAppend, reply.packet.nAppend);
        out = reply.msg;
        return true;
    }

    // Registers and returns the create reply's ret; the port on success.
    int RegisterAndWait(uint32_t nWorkId, const std::string& strPath, uint32_t nFlag = 0, uint32_t nDstIp = 0,
                        uint16_t* pPort = nullptr)
    {
        EXPECT_TRUE(Register(nWorkId, strPath, nFlag, nDstIp));
        RspWorkFileSrcCreate rsp;
        if (!WaitReply(nWorkId, rsp)) {
            ADD_FAILURE() << "no create reply for work " << nWorkId;
            return -1;
        }
        EXPECT_EQ(0x0300007F, static_cast<int>(rsp.routeDstServerIp));
        EXPECT_EQ(77, static_cast<int>(rsp.routeDstServerId));
        if (static_cast<int>(rsp.ret) == 0) {
            EXPECT_EQ(kLoopback, static_cast<uint32_t>(static_cast<int>(rsp.srcServerIp)));
            if (pPort != nullptr) {
                *pPort = static_cast<uint16_t>(static_cast<int>(rsp.srcServerPort));
            }
        }
        return rsp.ret;
    }

    void StartWithKey()
    {
        StartConnected();
        ASSERT_TRUE(m_server->WaitForKeyConfirmed(1, kWaitMs)) << "no key confirmed";
        m_strKey = m_server->IssuedKey(1);
    }

    std::string m_strKey;
};

TEST_F(FileSrcTest, BlocksCarryBytesDigestsPositionsAndModeBits)
{
    StartConnected();
    struct Case {
        const char* pszName;
        size_t nFileSize;
        uint64_t lPos;
        int32_t nGetSize;
        int32_t nGetNum;
        std::vector<uint64_t> vecBlockPos;  // expected replies, in order
    };
    const std::vector<Case> cases = {
        {"ten bytes from 0", 10, 0, 4, 5, {0, 4, 8}},
        {"eight bytes ends at the third read", 8, 0, 4, 5, {0, 4}},
        {"from the middle", 8, 4, 4, 5, {4}},
        {"window smaller than the file", 10, 0, 4, 2, {0, 4}},
    };
    uint32_t nWorkId = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        const std::string strContent = PatternBytes(c.nFileSize);
        const std::string strPath = MakeFile(std::to_string(nWorkId), strContent, 0640);
        uint16_t nPort = 0;
        ASSERT_EQ(0, RegisterAndWait(nWorkId, strPath, 0, 0, &nPort));
        CScriptedFilePeer peer;
        ASSERT_TRUE(peer.Connect(nPort));
        ASSERT_TRUE(peer.SendGet(nWorkId, 9000 + nWorkId, c.lPos, c.nGetSize, c.nGetNum, false, 55));
        for (uint64_t lPos : c.vecBlockPos) {
            FileBlockReply reply;
            ASSERT_TRUE(peer.ReadReply(reply, kWaitMs));
            EXPECT_EQ(0, reply.nRet);
            EXPECT_EQ(55, reply.nAppend);
            EXPECT_EQ(nWorkId, reply.nSrcWorkId);
            EXPECT_EQ(9000 + nWorkId, reply.nDstWorkId);
            EXPECT_EQ(lPos, reply.lBeginPos);
            EXPECT_EQ(c.nFileSize, reply.lTotalSize);
            EXPECT_EQ(strContent.substr(lPos, c.nGetSize), reply.strContent);
            EXPECT_EQ(tovr_lib::md5(reply.strContent), reply.strMd5);
            EXPECT_EQ(c.lPos == 0 ? 0640u : 0u, reply.nAccessBit);
        }
        // Nothing more for that request: the next reply answers the next one.
        ASSERT_TRUE(peer.SendGet(nWorkId, 1, 0, 1, 1, false, 56));
        FileBlockReply next;
        ASSERT_TRUE(peer.ReadReply(next, kWaitMs));
        EXPECT_EQ(56, next.nAppend);
        ++nWorkId;
    }
}

TEST_F(FileSrcTest, EndOfFileAnswersAndPreGetSilence)
{
    StartConnected();
    const std::string strEmpty = MakeFile("empty", "", 0600);
    const std::string strTen = MakeFile("ten", PatternBytes(10));
    uint16_t nPort = 0;
    ASSERT_EQ(0, RegisterAndWait(1, strEmpty, 0, 0, &nPort));
    ASSERT_EQ(0, RegisterAndWait(2, strTen));
    CScriptedFilePeer peer;
    ASSERT_TRUE(peer.Connect(nPort));

    struct Case {
        const char* pszName;
        uint32_t nWorkId;
        uint64_t lPos;
        bool bPreGet;
        int nRet;  // -1: no reply at all
        uint32_t nAccess;
    };
    const std::vector<Case> cases = {
        {"empty file", 1, 0, false, 0, 0600},           {"at the end", 2, 10, false, 0, 0},
        {"pre-get at the end", 2, 10, true, 0, 0},      {"beyond the end", 2, 11, false, 316, 0},
        {"pre-get beyond the end", 2, 11, true, -1, 0}, {"keep-alive", 2, 0, false, -1, 0},
    };
    int nAppend = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        const bool bKeepAlive = std::string(c.pszName) == "keep-alive";
        ASSERT_TRUE(peer.SendGet(c.nWorkId, 7, c.lPos, bKeepAlive ? 0 : 4, 3, c.bPreGet, ++nAppend));
        // A marker request follows: when the case has no reply, the marker's
        // reply is the next thing that arrives. It asks for the other work: a
        // full request of the same work would replace the case's request if
        // it came before the case was served (a re-get), and answer alone.
        const uint32_t nMarkerWorkId = c.nWorkId == 1 ? 2 : 1;
        ASSERT_TRUE(peer.SendGet(nMarkerWorkId, 7, 0, 1, 1, false, 999));
        FileBlockReply reply;
        ASSERT_TRUE(peer.ReadReply(reply, kWaitMs));
        if (c.nRet < 0) {
            EXPECT_EQ(999, reply.nAppend);
            continue;
        }
        EXPECT_EQ(nAppend, reply.nAppend);
        EXPECT_EQ(c.nRet, reply.nRet);
        EXPECT_EQ("", reply.strContent);
        EXPECT_EQ(0u, reply.lBeginPos);
        EXPECT_EQ(0u, reply.lTotalSize);
        EXPECT_EQ(c.nAccess, reply.nAccessBit);
        FileBlockReply marker;
        ASSERT_TRUE(peer.ReadReply(marker, kWaitMs));
        EXPECT_EQ(999, marker.nAppend);
    }
}

TEST_F(FileSrcTest, ExtendedReplyListsEveryAddressWithTimeAndSize)
{
    m_config["file_trans_svr_bind_eth"] = "lo | 127.0.0.2 | no_such_eth0";
    StartConnected();
    const std::string strPath = MakeFile("big", PatternBytes(5000));
    struct stat st;
    ASSERT_EQ(0, stat(strPath.c_str(), &st));
    ASSERT_TRUE(Register(5, strPath, kFlagCreate2));
    RspWorkFileSrcCreate2 rsp;
    ASSERT_TRUE(WaitReply(5, rsp));
    EXPECT_EQ(0, static_cast<int>(rsp.ret));
    std::vector<uint32_t> vecIp;
    rsp.srcServerIp.SetCurrToFirst();
    for (AsnInt* p = rsp.srcServerIp.Curr(); p != nullptr; p = rsp.srcServerIp.GoNext()) {
        vecIp.push_back(static_cast<uint32_t>(static_cast<int>(*p)));
    }
    EXPECT_EQ((std::vector<uint32_t>{kLoopback, 0x0200007F}), vecIp);
    EXPECT_NE(0, static_cast<int>(rsp.srcServerPort));
    EXPECT_EQ(static_cast<int>(st.st_mtime), static_cast<int>(rsp.modifyTime));
    EXPECT_EQ(0, static_cast<int>(rsp.totalSizeHigh));
    EXPECT_EQ(5000, static_cast<int>(rsp.totalSizeLow));

    // A failure with 0x200 is answered in the same shape.
    ASSERT_TRUE(Register(6, m_agent.Root() + "/src/missing", kFlagCreate2));
    RspWorkFileSrcCreate2 failed;
    ASSERT_TRUE(WaitReply(6, failed));
    EXPECT_EQ(329, static_cast<int>(failed.ret));
    EXPECT_EQ(0, failed.srcServerIp.count);
}

TEST_F(FileSrcTest, RegistrationRefusals)
{
    m_config["file_trans_svr_max_concurrent"] = "3";
    StartConnected();
    ASSERT_EQ(0, chmod(m_agent.Root().c_str(), 0755));  // daemon may pass through to src
    const std::string strOk = MakeFile("ok", "data");
    const std::string strPrivate = MakeFile("private", "secret", 0600);
    const std::string strLink = m_agent.Root() + "/src/link";
    ASSERT_EQ(0, symlink(strOk.c_str(), strLink.c_str()));
    const std::string strFifo = m_agent.Root() + "/src/fifo";
    ASSERT_EQ(0, mkfifo(strFifo.c_str(), 0644));
    struct Case {
        const char* pszName;
        uint32_t nWorkId;
        std::string strPath;
        uint32_t nFlag;
        int nRet;
    };
    const std::vector<Case> cases = {
        {"missing file", 10, m_agent.Root() + "/src/missing", 0, 329},
        {"a FIFO", 11, strFifo, 0, 314},
        {"a directory", 12, m_agent.Root() + "/src", 0, 314},
        {"daemon may read", 13, strOk, kFlagAsDaemon, 0},
        {"daemon may not read", 14, strPrivate, kFlagAsDaemon, 338},
        {"daemon check skipped with the transit cache", 15, strPrivate, kFlagAsDaemon | 0x400, 0},
        {"third work", 16, strLink, 0, 0},
        {"limit reached", 17, strOk, 0, 302},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        EXPECT_EQ(c.nRet, RegisterAndWait(c.nWorkId, c.strPath, c.nFlag));
    }
    // A repeated work id gets no second answer at all.
    const size_t nBefore = m_server->CountPackets(Quv::rspWorkFileSrcCreateCid);
    ASSERT_TRUE(Register(10, strOk));
    ASSERT_TRUE(Delete(999));  // answered, so the repeat had its chance
    RspWorkFileSrcDelete del;
    ASSERT_TRUE(WaitReply(999, del));
    EXPECT_EQ(nBefore, m_server->CountPackets(Quv::rspWorkFileSrcCreateCid));
}

// Flag 0x8000 registers only what daemon itself could read: every folder of
// the path (a link's target's included) searchable by daemon, and the file
// readable by daemon as the kernel judges it, not by its bits alone.
TEST_F(FileSrcTest, AsDaemonRegistersOnlyWhatDaemonCouldRead)
{
    struct passwd* pw = getpwnam("daemon");
    if (geteuid() != 0 || pw == nullptr) {
        GTEST_SKIP() << "needs root and a user daemon";
    }
    StartConnected();
    const std::string strRoot = m_agent.Root();
    ASSERT_EQ(0, chmod(strRoot.c_str(), 0755));
    const auto makeDir = [](const std::string& strPath, mode_t mode, uid_t nUid) {
        EXPECT_EQ(0, mkdir(strPath.c_str(), mode));
        EXPECT_EQ(0, chown(strPath.c_str(), nUid, 0));
        EXPECT_EQ(0, chmod(strPath.c_str(), mode));
    };
    makeDir(strRoot + "/rootonly", 0700, 0);
    makeDir(strRoot + "/searchonly", 0711, 0);
    makeDir(strRoot + "/pub", 0755, pw->pw_uid);  // daemon's own folder
    const std::string strHidden = strRoot + "/rootonly/f";
    const std::string strSearchable = strRoot + "/searchonly/f";
    WriteBytes(strHidden, "root's secret");
    WriteBytes(strSearchable, "readable");
    ASSERT_EQ(0, chmod(strHidden.c_str(), 0644));
    ASSERT_EQ(0, chmod(strSearchable.c_str(), 0644));
    const std::string strOk = MakeFile("ok", "data");
    const std::string strOwnUnreadable = MakeFile("own", "daemon's", 0044);
    ASSERT_EQ(0, chown(strOwnUnreadable.c_str(), pw->pw_uid, pw->pw_gid));
    const auto plantLink = [&](const std::string& strName, const std::string& strTarget) {
        const std::string strLink = strRoot + "/pub/" + strName;
        EXPECT_EQ(0, symlink(strTarget.c_str(), strLink.c_str()));
        EXPECT_EQ(0, lchown(strLink.c_str(), pw->pw_uid, pw->pw_gid));
        return strLink;
    };
    struct Case {
        const char* pszName;
        std::string strPath;
        uint32_t nFlag;
        int nRet;
    };
    const std::vector<Case> cases = {
        {"root's 0644 file in root's 0700 folder", strHidden, kFlagAsDaemon, 338},
        {"the same through a link daemon planted", plantLink("via", strHidden), kFlagAsDaemon, 338},
        {"daemon's own file without the owner's read bit", strOwnUnreadable, kFlagAsDaemon, 338},
        {"a file daemon may read", strOk, kFlagAsDaemon, 0},
        {"a link to a file daemon may read", plantLink("to-ok", strOk), kFlagAsDaemon, 0},
        {"in a folder daemon may search but not list", strSearchable, kFlagAsDaemon, 0},
        {"no check with the transit cache", strHidden, kFlagAsDaemon | 0x400, 0},
        {"no check without the flag", strHidden, 0, 0},
    };
    uint32_t nWorkId = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        EXPECT_EQ(c.nRet, RegisterAndWait(nWorkId++, c.strPath, c.nFlag));
    }
    EXPECT_EQ(3u, m_agent.CountLog("CFileTransSvrManager::CreateTransSvr(denied to open src file, work id: "));
}

TEST_F(FileSrcTest, NoBindablePortIs313)
{
    m_config["file_trans_svr_begin_bind_port"] = "1024";
    StartConnected();
    EXPECT_EQ(313, RegisterAndWait(1, MakeFile("f", "x")));
}

TEST_F(FileSrcTest, DeleteClosesTheConnectionAndAnswersUnlessAskedNot)
{
    StartConnected();
    const std::string strPath = MakeFile("f", PatternBytes(100));
    uint16_t nPort = 0;
    ASSERT_EQ(0, RegisterAndWait(1, strPath, 0, 0, &nPort));
    ASSERT_EQ(0, RegisterAndWait(2, strPath, kFlagDeleteNoReply));
    CScriptedFilePeer peer;
    ASSERT_TRUE(peer.Connect(nPort));
    std::string strContent;
    ASSERT_TRUE(peer.FetchFile(1, 64, 1, strContent));

    ASSERT_TRUE(Delete(1));
    RspWorkFileSrcDelete rsp;
    ASSERT_TRUE(WaitReply(1, rsp));
    EXPECT_EQ(0, static_cast<int>(rsp.ret));
    EXPECT_TRUE(peer.WaitClosed(kWaitMs));

    ASSERT_TRUE(Delete(2));
    ASSERT_TRUE(m_agent.WaitForLog("CFileTransSvrManager::Delete(work id: 2)", kWaitMs));
    ASSERT_TRUE(Delete(3));
    ASSERT_TRUE(WaitReply(3, rsp));
    EXPECT_EQ(300, static_cast<int>(rsp.ret));
    RspWorkFileSrcDelete none;
    EXPECT_FALSE(WaitReply(2, none, 0));
}

TEST_F(FileSrcTest, PeersThatMayNotFetchAreRefused)
{
    StartConnected();
    const std::string strPath = MakeFile("f", PatternBytes(100));
    uint16_t nPort = 0;
    ASSERT_EQ(0, RegisterAndWait(1, strPath, 0, 0x0200007F /* 127.0.0.2 */, &nPort));
    ASSERT_EQ(0, RegisterAndWait(2, strPath));

    struct Case {
        const char* pszName;
        std::string strLocalIp;
        std::string strRequest;
        const char* pszLog;
    };
    CScriptedFilePeer builder;
    auto get = [](uint32_t nWorkId, int32_t nSize, int32_t nNum) {
        ReqWorkFileAgentGet req;
        req.srcWorkId = static_cast<int>(nWorkId);
        req.getSize = nSize;
        req.getNum = nNum;
        return CScriptedWorkServer::EncodePacket(req, 1);
    };
    const std::vector<Case> cases = {
        {"unknown work id", "127.0.0.1", get(77, 10, 1), "can not find src work id, work id: 77"},
        {"not the registered destination", "127.0.0.1", get(1, 10, 1), "peer ip: 127.0.0.1, dst ip: 127.0.0.2"},
        {"not a QuvPacket", "127.0.0.1", std::string("\x30\x03\x02\x01\x01", 5),
         "parse from buffer is error, we close connect"},
        {"announces more than a block request may hold", "127.0.0.1", std::string("\x30\x84\x01\x00\x00\x00", 6), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        CScriptedFilePeer peer;
        ASSERT_TRUE(peer.Connect(nPort, c.strLocalIp));
        ASSERT_TRUE(peer.SendRaw(c.strRequest));
        EXPECT_TRUE(peer.WaitClosed(kWaitMs));
        if (*c.pszLog != '\0') {
            EXPECT_TRUE(m_agent.WaitForLog(c.pszLog, kWaitMs));
        }
    }
    // The registered destination fetches its work.
    CScriptedFilePeer peer;
    ASSERT_TRUE(peer.Connect(nPort, "127.0.0.2"));
    std::string strContent;
    EXPECT_TRUE(peer.FetchFile(1, 30, 2, strContent));
    EXPECT_EQ(PatternBytes(100), strContent);
}

TEST_F(FileSrcTest, OversizedRequestsAreAnswered334)
{
    StartConnected();
    uint16_t nPort = 0;
    ASSERT_EQ(0, RegisterAndWait(1, MakeFile("f", PatternBytes(100)), 0, 0, &nPort));
    CScriptedFilePeer peer;
    ASSERT_TRUE(peer.Connect(nPort));
    struct Case {
        int32_t nGetSize;
        int32_t nGetNum;
        int nRet;
    };
    const std::vector<Case> cases = {
        {16 * 1048576 + 1, 1, 334},
        {-1, 1, 334},
        {10, 65, 334},
        {16 * 1048576, 64, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.nGetSize) + " x " + std::to_string(c.nGetNum));
        ASSERT_TRUE(peer.SendGet(1, 2, 0, c.nGetSize, c.nGetNum));
        FileBlockReply reply;
        // The largest block allowed takes its buffer first: slow under sanitizers.
        ASSERT_TRUE(peer.ReadReply(reply, 30000));
        EXPECT_EQ(c.nRet, reply.nRet);
    }
}

TEST_F(FileSrcTest, SourceChangedAfterRegistrationFails314)
{
    StartConnected();
    const std::string strOriginal = PatternBytes(4096);
    struct Case {
        const char* pszName;
        std::function<void(const std::string&)> change;
    };
    const std::vector<Case> cases = {
        {"replaced by another file",
         [](const std::string& p) {
             const std::string strTmp = p + ".new";
             WriteBytes(strTmp, std::string(4096, 'n'));
             rename(strTmp.c_str(), p.c_str());
         }},
        {"truncated", [](const std::string& p) { EXPECT_EQ(0, truncate(p.c_str(), 100)); }},
        {"swapped for a link",
         [](const std::string& p) {
             unlink(p.c_str());
             EXPECT_EQ(0, symlink("/etc/hostname", p.c_str()));
         }},
    };
    uint32_t nWorkId = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        const std::string strPath = MakeFile("f" + std::to_string(nWorkId), strOriginal);
        uint16_t nPort = 0;
        ASSERT_EQ(0, RegisterAndWait(nWorkId, strPath, 0, 0, &nPort));
        CScriptedFilePeer peer;
        ASSERT_TRUE(peer.Connect(nPort));
        ASSERT_TRUE(peer.SendGet(nWorkId, 2, 0, 1024, 1));
        FileBlockReply first;
        ASSERT_TRUE(peer.ReadReply(first, kWaitMs));
        EXPECT_EQ(strOriginal.substr(0, 1024), first.strContent);
        c.change(strPath);
        ASSERT_TRUE(peer.SendGet(nWorkId, 2, 1024, 1024, 1));
        FileBlockReply second;
        ASSERT_TRUE(peer.ReadReply(second, kWaitMs));
        EXPECT_EQ(314, second.nRet);
        EXPECT_EQ("", second.strContent);
        ++nWorkId;
    }
}

// A source file swapped for a FIFO after its registration (which refuses a
// FIFO) fails a request at once (314), instead of holding a read thread in
// an open that waits for a writer: with a request for it on each read
// thread, a new peer still fetches another work, that work's delete is
// answered, and the agent ends on SIGINT.
TEST_F(FileSrcTest, ASourceSwappedForAFifoFails314AndHoldsNothingUp)
{
    m_config["file_trans_svr_max_file_read_thread"] = "2";
    StartConnected();
    const std::string strSwapped = MakeFile("a", "a file when registered");
    const std::string strContent = PatternBytes(100000);
    uint16_t nPort = 0;
    ASSERT_EQ(0, RegisterAndWait(1, strSwapped, 0, 0, &nPort));
    ASSERT_EQ(0, RegisterAndWait(2, MakeFile("b", strContent)));
    const std::string strFifo = m_agent.Root() + "/src/a.fifo";
    ASSERT_EQ(0, mkfifo(strFifo.c_str(), 0644));
    ASSERT_EQ(0, rename(strFifo.c_str(), strSwapped.c_str()));

    CScriptedFilePeer askers[2];  // one on each read thread
    for (CScriptedFilePeer& asker : askers) {
        ASSERT_TRUE(asker.Connect(nPort));
        ASSERT_TRUE(asker.SendGet(1, 11, 0, 4096, 1));
        FileBlockReply reply;
        ASSERT_TRUE(asker.ReadReply(reply, kWaitMs)) << "the read thread waits in the open";
        EXPECT_EQ(314, reply.nRet);
        EXPECT_EQ("", reply.strContent);
    }
    CScriptedFilePeer fetcher;
    ASSERT_TRUE(fetcher.Connect(nPort));
    std::string strFetched;
    ASSERT_TRUE(fetcher.FetchFile(2, 65536, 4, strFetched));
    EXPECT_TRUE(strFetched == strContent);
    ASSERT_TRUE(Delete(2));
    RspWorkFileSrcDelete rsp;
    ASSERT_TRUE(WaitReply(2, rsp));
    EXPECT_EQ(0, static_cast<int>(rsp.ret));
    EXPECT_EQ(0, m_agent.StopGracefully(kWaitMs));
}

// A file under another process's write lease (a file server's on the same
// host) that the holder gives up when asked is checked for daemon, digested
// and served as any other: the open that meets the lease asks for it, and
// the one after finds it given up.
TEST_F(FileSrcTest, ALeaseTheHolderGivesUpWhenAskedIsNoRefusal)
{
    StartWithKey();
    ASSERT_EQ(0, chmod(m_agent.Root().c_str(), 0755));  // daemon may pass through to src
    const std::string strContent = PatternBytes(10000);
    const std::string strPath = MakeFile("leased", strContent);
    {
        CLeaseHolder holder(strPath);
        ASSERT_TRUE(holder.Held());
        EXPECT_EQ(0, RegisterAndWait(1, strPath, kFlagAsDaemon));
        EXPECT_EQ(0, holder.WaitEnd()) << "daemon's check did not open the file";
    }
    {
        CLeaseHolder holder(strPath);
        ASSERT_TRUE(holder.Held());
        ASSERT_TRUE(RegisterEncrypted(2, strPath, tovr_lib::md5(strContent)));
        RspWorkFileSrcCreate rsp;
        ASSERT_TRUE(WaitReply(2, rsp));
        EXPECT_EQ(0, static_cast<int>(rsp.ret));
        EXPECT_EQ(0, holder.WaitEnd()) << "the digest did not open the file";
    }
    uint16_t nPort = 0;
    ASSERT_EQ(0, RegisterAndWait(3, strPath, 0, 0, &nPort));
    CLeaseHolder holder(strPath);
    ASSERT_TRUE(holder.Held());
    CScriptedFilePeer peer;
    ASSERT_TRUE(peer.Connect(nPort));
    std::string strFetched;
    EXPECT_TRUE(peer.FetchFile(3, 4096, 4, strFetched));
    EXPECT_TRUE(strFetched == strContent);
    EXPECT_EQ(0, holder.WaitEnd()) << "the holder saw no break of its lease";
}

// A holder that never gives its lease up holds no thread the agent shares:
// with a request of its file waiting on each read thread, another work's
// blocks come; with its file's digest waiting, another registration is
// answered, and so is the delete of the waiting one (its registration 314
// first), and the registration after; a daemon check of the file is
// answered too; and a stop while requests and a digest wait ends the agent
// with status 0. Each well before the kernel would break the lease for a
// reader that waited for it (each lease is taken just before its part).
TEST_F(FileSrcTest, ALeaseTheHolderNeverGivesUpHoldsNoSharedThreadNorTheStop)
{
    m_config["file_trans_svr_max_file_read_thread"] = "2";
    StartWithKey();
    ASSERT_EQ(0, chmod(m_agent.Root().c_str(), 0755));  // daemon may pass through to src
    const int nWithinMs = WithinALeaseBreakMs();
    const std::string strLeased = MakeFile("leased", PatternBytes(10000));
    const std::string strContent = PatternBytes(100000);
    uint16_t nPort = 0;
    ASSERT_EQ(0, RegisterAndWait(1, strLeased, 0, 0, &nPort));
    ASSERT_EQ(0, RegisterAndWait(2, MakeFile("other", strContent)));
    CLeaseHolder holder(strLeased, LeaseRelease::NEVER);
    ASSERT_TRUE(holder.Held());

    CScriptedFilePeer askers[2];  // one on each read thread
    for (CScriptedFilePeer& asker : askers) {
        ASSERT_TRUE(asker.Connect(nPort));
        ASSERT_TRUE(asker.SendGet(1, 11, 0, 4096, 1));
    }
    const std::string strRequestWaits = "src file is under a lease of another process, the request waits";
    ASSERT_TRUE(test_support::PollUntil([&] { return m_agent.CountLog(strRequestWaits) == 2; }, kWaitMs));
    EXPECT_TRUE(holder.WaitBreakAsked(kWaitMs)) << "the holder was not asked to give its lease up";
    CScriptedFilePeer fetcher;
    ASSERT_TRUE(fetcher.Connect(nPort));
    std::string strFetched;
    ASSERT_TRUE(fetcher.FetchFile(2, 65536, 4, strFetched, nullptr, nWithinMs)) << "a read thread waits for the lease";
    EXPECT_TRUE(strFetched == strContent);

    const std::string strDigested = MakeFile("digested", strContent);
    CLeaseHolder digestHolder(strDigested, LeaseRelease::NEVER);
    ASSERT_TRUE(digestHolder.Held());
    ASSERT_TRUE(RegisterEncrypted(3, strDigested, tovr_lib::md5(strContent)));
    ASSERT_TRUE(m_agent.WaitForLog("its md5 waits until it is given up, work id: 3", kWaitMs));
    const std::string strOther = PatternBytes(3000);
    ASSERT_TRUE(RegisterEncrypted(4, MakeFile("four", strOther), tovr_lib::md5(strOther)));
    RspWorkFileSrcCreate create;
    ASSERT_TRUE(WaitReply(4, create, nWithinMs)) << "the digest thread waits for the lease";
    EXPECT_EQ(0, static_cast<int>(create.ret));
    ASSERT_TRUE(Delete(3));
    WorkReply<RspWorkFileSrcDelete> del;
    ASSERT_TRUE(m_server->WaitForReply(3, nWithinMs, del));
    EXPECT_EQ(0, static_cast<int>(del.msg.ret));
    WorkReply<RspWorkFileSrcCreate> given;
    ASSERT_TRUE(m_server->WaitForReply(3, 0, given));
    EXPECT_EQ(314, static_cast<int>(given.msg.ret));
    EXPECT_LT(given.nIndex, del.nIndex) << "the registration is answered before its delete";
    ASSERT_TRUE(RegisterEncrypted(5, MakeFile("five", strOther), tovr_lib::md5(strOther)));
    ASSERT_TRUE(WaitReply(5, create, nWithinMs)) << "the digest given up waits for the lease";
    EXPECT_EQ(0, static_cast<int>(create.ret));
    ASSERT_TRUE(Register(6, strDigested, kFlagAsDaemon));
    ASSERT_TRUE(WaitReply(6, create, nWithinMs)) << "daemon's check waits for the lease";
    EXPECT_EQ(0, static_cast<int>(create.ret));

    ASSERT_TRUE(RegisterEncrypted(7, strDigested, tovr_lib::md5(strContent)));
    ASSERT_TRUE(m_agent.WaitForLog("its md5 waits until it is given up, work id: 7", kWaitMs));
    EXPECT_EQ(0, m_agent.StopGracefully(kWaitMs));
    EXPECT_EQ(0u, m_agent.CountLog("threads reading files are still in a system call"));
}

TEST_F(FileSrcTest, EncryptedRegistrationChecksTheWholeFileMd5)
{
    StartWithKey();
    const std::string strContent = PatternBytes(300000);
    const std::string strPath = MakeFile("f", strContent);
    const std::string strMd5 = tovr_lib::md5(strContent);
    std::string strUpper = strMd5;
    for (char& c : strUpper) {
        c = static_cast<char>(toupper(c));
    }
    struct Case {
        const char* pszName;
        uint32_t nWorkId;
        std::string strMd5;
        int nRet;
    };
    const std::vector<Case> cases = {
        {"right digest", 1, strMd5, 0},
        {"right digest again, from the cache", 2, strMd5, 0},
        {"wrong digest", 3, tovr_lib::md5("other"), 335},
        {"upper-case digest", 4, strUpper, 335},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        ASSERT_TRUE(RegisterEncrypted(c.nWorkId, strPath, c.strMd5));
        RspWorkFileSrcCreate rsp;
        ASSERT_TRUE(WaitReply(c.nWorkId, rsp));
        EXPECT_EQ(c.nRet, static_cast<int>(rsp.ret));
    }
    EXPECT_TRUE(m_agent.WaitForLog("ReqFileSrcCreateEnc(file md5: " + strMd5 + ")", kWaitMs));

    // Rewritten in place with the same size: hashed again, and now refused.
    std::string strChanged = strContent;
    strChanged[0] ^= 1;
    MakeFile("f", strChanged);
    ASSERT_TRUE(RegisterEncrypted(5, strPath, strMd5));
    RspWorkFileSrcCreate rsp;
    ASSERT_TRUE(WaitReply(5, rsp));
    EXPECT_EQ(335, static_cast<int>(rsp.ret));
}

TEST_F(FileSrcTest, LargerThanTheCheckBoundIsNotHashed)
{
    m_config["file_trans_svr_check_md5_max_size"] = "1000";
    StartWithKey();
    const std::string strPath = MakeFile("f", PatternBytes(2000));
    ASSERT_TRUE(RegisterEncrypted(1, strPath, tovr_lib::md5("not this file")));
    RspWorkFileSrcCreate rsp;
    ASSERT_TRUE(WaitReply(1, rsp));
    EXPECT_EQ(0, static_cast<int>(rsp.ret));
}

// Without a bound in the configuration every encrypted registration is
// checked, however large its file. A refusal is the agent core's, and is
// logged as the core's in the form of its reply, though the digest is
// computed elsewhere.
TEST_F(FileSrcTest, WithoutACheckBoundEveryFileIsHashed)
{
    ASSERT_EQ(0u, m_config.count("file_trans_svr_check_md5_max_size"));
    StartWithKey();
    const off_t kPastTheOldBound = 100 * 1048576 + 1;
    const int kHashWaitMs = 60000;  // 100 MiB under a sanitizer
    const std::string strWrong = tovr_lib::md5("not this file");
    {
        const std::string strPath = MakeFile("big1", "");
        ASSERT_EQ(0, truncate(strPath.c_str(), kPastTheOldBound));
        ASSERT_TRUE(RegisterEncrypted(1, strPath, strWrong));
        RspWorkFileSrcCreate rsp;
        ASSERT_TRUE(WaitReply(1, rsp, kHashWaitMs));
        EXPECT_EQ(335, static_cast<int>(rsp.ret));
        EXPECT_TRUE(m_agent.WaitForLog(
            "CProcessCommon::SendFileSrcToServerCreateFailed(ret: 335, work id: 1, append: 4242)", kWaitMs));
    }
    {
        const std::string strPath = MakeFile("big2", "");
        ASSERT_EQ(0, truncate(strPath.c_str(), kPastTheOldBound));
        ASSERT_TRUE(RegisterEncrypted(2, strPath, strWrong, kFlagCreate2));
        RspWorkFileSrcCreate2 rsp;
        ASSERT_TRUE(WaitReply(2, rsp, kHashWaitMs));
        EXPECT_EQ(335, static_cast<int>(rsp.ret));
        EXPECT_TRUE(m_agent.WaitForLog(
            "CProcessCommon::SendFileSrcToServerCreate2Failed(ret: 335, work id: 2, append: 4242)", kWaitMs));
    }
    EXPECT_EQ(0u, m_agent.CountLog("CFileTransSvrManager::SendFileSrcToServerCreate"));
}

// Whether the process holds the file open: the whole-file digest of a
// registration holds it while it runs.
bool HoldsOpen(pid_t pid, const std::string& strPath)
{
    const std::string strFds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* pDir = opendir(strFds.c_str());
    if (pDir == nullptr) {
        return false;
    }
    bool bHeld = false;
    while (const struct dirent* pEntry = readdir(pDir)) {
        char szTarget[4096];
        const std::string strFd = strFds + "/" + pEntry->d_name;
        const ssize_t n = readlink(strFd.c_str(), szTarget, sizeof(szTarget));
        bHeld = bHeld || (n > 0 && std::string(szTarget, static_cast<size_t>(n)) == strPath);
    }
    closedir(pDir);
    return bHeld;
}

// An encrypted registration of a file whose whole-file digest takes many
// seconds (64 GiB, sparse; the configuration sets no bound), once the agent
// is reading it.
class FileSrcLongDigestTest : public FileSrcTest {
protected:
    void SetUp() override
    {
        FileSrcTest::SetUp();
        ASSERT_EQ(0u, m_config.count("file_trans_svr_check_md5_max_size"));
        ASSERT_NO_FATAL_FAILURE(StartWithKey());
        m_strBig = MakeFile("big", "");
        ASSERT_EQ(0, truncate(m_strBig.c_str(), 64LL << 30));
        ASSERT_TRUE(RegisterEncrypted(1, m_strBig, tovr_lib::md5("not this file")));
        ASSERT_TRUE(test_support::PollUntil([&] { return HoldsOpen(m_agent.Pid(), m_strBig); }, kWaitMs))
            << "the digest did not begin";
    }

    std::string m_strBig;
};

// The stop ends the digest within one read, and the agent its orderly stop
// with status 0: no thread is left in a system call.
TEST_F(FileSrcLongDigestTest, AStopEndsTheDigestAndTheAgentEndsWithStatus0)
{
    EXPECT_EQ(0, m_agent.StopGracefully(kWaitMs));
    EXPECT_EQ(0u, m_agent.CountLog("threads reading files are still in a system call"));
}

// A delete is answered at once, after the registration's one answer (314);
// the digest is given up and nothing of the work is served.
TEST_F(FileSrcLongDigestTest, ADeleteIsAnsweredAtOnceAndTheDigestGivenUp)
{
    ASSERT_TRUE(Delete(1));
    WorkReply<RspWorkFileSrcDelete> del;
    ASSERT_TRUE(m_server->WaitForReply(1, kWaitMs, del)) << "the delete waited for the digest";
    EXPECT_EQ(0, static_cast<int>(del.msg.ret));
    WorkReply<RspWorkFileSrcCreate> create;
    ASSERT_TRUE(m_server->WaitForReply(1, kWaitMs, create));
    EXPECT_EQ(314, static_cast<int>(create.msg.ret));
    EXPECT_LT(create.nIndex, del.nIndex) << "the registration is answered before its delete";
    EXPECT_TRUE(test_support::PollUntil([&] { return !HoldsOpen(m_agent.Pid(), m_strBig); }, kWaitMs))
        << "the digest goes on";

    // A work of its own starts the listener; work 1 is not there to fetch.
    uint16_t nPort = 0;
    ASSERT_EQ(0, RegisterAndWait(2, MakeFile("small", "small"), 0, 0, &nPort));
    CScriptedFilePeer peer;
    ASSERT_TRUE(peer.Connect(nPort));
    ASSERT_TRUE(peer.SendGet(1, 11, 0, 4096, 1));
    EXPECT_TRUE(peer.WaitClosed(kWaitMs));
    EXPECT_FALSE(m_server->WaitForReply(1, 0, create, create.nIndex + 1)) << "a second answer to the registration";
    EXPECT_EQ(0, m_agent.StopGracefully(kWaitMs));
}

TEST_F(FileSrcTest, IdleWorksGoAndTheListenerStopsAfterItsKeepTime)
{
    // Long enough for the peer to connect before the work counts as idle,
    // even under a sanitizer on a busy host.
    m_config["file_trans_svr_not_get_keep_second_before_auto_delete"] = "5";
    m_config["file_trans_svr_thread_keep_timeout_second"] = "2";
    StartConnected();
    const std::string strPath = MakeFile("f", PatternBytes(100));
    uint16_t nPort = 0;
    ASSERT_EQ(0, RegisterAndWait(1, strPath, 0, 0, &nPort));
    CScriptedFilePeer peer;
    ASSERT_TRUE(peer.Connect(nPort));
    ASSERT_TRUE(peer.SendHeartbeat(1, 2));

    EXPECT_TRUE(m_agent.WaitForLog("auto delete work, it not get data in very many time, work id: 1", 30000));
    EXPECT_TRUE(peer.WaitClosed(kWaitMs));
    EXPECT_TRUE(m_agent.WaitForLog("we close the server listen, timeout: 2s", 30000));
    CScriptedFilePeer late;
    EXPECT_FALSE(late.Connect(nPort));
    // The next registration starts the listener again.
    EXPECT_EQ(0, RegisterAndWait(2, strPath));
}

// Bytes per second of the blocks of [0, nBytes), timed from the first block
// to the last, so the limiter's first quantum does not count.
double MeasureRate(CScriptedFilePeer& peer, uint32_t nWorkId, uint64_t nBytes)
{
    const int32_t nBlock = 64 * 1024;
    const int32_t nWindow = 4;
    uint64_t lPos = 0;
    uint64_t lTimedBytes = 0;
    std::chrono::steady_clock::time_point first;
    while (lPos < nBytes) {
        EXPECT_TRUE(peer.SendGet(nWorkId, 1, lPos, nBlock, nWindow));
        for (int i = 0; i < nWindow && lPos < nBytes; ++i) {
            FileBlockReply reply;
            if (!peer.ReadReply(reply, 30000) || reply.nRet != 0 || reply.strContent.empty()) {
                ADD_FAILURE() << "no block at " << lPos;
                return 0;
            }
            if (lPos == 0) {
                first = std::chrono::steady_clock::now();
            } else {
                lTimedBytes += reply.strContent.size();
            }
            lPos += reply.strContent.size();
        }
    }
    const double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
    return static_cast<double>(lTimedBytes) / dSeconds;
}

// The limit holds within ten per cent; below it only a busy host can push
// the rate, so that side is checked loosely. The reload lowers the rate, so
// that the new limit shows even where the host cannot reach the first one.
TEST_F(FileSrcTest, SendRateHoldsTheLimitAndFollowsAReload)
{
    m_config["file_trans_enable_speed"] = "1";
    m_config["file_trans_svr_max_send_speed"] = "1600000";
    StartConnected();
    const std::string strPath = MakeFile("f", PatternBytes(5 * 1048576));
    uint16_t nPort = 0;
    ASSERT_EQ(0, RegisterAndWait(1, strPath, 0, 0, &nPort));
    CScriptedFilePeer peer;
    ASSERT_TRUE(peer.Connect(nPort));

    double dRate = MeasureRate(peer, 1, 3 * 1048576);
    EXPECT_LT(dRate, 1.1 * 1600000);

    m_config["file_trans_svr_max_send_speed"] = "400000";
    m_agent.WriteConfig(m_config);
    m_agent.Signal(SIGUSR1);
    ASSERT_TRUE(m_agent.WaitForLog("CFileTransSvrManager::Run(ReloadCfg)", kWaitMs));
    dRate = MeasureRate(peer, 1, 1048576);
    EXPECT_GT(dRate, 0.5 * 400000);
    EXPECT_LT(dRate, 1.1 * 400000) << "the new rate applies";
}

TEST_F(FileSrcTest, ReloadWithoutBindAddressesKeepsTheOldOnes)
{
    StartConnected();
    const std::string strPath = MakeFile("f", PatternBytes(100));
    ASSERT_EQ(0, RegisterAndWait(1, strPath));
    m_config["file_trans_svr_bind_eth"] = "no_such_eth9";
    m_agent.WriteConfig(m_config);
    m_agent.Signal(SIGUSR1);
    ASSERT_TRUE(m_agent.WaitForLog("file_trans_svr_bind_eth in cfg file is error: no_such_eth9", kWaitMs));
    EXPECT_EQ(0, RegisterAndWait(2, strPath)) << "reports the previous address";
    EXPECT_TRUE(m_agent.Running());
}

TEST_F(FileSrcTest, StartWithoutBindAddressesEndsTheAgent)
{
    for (const char* pszValue : {"no_such_eth9", ""}) {
        m_config["file_trans_svr_bind_eth"] = pszValue;
        StartAgent();
        int nStatus = 0;
        ASSERT_TRUE(m_agent.WaitExit(kWaitMs, &nStatus)) << "value: '" << pszValue << "'";
        EXPECT_EQ(1, nStatus) << "value: '" << pszValue << "'";
        EXPECT_TRUE(m_agent.WaitForLog(std::string("file_trans_svr_bind_eth in cfg file is error: ") + pszValue + ")",
                                       kWaitMs));
    }
}

TEST_F(FileSrcTest, StateDumpOnReload)
{
    m_config["print_agent_info"] = "1";
    StartConnected();
    const std::string strPath = MakeFile("f", PatternBytes(100));
    ASSERT_EQ(0, RegisterAndWait(1, strPath));
    EXPECT_EQ("", m_agent.ReadFile("log/file_svr_info")) << "the value at start-up asks for no dump";
    m_agent.Signal(SIGUSR1);
    std::string strDump;
    const std::string strTail = "[End] Read Thread=============================\n" + std::string(8, '\n');
    test_support::PollUntil(
        [&] {
            strDump = m_agent.ReadFile("log/file_svr_info");
            return strDump.size() >= strTail.size() &&
                   strDump.compare(strDump.size() - strTail.size(), strTail.size(), strTail) == 0;
        },
        kWaitMs, 50);
    EXPECT_NE(std::string::npos, strDump.find("[Start Print File Trans Svr Info]"));
    EXPECT_NE(std::string::npos, strDump.find("all work num: 1\n"));
    EXPECT_NE(std::string::npos, strDump.find("strSrcFile: " + strPath + "\n"));
    EXPECT_EQ(0640u, FileMode(m_agent.Root() + "/log/file_svr_info"));
}

}  // namespace
