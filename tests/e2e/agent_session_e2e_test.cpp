// The session-key exchange under the server's RSA key, the checks on its
// answer, and encrypted command requests decrypted and dispatched.
#include <unistd.h>

#include <cstring>

#include "e2e_fixture.h"
#include "octet_examples.h"
#include "quv_encrypt.h"

namespace {

// The append for encrypted requests. Set-action replies and the final result carry kAppend + 1,
// which keeps the two kinds of reply apart.
const int kAppend = 31337;

class SessionTest : public AgentE2ETest {
protected:
    // Waits until the scripted server has confirmed key serial 1, then keeps the 16-byte key it
    // issued. Later requests are encrypted with that key and sent under keySn 1.
    void StartWithKey()
    {
        StartConnected();
        ASSERT_TRUE(m_server->WaitForKeyConfirmed(1, kWaitMs)) << "no key confirmed";
        m_strKey = m_server->IssuedKey(1);
        ASSERT_EQ(16u, m_strKey.size());
    }

    // Fixed route fields. The create answer must return routeSrcServerIp and routeSrcServerId as
    // its destination and the agent id as its source, as EncryptedCommandIsDecryptedAndRun checks.
    bool SendEncryptedCreate(uint32_t nWorkId, int nKeySn, const std::string& strEncData)
    {
        ReqWorkCmdCreateEnc req;
        req.encData.ReSet(strEncData.data(), strEncData.size());
        req.keySn = nKeySn;
        req.routeDstAgentId = 0x0100000A;
        req.routeSrcServerIp = 0x0200007F;
        req.routeSrcServerId = 55;
        req.workId = static_cast<int>(nWorkId);
        return m_server->Send(req, kAppend);
    }

    // Encodes the inner create body that goes inside the encrypted data: an empty exec user, a
    // 10-second timeout and a 1024-byte buffer. The caller then encrypts the result.
    std::string CreateInner(const char* pszCmd)
    {
        ReqWorkCmdCreateEncData inner;
        inner.flag = 0;
        inner.timeout = 10;
        inner.bufSize = 1024;
        inner.execUser.ReSet("", 0);
        inner.cmd.ReSet(pszCmd, strlen(pszCmd));
        return EncodeInner(inner);
    }

