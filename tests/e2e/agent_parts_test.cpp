// The agent's building blocks that need no running agent: the session-key
// store with an injected clock, the in-place configuration rewrite, the
// release of the pid-file lock, and the RSA/AES helpers.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "asn_parse.h"
#include "cmd_execute_work.h"
#include "config_rewrite.h"
#include "pid_lock.h"
#include "quv_encrypt.h"
#include "quv_pkt.h"
#include "session_key_store.h"
#include "temp_dir.h"
#include "test_crypto.h"

namespace {

using quv_test::ReadWholeFile;
using quv_test::TempDir;
using quv_test::WriteWholeFile;

// ---- result cap ----------------------------------------------------------

// A report of two full buffers must be one packet under the framing limit.
// Outputs of 16 MiB already take the longest length form, so the overhead
// measured here is the overhead of any larger report too.
TEST(ResultCap, ReportOfTwoFullBuffersFitsOnePacket)
{
    // The same string fills both stdOut and stdErr, so the body carries 2 × 16,777,216 =
    // 33,554,432 output bytes.
    const size_t nOutput = 16u << 20;
    const std::string strOut(nOutput, 'o');
    RspWorkCmdQuery rsp;
    // Every integer field, here and in the packet header, is set to INT_MIN, the 32-bit value with
    // the widest encoding, so the measured overhead is the largest these fields can add.
    rsp.ret = INT_MIN;
    rsp.workId = INT_MIN;
    rsp.status = INT_MIN;
    rsp.beginTime = INT_MIN;
    rsp.endTime = INT_MIN;
    rsp.exitCode = INT_MIN;
    // Both output fields are given the same buffer, strOut, which lives until the end of the test.
    rsp.stdOut.ReSet(strOut.data(), strOut.size());
    rsp.stdErr.ReSet(strOut.data(), strOut.size());
    rsp.routeDstServerIp = INT_MIN;
    rsp.routeDstServerId = INT_MIN;
    rsp.routeSrcAgentId = INT_MIN;
    QuvPacket packet;
    packet.version = INT_MIN;
    packet.append = INT_MIN;
    packet.body = new Quv;
    packet.body->choiceId = Quv::rspWorkCmdQueryCid;
    packet.body->rspWorkCmdQuery = &rsp;
    // The buffer has room for 32 MiB of output plus 64 KiB of framing, so serialising fails only
    // if the overhead grows past 64 KiB.
    std::vector<char> buf(2 * nOutput + 65536);
    char* pStart = nullptr;
    size_t nLen = 0;
    const int nRet = tovr_lib::SerializeToBuffer(pStart, nLen, buf.data(), buf.size(), packet);
    // This is cleared right after serialising, before any ASSERT can leave the test, so the body
    // never keeps pointing at the local rsp.
    packet.body->rspWorkCmdQuery = nullptr;
    ASSERT_EQ(0, nRet);
    // Whatever is not output bytes counts as overhead: tags, lengths, integers and the packet
    // header.
    const size_t nOverhead = nLen - 2 * nOutput;
    EXPECT_LE(nOverhead, cmd_work::REPORT_OVERHEAD_MAX);
    // The second check is the real guarantee: two maximum-size result buffers plus this overhead
    // must still fit within one framed packet.
    EXPECT_LE(2 * static_cast<size_t>(cmd_work::MAX_RESULT_BUFFER_SIZE) + nOverhead,
              static_cast<size_t>(tovr_lib::TOVR_MAX_ASN_PACKET_SIZE));
}

// ---- session keys --------------------------------------------------------

TEST(SessionKeyStore, NoRequestBeforeFirstHeartbeatThenAtOnce)
{
    // With no key held, only the boolean changes between the two calls, so it alone decides
    // whether the first request may go out.
    CSessionKeyStore store;
    EXPECT_FALSE(store.NeedUpdate(1000, false, 3600));
    EXPECT_TRUE(store.NeedUpdate(1000, true, 3600));
}

TEST(SessionKeyStore, FirstRequestUsesSerialOneAndFreshRandomKey)
{
    CSessionKeyStore a;
    CSessionKeyStore b;
    uint32_t nSnA = 0;
    uint32_t nSnB = 0;
    std::string strKeyA;
    std::string strKeyB;
    // Two stores asked at the same second must still produce different 16-byte keys, so the key is
    // not derived from the clock.
    ASSERT_TRUE(a.BeginRequest(1000, nSnA, strKeyA));
    ASSERT_TRUE(b.BeginRequest(1000, nSnB, strKeyB));
    EXPECT_EQ(1u, nSnA);
    EXPECT_EQ(16u, strKeyA.size());
    EXPECT_NE(strKeyA, strKeyB);
}

TEST(SessionKeyStore, RenewalCarriesNextSerialAndCurrentKey)
{
    CSessionKeyStore store;
    const std::string strKey1(16, 'a');
    // Key serial 1 is accepted at t=1000 and valid for 3600 s; the renewal built at t=5000 takes
    // the next serial, 2, and carries the key in use.
    store.Accept(7, 1, 3600, strKey1, 1000);
    uint32_t nSn = 0;
    std::string strData;
    ASSERT_TRUE(store.BeginRequest(5000, nSn, strData));
    EXPECT_EQ(2u, nSn);
    EXPECT_EQ(strKey1, strData);
}

TEST(SessionKeyStore, RequestsPausedThirtySecondsWhateverTheOutcome)
{
    CSessionKeyStore store;
    uint32_t nSn = 0;
    std::string strData;
    // A request begun at t=1000 blocks the next one until t=1030; at 1029 nothing is due, even
    // though the store holds no key at all.
    store.BeginRequest(1000, nSn, strData);
    EXPECT_FALSE(store.NeedUpdate(1029, true, 3600));
    EXPECT_TRUE(store.NeedUpdate(1030, true, 3600));
}

TEST(SessionKeyStore, RenewalDueByIntervalOrNearExpiry)
{
    struct Case {
        const char* pszName;
        uint32_t nValidSecond;
        int nUpdateSecond;
        time_t nAt;
        bool bDue;
    };
    const Case cases[] = {
        {"fresh key", 3600, 3600, 1100, false},
        {"interval passed", 100000, 3600, 1000 + 3600, true},
        {"within 30 s of expiry", 100, 3600, 1000 + 71, true},
        {"just outside the margin", 100, 3600, 1000 + 70, false},
        {"negative validity counts as expired", 0x80000000u, 3600, 1100, true},
    };
    // Each key is accepted at t=1000. With validity 100 it expires at 1100: at 1071, 29 s remain,
    // which is inside the 30 s margin, so a renewal is due; at 1070, 30 s remain, which is not.
    // 0x80000000 read as a signed 32-bit validity is negative.
    for (const Case& c : cases) {
        CSessionKeyStore store;
        store.Accept(7, 1, c.nValidSecond, std::string(16, 'k'), 1000);
        EXPECT_EQ(c.bDue, store.NeedUpdate(c.nAt, true, c.nUpdateSecond)) << c.pszName;
    }
}

TEST(SessionKeyStore, KeepsTwoNewestKeysOnly)
{
    CSessionKeyStore store;
    // Each round sets a pending request and then accepts its answer; after three rounds, serial 1
    // has been dropped and asking for it gives an empty string.
    for (uint32_t nSn = 1; nSn <= 3; ++nSn) {
        store.SetPending(nSn, std::string(16, 'p'));
        store.Accept(7, nSn, 3600, std::string(16, static_cast<char>('0' + nSn)), 1000 + nSn);
    }
    EXPECT_EQ(2u, store.KeyCount());
    EXPECT_EQ("", store.GetSessionKeyBySn(1));
    EXPECT_EQ(std::string(16, '2'), store.GetSessionKeyBySn(2));
    EXPECT_EQ(std::string(16, '3'), store.GetSessionKeyBySn(3));
}

TEST(SessionKeyStore, AcceptedAnswerConsumesPendingRequest)
{
    CSessionKeyStore store;
    store.SetPending(1, std::string(16, 'p'));
    ASSERT_TRUE(store.HasPending());
    // The answer carries the pending serial, 1, so accepting it clears the pending request.
    store.Accept(7, 1, 3600, std::string(16, 'k'), 1000);
    EXPECT_FALSE(store.HasPending());
}

TEST(SessionKeyStore, FailedAnswerMakesRenewalDueAfterPause)
{
    const time_t t0 = 1700000000;
    CSessionKeyStore store;
    store.Accept(7, 1, 100000, std::string(16, 'k'), t0);
    uint32_t nSn = 0;
    std::string strData;
    store.BeginRequest(t0 + 1000, nSn, strData);
    store.SetPending(nSn, strData);
    // OnAnswerArrived without an Accept stands for a refused answer: the 30 s pause counts from
    // the request at t0+1000, and key 1 stays in service.
    store.OnAnswerArrived();  // and then refused
    EXPECT_FALSE(store.NeedUpdate(t0 + 1029, true, 3600));
    // At t0+1030 the key is still valid for another 100000 s and the 3600 s interval has not
    // passed, so the renewal is due only because the answer was refused.
    EXPECT_TRUE(store.NeedUpdate(t0 + 1030, true, 3600));
    EXPECT_EQ(std::string(16, 'k'), store.GetSessionKeyBySn(1));
}

TEST(SessionKeyStore, ClockSetBackMakesNewestKeyDue)
{
    const time_t t0 = 1700000000;
    CSessionKeyStore store;
    store.Accept(7, 1, 100000, std::string(16, 'k'), t0);
    // The clock moves 1000 s behind the key's acceptance time, so the newest key must be renewed
    // even though its validity has not run out.
    store.ClampClock(t0 - 1000);
    EXPECT_TRUE(store.NeedUpdate(t0 - 1000 + 30, true, 3600));
}

// ---- configuration rewrite -----------------------------------------------

TEST(ConfigRewrite, LineRules)
{
    const ConfigKeyValues servers = {
        {"server_ip", "10.0.0.2"}, {"server_port", "9000"}, {"server_slave_ip", "0.0.0.0"}, {"server_slave_port", "0"}};
    struct Case {
        const char* pszLine;
        const char* pszExpected;
    };
    const Case cases[] = {
        {"server_ip = 1.2.3.4", "server_ip = 10.0.0.2"},  {"server_ip=1.2.3.4", "server_ip = 10.0.0.2"},
        {"server_port   =   80  ", "server_port = 9000"}, {"server_slave_ip = ", "server_slave_ip = 0.0.0.0"},
        {"server_slave_port =", "server_slave_port = 0"}, {"# server_ip = 1.2.3.4", "# server_ip = 1.2.3.4"},
        {" server_ip = 1.2.3.4", " server_ip = 1.2.3.4"}, {"server_ip 1.2.3.4", "server_ip 1.2.3.4"},
        {"log_level = INFO", "log_level = INFO"},         {"", ""},
    };
    // A line is rewritten only when a known key starts at column 0 and is followed by '='. The
    // output is normalised to "key = value", and an empty value is filled in. Comments, indented
    // lines, lines without '=' and other keys pass through unchanged.
    for (const Case& c : cases) {
        EXPECT_EQ(c.pszExpected, RewriteConfigLine(c.pszLine, servers)) << c.pszLine;
    }
}

TEST(ConfigRewrite, FileKeepsEverythingElseAndItsMode)
{
    TempDir dir("quv_parts");
    const std::string strPath = dir.File("config");
    WriteWholeFile(strPath, "; comment\nserver_ip = 1.2.3.4\n\nneed_get_new_ws = 1\nlog_level = DEBUG");
    chmod(strPath.c_str(), 0640);
    // Only the named key changes; the comment, the blank line, the missing final newline and the
    // 0640 mode all survive.
    ASSERT_EQ(0, RewriteConfigKeys(strPath, {{"need_get_new_ws", "0"}}));
    EXPECT_EQ("; comment\nserver_ip = 1.2.3.4\n\nneed_get_new_ws = 0\nlog_level = DEBUG", ReadWholeFile(strPath));
    struct stat st;
    ASSERT_EQ(0, stat(strPath.c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
}

TEST(ConfigRewrite, MissingFileFailsWithoutCreatingIt)
{
    TempDir dir("quv_parts");
    // A path that does not exist makes the rewrite fail, and the file is still absent afterwards.
    EXPECT_NE(0, RewriteConfigKeys(dir.File("absent"), {{"server_ip", "1.1.1.1"}}));
    EXPECT_NE(0, access(dir.File("absent").c_str(), F_OK));
}

// ---- pid-file lock -------------------------------------------------------

// 0 when a child process can take the write lock on the file.
int ChildCanLock(const std::string& strPath)
{
    // The lock attempt must come from another process, because fcntl record locks belong to a
    // process and the parent would simply be granted its own lock again.
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(strPath.c_str(), O_RDWR);
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        // _exit ends the child without running atexit handlers or flushing stdio buffers copied
        // from the parent. It exits 0 if the lock is taken and 1 if it is refused, including when
        // the open fails.
        _exit(fcntl(fd, F_SETLK, &lock) == 0 ? 0 : 1);
    }
    int nStatus = 0;
    waitpid(pid, &nStatus, 0);
    return WEXITSTATUS(nStatus);
}

TEST(PidLock, ReleaseLetsAnotherProcessTakeTheLock)
{
    TempDir dir("quv_parts");
    const std::string strPath = dir.File("agent.pid");
    int fd = open(strPath.c_str(), O_RDWR | O_CREAT, 0644);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(0, fcntl(fd, F_SETLK, &lock));
    EXPECT_EQ(1, ChildCanLock(strPath));
    // The parent's descriptor stays open until the end, so the second child gets the lock because
    // of ReleasePidFileLock itself, not because fd was closed.
    EXPECT_EQ(0, ReleasePidFileLock(strPath));
    EXPECT_EQ(0, ChildCanLock(strPath));
    close(fd);
}

TEST(PidLock, EmptyOrMissingPathIsAnError)
{
    EXPECT_NE(0, ReleasePidFileLock(""));
    EXPECT_NE(0, ReleasePidFileLock("/nonexistent/dir/agent.pid"));
}

// The record of part files sits beside the pid file, whose lock makes it
// this instance's own; without a pid file there is none (not one in the
// working directory).
TEST(PidLock, ThePartRecordLivesBesideThePidFile)
{
    // A trailing ".pid" is replaced by ".parts", as in quv_work_agent.pid becoming
    // quv_work_agent.parts. Any other name, such as agent.lock, gets ".parts" appended, and
    // relative paths stay relative.
    EXPECT_EQ("/opt/q/run/quv_work_agent.parts", PartRecordFileOf("/opt/q/run/quv_work_agent.pid"));
    EXPECT_EQ("../run/agent.lock.parts", PartRecordFileOf("../run/agent.lock"));
    EXPECT_EQ("", PartRecordFileOf(""));
}

// ---- RSA and AES helpers -------------------------------------------------

class CryptoHelpers : public ::testing::Test {
protected:
    // One 2048-bit key pair is generated for the whole suite and shared by its tests, because
    // generating a key is slow.
    static void SetUpTestSuite() { s_pKeys = new CTestRsaKeyPair(2048); }
    static void TearDownTestSuite()
    {
        delete s_pKeys;
        s_pKeys = nullptr;
    }
    static CTestRsaKeyPair* s_pKeys;
};
CTestRsaKeyPair* CryptoHelpers::s_pKeys = nullptr;

TEST_F(CryptoHelpers, RsaEncryptsInBlocksThatTheServerDecrypts)
{
    struct Case {
        size_t nInput;
        uint32_t nOutput;
    };
    // 2048-bit key: 245 bytes per PKCS#1 v1.5 block, 256 bytes out per block.
    const Case cases[] = {{1, 256}, {245, 256}, {246, 512}, {300, 512}};
    // An input of 300 bytes needs two 245-byte blocks, so the output is 2 × 256 = 512 bytes.
    for (const Case& c : cases) {
        const std::string strPlain = RandomBytesForTest(c.nInput);
        unsigned char* pOut = nullptr;
        uint32_t nOutLen = 0;
        ASSERT_EQ(0, quv_encrypt::RSAPublicEncrypt(
                         &pOut, &nOutLen, reinterpret_cast<const unsigned char*>(strPlain.data()),
                         static_cast<uint32_t>(strPlain.size()), s_pKeys->Get(), quv_encrypt::QUV_RSA_PKCS1_PADDING));
        EXPECT_EQ(c.nOutput, nOutLen) << c.nInput;
        std::string strBack;
        EXPECT_TRUE(s_pKeys->PrivateDecrypt(std::string(reinterpret_cast<char*>(pOut), nOutLen), strBack));
        EXPECT_EQ(strPlain, strBack);
        // The caller owns the encrypted buffer and frees it with delete[].
        delete[] pOut;
    }
}

TEST_F(CryptoHelpers, RsaRefusesUnknownPadding)
{
    unsigned char* pOut = nullptr;
    uint32_t nOutLen = 0;
    const unsigned char in[4] = {1, 2, 3, 4};
    // Any padding value other than QUV_RSA_PKCS1_PADDING is rejected, and pOut is left null.
    EXPECT_NE(0, quv_encrypt::RSAPublicEncrypt(&pOut, &nOutLen, in, sizeof(in), s_pKeys->Get(), 2));
    EXPECT_EQ(nullptr, pOut);
}

TEST_F(CryptoHelpers, PublicKeyFileErrors)
{
    TempDir dir("quv_parts");
    RSA* pKey = nullptr;
    // Each failure has its own code: -1 when the file cannot be read and -2 when its content is
    // not a key; a loaded key is freed with FreeRSAPublicKey.
    EXPECT_EQ(-1, quv_encrypt::ReadRSAPublicKey(&pKey, dir.File("absent.pem")));
    WriteWholeFile(dir.File("junk.pem"), "not a key\n");
    EXPECT_EQ(-2, quv_encrypt::ReadRSAPublicKey(&pKey, dir.File("junk.pem")));
    WriteWholeFile(dir.File("good.pem"), s_pKeys->PublicKeyPem());
    ASSERT_EQ(0, quv_encrypt::ReadRSAPublicKey(&pKey, dir.File("good.pem")));
    quv_encrypt::FreeRSAPublicKey(pKey);
}

TEST(AesDecrypt, RoundTripForEveryKeySize)
{
    // Each key length is tried with an empty plaintext, plaintexts shorter than one block, exactly
    // one block, and many blocks.
    for (size_t nKeyLen : {16u, 24u, 32u}) {
        const std::string strKey = RandomBytesForTest(nKeyLen);
        for (size_t nPlain : {0u, 1u, 15u, 16u, 300u}) {
            const std::string strPlain = RandomBytesForTest(nPlain);
            const std::string strCipher = AesEncryptForTest(strKey, strPlain);
            unsigned char* pOut = nullptr;
            uint32_t nOutLen = 0;
            ASSERT_EQ(0,
                      quv_encrypt::AESDecrypt(&pOut, &nOutLen, reinterpret_cast<const unsigned char*>(strCipher.data()),
                                              static_cast<uint32_t>(strCipher.size()), strKey));
            // The decrypted length equals the plaintext length, so the padding has been removed.
            EXPECT_EQ(strPlain, std::string(reinterpret_cast<char*>(pOut), nOutLen));
            delete[] pOut;
        }
    }
}

TEST(AesDecrypt, MalformedInputIsRefused)
{
    const std::string strKey(16, 'k');
    // Ciphertext whose last plaintext byte (the pad length) is a given value.
    auto withPadByte = [&](unsigned char nPad) {
        std::string strBlock(16, 'x');
        strBlock[15] = static_cast<char>(nPad);
        // Encrypting 16 bytes gives 32; the first block decrypts to strBlock.
        return AesEncryptForTest(strKey, strBlock).substr(0, 16);
    };
    struct Case {
        const char* pszName;
        std::string strCipher;
        std::string strKey;
    };
    // The cases cover a ciphertext that is not a whole number of 16-byte blocks, pad bytes outside
    // the valid 1 to 16 range, and keys that are not a valid AES length.
    const Case cases[] = {
        {"empty", "", strKey},
        {"31 bytes", std::string(31, 'c'), strKey},
        {"pad byte 0", withPadByte(0), strKey},
        {"pad byte 17", withPadByte(17), strKey},
        {"key of 15 bytes", std::string(16, 'c'), std::string(15, 'k')},
        {"empty key", std::string(16, 'c'), std::string()},
    };
    for (const Case& c : cases) {
        unsigned char* pOut = nullptr;
        uint32_t nOutLen = 0;
        EXPECT_NE(0,
                  quv_encrypt::AESDecrypt(&pOut, &nOutLen, reinterpret_cast<const unsigned char*>(c.strCipher.data()),
                                          static_cast<uint32_t>(c.strCipher.size()), c.strKey))
            << c.pszName;
        // Every refusal leaves pOut null, so the caller has nothing to free.
        EXPECT_EQ(nullptr, pOut) << c.pszName;
    }
}

}  // namespace
