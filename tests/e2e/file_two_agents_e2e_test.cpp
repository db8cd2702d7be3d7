// Two real agents move a real file: the source agent registers the file
// with its listener, the destination agent fetches it block by block, each
// agent driven by a scripted work server of its own, all on loopback.
#include <sys/stat.h>
#include <unistd.h>

#include "two_agents_e2e_support.h"

namespace {

// ThreadSanitizer slows the MD5 of every block tenfold: a smaller file there.
#if defined(__SANITIZE_THREAD__)
const size_t kBigFileSize = 8 * 1024 * 1024;
#else
const size_t kBigFileSize = 64 * 1024 * 1024;
#endif

TEST_F(TwoAgentsTest, MovesA64MiBFileByteForByteWithItsMode)
{
    const std::string strContent = RandomContent(kBigFileSize, 64);
    m_srcAgent.WriteFile("log/big.bin", strContent, 0640);
    const std::string strSrcPath = m_srcAgent.Root() + "/log/big.bin";
    StartBoth();
    const DstCreateOptions o = RegisterForFetch(501, strSrcPath, 601, "big.bin");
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