    // Empty until StartWithKey has run.
    std::string m_strKey;
};

TEST_F(SessionTest, FirstExchangeCarriesSerialOneAndIsConfirmed)
{
    StartConnected();
    ReceivedPacket request;
    ASSERT_TRUE(m_server->WaitForPacket(Quv::reqSessionKeyCid, kWaitMs, &request));
    // The agent starts the exchange itself, so the request carries append 0.
    EXPECT_EQ(0, request.nAppend);
    ReqSessionKey req;
    ASSERT_TRUE(DecodeBody(request, req));
    EXPECT_EQ(2, static_cast<int>(req.moduleType));
    EXPECT_EQ(0x0100000A, static_cast<int>(req.keyId));
    EXPECT_EQ(1, static_cast<int>(req.publicKeyVersion));
    EXPECT_EQ(256u, req.encData.Len());  // one RSA block of a 2048-bit key

    ASSERT_TRUE(m_server->WaitForKeyConfirmed(1, kWaitMs));
    // The scripted server reports what it decrypted from the request: serial 1, a 16-byte old key
    // and the agent's id as key id.
    uint32_t nSn = 0;
    std::string strOldKey;
    uint32_t nKeyId = 0;
    ASSERT_TRUE(m_server->LastSessionKeyRequest(nSn, strOldKey, nKeyId));
    EXPECT_EQ(1u, nSn);
    EXPECT_EQ(16u, strOldKey.size());
    EXPECT_EQ(0x0100000Au, nKeyId);

    ReceivedPacket confirmation;
    ASSERT_TRUE(m_server->WaitForPacket(Quv::rspSessionKeyUsedCid, kWaitMs, &confirmation));
    RspSessionKeyUsed used;
    ASSERT_TRUE(DecodeBody(confirmation, used));
    EXPECT_EQ(0, confirmation.nAppend);
    EXPECT_EQ(0, static_cast<int>(used.ret));
    EXPECT_EQ(0x0100007F, static_cast<int>(used.routeDstServerIp));
    EXPECT_EQ(7, static_cast<int>(used.routeDstServerId));
    // One exchange only, with no repeat after the confirmation.
    EXPECT_EQ(1u, m_server->SessionKeyRequestCount());
}

TEST_F(SessionTest, EncryptedCommandIsDecryptedAndRun)
{
    StartWithKey();
    // Work 501, encrypted under serial 1 with the confirmed key.
    ASSERT_TRUE(SendEncryptedCreate(501, 1, AesEncryptForTest(m_strKey, CreateInner("echo hello"))));
    ReceivedPacket created;
    ASSERT_TRUE(m_server->WaitForPacket(Quv::rspWorkCmdCreateCid, kWaitMs, &created));
    EXPECT_EQ(kAppend, created.nAppend);
    RspWorkCmdCreate createRsp;
    ASSERT_TRUE(DecodeBody(created, createRsp));
    EXPECT_EQ(0, static_cast<int>(createRsp.ret));
    EXPECT_EQ(501, static_cast<int>(createRsp.workId));
    EXPECT_EQ(0x0200007F, static_cast<int>(createRsp.routeDstServerIp));
    EXPECT_EQ(55, static_cast<int>(createRsp.routeDstServerId));
    EXPECT_EQ(0x0100000A, static_cast<int>(createRsp.routeSrcAgentId));

    // Set-action for the same work id, sent with append kAppend + 1 so that its reply and the
    // result can be told apart from the create's.
    ReqWorkCmdSetActionEncData action;
    action.action = 1;
    const std::string strAction = AesEncryptForTest(m_strKey, EncodeInner(action));
    ReqWorkCmdSetActionEnc start;
    start.encData.ReSet(strAction.data(), strAction.size());
    start.keySn = 1;
    start.routeSrcServerIp = 0x0200007F;
    start.routeSrcServerId = 55;
    start.workId = 501;
    ASSERT_TRUE(m_server->Send(start, kAppend + 1));
    ReceivedPacket started;
    ASSERT_TRUE(m_server->WaitForPacket(Quv::rspWorkCmdSetActionCid, kWaitMs, &started));
    EXPECT_EQ(kAppend + 1, started.nAppend);

    // Reports may come while it runs; wait for the finished one.
    WorkReply<RspWorkCmdQuery> result;
    // Skips the reports that come while the work runs; only one with status 2 ends the wait.
    ASSERT_TRUE(m_server->WaitForReply(501, kWaitMs, result, 0, [](const auto& r) { return r.msg.status == 2; }));
    EXPECT_EQ("hello\n", OctsToString(result.msg.stdOut));
    EXPECT_EQ(0, static_cast<int>(result.msg.exitCode));
    // The result carries the set-action's append, not the create's.
    EXPECT_EQ(kAppend + 1, result.packet.nAppend);
    // The result files are private.
    EXPECT_TRUE(m_agent.WaitForFile("log/last_out", "hello\n", kWaitMs)) << m_agent.ReadFile("log/last_out");
    // Mode 0640 gives no permission to others.
    EXPECT_EQ(0640u, FileMode(m_agent.Root() + "/log/last_out"));
    // The session key reaches no log line, raw or in hexadecimal.
    const std::string strLog = m_agent.Log();
    // The log is searched for the key's raw bytes and for its lower-case hex digits.
    EXPECT_EQ(std::string::npos, strLog.find(m_strKey));
    EXPECT_EQ(std::string::npos, strLog.find(octet_examples::ToLowerHexDigits(m_strKey)));
}

// Data encrypted under another key decrypts to noise, which passes the
// padding check now and then (its last byte falls in 1..16); the case needs
// noise that does not, or the agent rightly reports a parse error instead.
static std::string EncryptedUnderAWrongKey(const std::string& strRightKey, const std::string& strPlain)
{
    // Tries 26 keys, each one letter repeated 16 times, and returns the first ciphertext that
    // fails to decrypt under the right key.
    for (char c = 'a'; c <= 'z'; ++c) {
        const std::string strEnc = AesEncryptForTest(std::string(16, c), strPlain);
        unsigned char* pOut = nullptr;
        uint32_t nOutLen = 0;
        // A return other than 0 means decryption under the right key failed, which is the noise
        // this case needs.
        const int nRet = quv_encrypt::AESDecrypt(&pOut, &nOutLen, reinterpret_cast<const unsigned char*>(strEnc.data()),
                                                 static_cast<uint32_t>(strEnc.size()), strRightKey);
        // Runs on every pass, success or not. Deleting a null pOut does nothing.
        delete[] pOut;
        if (nRet != 0) {
            return strEnc;
        }
    }
    ADD_FAILURE() << "no wrong key gave undecryptable data";
    // If all 26 keys decrypt cleanly, the failure is recorded and an empty string is returned.
    // That empty string is then sent as the case's data.
    return std::string();
}

TEST_F(SessionTest, UndecryptableRequestsAreDroppedWithoutReply)
{
    StartWithKey();
    struct Case {
        const char* pszName;
        int nKeySn;
        std::string strEncData;
        const char* pszLog;
    };
    // Four ways a request fails before any work is made: a serial the agent holds no key for, the
    // wrong key, 31 bytes that are not a whole number of 16-byte blocks, and well-padded data
    // whose plaintext is not an encoded value.
    const std::vector<Case> cases = {
        {"unknown key", 99, AesEncryptForTest(m_strKey, CreateInner("true")),
         "ReqCmdCreateEnc(no session key, keySn:99)"},
        {"wrong key", 1, EncryptedUnderAWrongKey(m_strKey, CreateInner("true")), "ReqCmdCreateEnc(decrypt error)"},
        {"31 bytes", 1, std::string(31, 'x'), "ReqCmdCreateEnc(decrypt error)"},
        {"not BER inside", 1, AesEncryptForTest(m_strKey, "plainly not a value"),
         "ReqCmdCreateEnc(parse from buffer error)"},
    };
    // Each case is only logged, with no reply. The count check at the end proves that none of
    // these requests was answered.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        ASSERT_TRUE(SendEncryptedCreate(700, c.nKeySn, c.strEncData));
        EXPECT_TRUE(m_agent.WaitForLog(c.pszLog, kWaitMs));
    }
    // The agent goes on serving: a good request is answered, and it is the only answer.
    ASSERT_TRUE(SendEncryptedCreate(701, 1, AesEncryptForTest(m_strKey, CreateInner("true"))));
    ReceivedPacket created;
    ASSERT_TRUE(m_server->WaitForPacket(Quv::rspWorkCmdCreateCid, kWaitMs, &created));
    RspWorkCmdCreate rsp;
    ASSERT_TRUE(DecodeBody(created, rsp));
    EXPECT_EQ(701, static_cast<int>(rsp.workId));
    // Of every create sent in this test, only work 701 was answered.
    EXPECT_EQ(1u, m_server->CountPackets(Quv::rspWorkCmdCreateCid));
}

