// Two real agents move a real file: the source agent registers the file
// with its listener, the destination agent fetches it block by block, each
// agent driven by a scripted work server of its own, all on loopback.
#include <sys/stat.h>
#include <unistd.h>

#include "sanitizer_build.h"
#include "two_agents_e2e_support.h"

namespace {

// ThreadSanitizer slows the MD5 of every block tenfold: a smaller file there.
#if defined(TOVR_THREAD_SANITIZER)
const size_t kBigFileSize = 8 * 1024 * 1024;
#else
const size_t kBigFileSize = 64 * 1024 * 1024;
#endif
// Destination minor page faults per MiB of the 64 MiB transfer: measured 34
// to 37 (the first blocks of each size warm the buffers up); a block decoded
// into fresh memory adds at least 256 (a 4 KiB page each). Under
// AddressSanitizer its shadow memory and quarantine bring the measure to
// about 106, and that fault to about 400. ThreadSanitizer's shadow faults
// in for every page first touched, over a thousand per MiB of its smaller
// file: the count says nothing there.
#if defined(TOVR_ADDRESS_SANITIZER)
const double kMaxFaultsPerMiB = 250;
#else
const double kMaxFaultsPerMiB = 100;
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

// The destination's minor page faults per MiB received, counted in the
// agent's own /proc entry around a 64 MiB transfer. Decoding every block
// into fresh memory costs a fault per 4 KiB page (256 per MiB and more);
// the buffers the agent keeps cost next to none once they are warm.
TEST_F(TwoAgentsTest, DestinationTakesFewPageFaultsPerMiB)
{
#if defined(TOVR_THREAD_SANITIZER)
    GTEST_SKIP() << "ThreadSanitizer's shadow makes the fault count meaningless";
#endif
    const std::string strContent = RandomContent(kBigFileSize, 65);
    m_srcAgent.WriteFile("log/faults.bin", strContent);
    StartBoth();
    const DstCreateOptions o = RegisterForFetch(503, m_srcAgent.Root() + "/log/faults.bin", 603, "faults.bin");
    const uint64_t nBefore = ReadProcessCounters(m_agent.Pid()).nMinorFaults;
    DstReport result;
    RunCommonTransfer(o, result, 90000);
    const uint64_t nFaults = ReadProcessCounters(m_agent.Pid()).nMinorFaults - nBefore;
    ASSERT_EQ(0, result.nRet);
    const double dPerMiB = static_cast<double>(nFaults) * 1048576 / kBigFileSize;
    EXPECT_LT(dPerMiB, kMaxFaultsPerMiB) << nFaults << " minor faults";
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
