// Two real agents move a real file: the source agent registers the file
// with its listener, the destination agent fetches it block by block, each
// agent driven by a scripted work server of its own, all on loopback.
#include <sys/stat.h>
#include <unistd.h>

#include "file_dst_e2e_support.h"

namespace {

// ThreadSanitizer slows the MD5 of every block tenfold: a smaller file there.
#if defined(__SANITIZE_THREAD__)
const size_t kBigFileSize = 8 * 1024 * 1024;
#else
const size_t kBigFileSize = 64 * 1024 * 1024;
#endif

class TwoAgentsTest : public FileDstE2ETest {
protected:
    void SetUp() override
    {
        FileDstE2ETest::SetUp();
        m_srcServer.reset(new CScriptedWorkServer(s_pKeys));
        m_srcConfig = CAgentProcess::FastConfig(m_srcAgent.Root(), m_srcServer->Port());
        m_srcConfig["file_trans_svr_begin_bind_port"] = std::to_string(loopback::UnusedPort());
        m_srcAgent.WritePublicKey(s_pKeys->PublicKeyPem());
    }

    void TearDown() override
    {
        if (m_srcAgent.Running()) {
            m_srcAgent.StopGracefully();
        }
        if (HasFailure()) {
            std::cerr << "---- source agent log ----\n" << m_srcAgent.Log();
        }
        FileDstE2ETest::TearDown();
    }

    void StartBoth()
    {
        m_srcAgent.WriteConfig(m_srcConfig);
        m_srcAgent.StartForeground();
        ASSERT_TRUE(m_srcServer->WaitForPacket(Quv::reqWorkAgentHeartbeatCid, kWaitMs)) << "no source heartbeat";
        StartConnected();
    }

    // Registers the file on the source agent; the address and port its
    // listener answers with.
    void RegisterSource(uint32_t nWorkId, const std::string& strPath, int& nIp, uint16_t& nPort)
    {
        ReqWorkFileSrcCreate req;
        SetRouting(req, nWorkId);
        req.srcFile.ReSet(strPath.data(), strPath.size());
        req.dstIp = LoopbackIp();
        req.flag = 0;
        ASSERT_TRUE(m_srcServer->Send(req, kFileAppend));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        size_t nFrom = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            ReceivedPacket packet;
            size_t nIndex = 0;
            if (!m_srcServer->WaitForPacket(Quv::rspWorkFileSrcCreateCid, 100, &packet, nFrom, &nIndex)) {
                continue;
            }
            nFrom = nIndex + 1;
            RspWorkFileSrcCreate rsp;
            if (DecodeBody(packet, rsp) && static_cast<uint32_t>(static_cast<int>(rsp.workId)) == nWorkId) {
                ASSERT_EQ(0, static_cast<int>(rsp.ret));
                nIp = rsp.srcServerIp;
                nPort = static_cast<uint16_t>(static_cast<int>(rsp.srcServerPort));
                return;
            }
        }
        FAIL() << "no source registration answer";
    }

    CAgentProcess m_srcAgent;
    std::unique_ptr<CScriptedWorkServer> m_srcServer;
    std::map<std::string, std::string> m_srcConfig;
};

TEST_F(TwoAgentsTest, MovesA64MiBFileByteForByteWithItsMode)
{
    const std::string strContent = RandomContent(kBigFileSize, 64);
    m_srcAgent.WriteFile("log/big.bin", strContent, 0640);
    const std::string strSrcPath = m_srcAgent.Root() + "/log/big.bin";
    StartBoth();
    int nIp = 0;
    uint16_t nPort = 0;
    RegisterSource(501, strSrcPath, nIp, nPort);
    DstCreateOptions o = Options(601, "big.bin");
    o.strSrcFile = strSrcPath;
    o.vecIps = {nIp};
    o.nPort = nPort;
    o.nSrcWorkId = 501;
    DstReport result;
    RunCommonTransfer(o, result, 90000);
    EXPECT_EQ(0, result.nRet);
    EXPECT_EQ(strContent.size(), result.lOkSize);
    EXPECT_TRUE(ReadWholeFile(o.strDstPath) == strContent) << "file differs";
    EXPECT_EQ(FileMode(strSrcPath), FileMode(o.strDstPath));
}

TEST_F(TwoAgentsTest, MissingSourceFileIsReportedWithoutAHang)
{
    StartBoth();
    ReqWorkFileSrcCreate req;
    SetRouting(req, 502);
    const std::string strMissing = m_srcAgent.Root() + "/log/none.bin";
    req.srcFile.ReSet(strMissing.data(), strMissing.size());
    req.dstIp = LoopbackIp();
    ASSERT_TRUE(m_srcServer->Send(req, kFileAppend));
    ReceivedPacket packet;
    ASSERT_TRUE(m_srcServer->WaitForPacket(Quv::rspWorkFileSrcCreateCid, kWaitMs, &packet));
    RspWorkFileSrcCreate rsp;
    ASSERT_TRUE(DecodeBody(packet, rsp));
    EXPECT_NE(0, static_cast<int>(rsp.ret));
}

// A source file removed after registration: the destination gets the
// source's error as its result and keeps nothing.
TEST_F(TwoAgentsTest, SourceFileGoneAfterRegistrationEndsTheWorkWithTheSourceCode)
{
    m_srcAgent.WriteFile("log/gone.bin", RandomContent(100000, 2), 0644);
    const std::string strSrcPath = m_srcAgent.Root() + "/log/gone.bin";
    StartBoth();
    int nIp = 0;
    uint16_t nPort = 0;
    RegisterSource(503, strSrcPath, nIp, nPort);
    ASSERT_EQ(0, unlink(strSrcPath.c_str()));
    DstCreateOptions o = Options(603, "gone.bin");
    o.strSrcFile = strSrcPath;
    o.vecIps = {nIp};
    o.nPort = nPort;
    o.nSrcWorkId = 503;
    DstReport result;
    RunCommonTransfer(o, result);
    EXPECT_NE(0, result.nRet);
    EXPECT_FALSE(PathExists(o.strDstPath));
}

}  // namespace