TEST_F(SessionTest, ReplayedAnswerCannotEvictTheKey)
{
    StartWithKey();
    // The raw bytes of the answer the scripted server sent during the exchange. They are sent
    // again twice, unchanged.
    const std::string strAnswer = m_server->LastSessionKeyAnswer();
    ASSERT_FALSE(strAnswer.empty());
    ASSERT_TRUE(m_server->SendRaw(strAnswer));
    ASSERT_TRUE(m_server->SendRaw(strAnswer));
    EXPECT_TRUE(m_agent.WaitForLog("rsp session key error, module type:2", kWaitMs));
    // The confirmation count stays at 1, and key serial 1 still decrypts the request below. So the
    // resent answers neither replaced nor removed the stored key.
    EXPECT_EQ(1u, m_server->CountPackets(Quv::rspSessionKeyUsedCid));
    ASSERT_TRUE(SendEncryptedCreate(801, 1, AesEncryptForTest(m_strKey, CreateInner("true"))));
    EXPECT_TRUE(m_server->WaitForPacket(Quv::rspWorkCmdCreateCid, kWaitMs));
}

// Each case needs its own server and agent, because the refusal happens in the first exchange
// after start.
TEST_F(SessionTest, RefusedAnswersStoreNoKey)
{
    struct Case {
        const char* pszName;
        SessionKeyPolicy policy;
        const char* pszLog;
    };
    // Three cases. Each leaves the policy's other fields at their defaults and changes one of
    // them.
    std::vector<Case> cases(3);
    cases[0].pszName = "ret non-zero";
    cases[0].policy.nRet = 5;
    cases[0].pszLog = "DealRspSessionKey(rsp session key error, ret:5)";
    cases[1].pszName = "other serial number";
    cases[1].policy.nSnDelta = 1;
    // nSnDelta 1 answers with serial 2 to a request for serial 1, hence "keySn:2-1" in the log.
    cases[1].pszLog = "DealRspSessionKey(enc data error, keySn:2-1";
    cases[2].pszName = "key of 10 bytes";
    cases[2].policy.nKeyLen = 10;
    cases[2].pszLog = "DealRspSessionKey(key length error";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        CScriptedWorkServer server(s_pKeys);
        server.SetSessionKeyPolicy(c.policy);
        CAgentProcess agent;
        agent.WriteConfig(CAgentProcess::FastConfig(agent.Root(), server.Port()));
        agent.WritePublicKey(s_pKeys->PublicKeyPem());
        agent.StartForeground();
        ASSERT_TRUE(agent.WaitForLog(c.pszLog, kWaitMs)) << agent.Log();
        EXPECT_EQ(0u, server.CountPackets(Quv::rspSessionKeyUsedCid));
        // No key was stored under either serial number.
        for (uint32_t nSn : {1u, 2u}) {
            const std::string strKey = server.IssuedKey(nSn);
            if (strKey.size() != 16) {
                continue;
            }
            ReqWorkCmdSetActionEncData action;
            action.action = 1;
            const std::string strEnc = AesEncryptForTest(strKey, EncodeInner(action));
            ReqWorkCmdSetActionEnc start;
            start.encData.ReSet(strEnc.data(), strEnc.size());
            start.keySn = static_cast<int>(nSn);
            start.workId = 1;
            ASSERT_TRUE(server.Send(start, 1));
            // The agent reports that it has no key under this serial, so nothing was stored from
            // the refused answer.
            EXPECT_TRUE(agent.WaitForLog("ReqCmdSetActionEnc(no session key, keySn:" + std::to_string(nSn), kWaitMs));
        }
        // Stopped inside the loop so the next case starts a fresh agent.
        EXPECT_EQ(0, agent.StopGracefully());
    }
}

TEST_F(SessionTest, MissingPublicKeyIsLoggedAndNoRequestSent)
{
    // Removed before start, so loading the key fails at the first session-key attempt.
    unlink((m_agent.Root() + "/etc/publickey.pem").c_str());
    StartConnected();
    EXPECT_TRUE(m_agent.WaitForLog("ReqUpdateSessionKey(open public key file failed", kWaitMs));
    // The request is given up where the failure is logged: a later request's
    // answer finds none sent before it.
    ASSERT_TRUE(AskAgentInfo());
    // No session-key request ever went out.
    EXPECT_EQ(0u, m_server->CountPackets(Quv::reqSessionKeyCid));
}

}  // namespace
