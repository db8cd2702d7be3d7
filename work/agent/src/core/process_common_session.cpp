// CProcessCommon: session keys issued by the work server under its RSA public
// key, and the encrypted requests decrypted with them. Key material never
// reaches a log line.
#include <openssl/crypto.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "agent_globals.h"
#include "log.h"
#include "process_common.h"
#include "public_key_file.h"
#include "quv_encrypt.h"
#include "quv_pkt_plain_requests.h"

namespace {
// Sent as moduleType in every request and confirmation, and an answer carrying any other
// moduleType is rejected in OpenSessionKeyAnswer.
const int MODULE_TYPE_AGENT = 2;
// From the agent's working directory, whatever configuration file it was given.
const char* const PUBLIC_KEY_FILE = "../etc/publickey.pem";

// Lets every early return in the callers release the key through quv_encrypt; callers still call
// reset() once the key is no longer needed, before they send.
struct RsaKeyDeleter {
    void operator()(RSA* pKey) const { quv_encrypt::FreeRSAPublicKey(pKey); }
};
typedef std::unique_ptr<RSA, RsaKeyDeleter> RsaKeyPtr;

// Owns a plaintext buffer and wipes it before freeing.
struct PlainText {
    // Filled through &p and &nLen by quv_encrypt::AESDecrypt; while it stays null the destructor
    // does nothing.
    unsigned char* p = nullptr;
    uint32_t nLen = 0;
    ~PlainText()
    {
        if (p != nullptr) {
            // The wipe comes before delete[] so that decrypted key bytes or request fields are not
            // left in freed heap memory.
            OPENSSL_cleanse(p, nLen);
            delete[] p;
        }
    }
};

// Reads the work server's public key; logs the failure under the caller's name.
RsaKeyPtr ReadPublicKey(const std::string& strPath, const char* pszWho)
{
    RSA* pKey = nullptr;
    // A return of -1 means the file could not be opened; any other non-zero value means it was
    // read but held no usable key. In both cases pKey may stay null, so callers test the returned
    // pointer with !key.
    int nRet = quv_encrypt::ReadRSAPublicKey(&pKey, strPath);
    if (nRet == -1) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR, "CProcessCommon::%s(open public key file failed, %s)", pszWho,
                      strPath.c_str());
    } else if (nRet != 0) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR, "CProcessCommon::%s(read public key file failed)", pszWho);
    }
    return RsaKeyPtr(pKey);
}
}  // namespace

std::string CProcessCommon::PublicKeyFilePath() const
{
    // Goes through procfs so the relative key path is taken from the agent's working directory,
    // e.g. pid 4321 gives "/proc/4321/cwd/../etc/publickey.pem".
    return "/proc/" + std::to_string(getpid()) + "/cwd/" + PUBLIC_KEY_FILE;
}

void CProcessCommon::TellUnreadablePublicKey() const
{
    const std::string strPath = PublicKeyFilePath();
    // An empty problem means the key reads, and nothing is logged; otherwise the warning gives
    // both the configured relative path and the resolved one.
    const std::string strProblem = PublicKeyFileProblem(strPath);
    if (!strProblem.empty()) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CProcessCommon::LoadCfg(the public key %s, no session key can be had and encrypted works are "
                      "dropped, file: %s, path: %s)",
                      strProblem.c_str(), PUBLIC_KEY_FILE, ResolvedPath(strPath).c_str());
    }
}

bool CProcessCommon::NeedUpdateSessionKey() const
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    // The decision belongs to m_sessionKeys, fed with the current time, the heartbeat flag and the
    // configured renewal interval; only the run thread may ask.
    return m_sessionKeys.NeedUpdate(g_timeNow, m_bHeartbeat, m_nSessionKeyUpdateSecond);
}

// Encrypts an encoding under the public key; the caller holds m_lock while the
// encoding lives in the shared encode buffer. 0 or the failure code.
static int EncryptEncoded(RSA* pKey, const char* pEncoded, uint32_t nLen, std::string& strEncData)
{
    unsigned char* pOut = nullptr;
    uint32_t nOutLen = 0;
    // With PKCS#1 padding the plaintext must be shorter than the RSA modulus, so only small
    // encoded values fit. pOut belongs to this function and is released with delete[] after the
    // copy. On failure strEncData is left untouched.
    int nRet = quv_encrypt::RSAPublicEncrypt(&pOut, &nOutLen, reinterpret_cast<const unsigned char*>(pEncoded), nLen,
                                             pKey, quv_encrypt::QUV_RSA_PKCS1_PADDING);
    if (nRet == 0) {
        strEncData.assign(reinterpret_cast<const char*>(pOut), nOutLen);
        delete[] pOut;
    }
    return nRet;
}

void CProcessCommon::ReqUpdateSessionKey()
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    // Read once so that the log line, the inner keyId and the outer keyId all carry the same
    // value.
    const uint32_t nAgentId = g_nAgentId;
    tovr_lib::Log(tovr_lib::LOG_LEVEL_INFO,
                  "CProcessCommon::ReqUpdateSessionKey(send request new session key to server, agent id:%u)", nAgentId);
    uint32_t nSn = 0;
    std::string strKeyData;
    // Gives the serial number of this request and the key data sent inside it; SetPending later
    // stores that key data, and it decrypts the server's answer.
    if (!m_sessionKeys.BeginRequest(g_timeNow, nSn, strKeyData)) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR, "CProcessCommon::ReqUpdateSessionKey(make random key failed)");
        return;
    }
    // The file is read again for each request, so a replaced key file takes effect at the next
    // renewal without a restart.
    RsaKeyPtr key = ReadPublicKey(PublicKeyFilePath(), "ReqUpdateSessionKey");
    if (!key) {
        return;
    }
    std::string strEncData;
    int nRet = -1;
    {
        // The lock is required because the encoding lives in the shared encode buffer. Encryption
        // and wiping both happen before the lock is released, so no other sender can overwrite or
        // read the plaintext key.
        tovr_lib::CAutoLock lock(m_lock);
        ReqSessionKeyEncData inner;
        inner.oldKeyData.ReSet(strKeyData.data(), strKeyData.size());
        inner.keyId = static_cast<int>(nAgentId);
        inner.keySn = static_cast<int>(nSn);
        uint32_t nLen = 0;
        char* pEncoded = PacketObjToBuffer(nLen, inner);
        if (pEncoded != nullptr) {
            nRet = EncryptEncoded(key.get(), pEncoded, nLen, strEncData);
            // The shared buffer is reused for later messages, so the encoded key must not stay in
            // it.
            OPENSSL_cleanse(pEncoded, nLen);
        }
        // inner holds its own copy of the key bytes, which must be wiped as well.
        OPENSSL_cleanse(static_cast<char*>(inner.oldKeyData), inner.oldKeyData.Len());
    }
    key.reset();
    // On failure nothing is marked pending and no request is sent; only the local key copy is
    // wiped.
    if (nRet != 0) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR, "CProcessCommon::ReqUpdateSessionKey(RSA encrypt error, errno:%d)",
                      nRet);
        OPENSSL_cleanse(&strKeyData[0], strKeyData.size());
        return;
    }
    ReqSessionKey req;
    req.moduleType = MODULE_TYPE_AGENT;
    req.keyId = static_cast<int>(nAgentId);
    req.publicKeyVersion = static_cast<int>(m_nPublicKeyVersion.load());
    req.encData.ReSet(strEncData.data(), strEncData.size());
    // Must come before the local copy is wiped: the stored copy is the only one left to decrypt
    // the answer.
    m_sessionKeys.SetPending(nSn, strKeyData);
    OPENSSL_cleanse(&strKeyData[0], strKeyData.size());
    SendToServer(req, Quv::reqSessionKeyCid, 0);
}

void CProcessCommon::DealRspSessionKey(const RspSessionKey& rsp)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    tovr_lib::Log(tovr_lib::LOG_LEVEL_INFO, "CProcessCommon::DealRspSessionKey(deal rsp session key)");
    // Called before any check, so an answer that is rejected below still reaches m_sessionKeys.
    m_sessionKeys.OnAnswerArrived();
    const uint32_t nAgentId = g_nAgentId;
    RspSessionKeyEncData inner;
    if (!OpenSessionKeyAnswer(rsp, nAgentId, inner)) {
        return;
    }
    // The key is copied out and the decoded copy wiped at once, so only strNewKey holds it;
    // strNewKey itself is wiped on every path at the end.
    std::string strNewKey = OctsToString(inner.keyData);
    OPENSSL_cleanse(static_cast<char*>(inner.keyData), inner.keyData.Len());
    // The cast through int makes a negative keySn wrap, e.g. -1 becomes 4294967295.
    // CheckNewSessionKey uses the same cast, so the two values compare alike.
    const uint32_t nNewSn = static_cast<uint32_t>(static_cast<int>(inner.keySn));
    // The short-circuit means no confirmation is sent for a key that fails the checks. A key whose
    // confirmation cannot be encrypted or sent is not accepted either.
    if (CheckNewSessionKey(inner, strNewKey, nAgentId) && ConfirmSessionKey(rsp, nAgentId, nNewSn)) {
        m_sessionKeys.Accept(nAgentId, nNewSn, static_cast<uint32_t>(static_cast<int>(inner.validSecond)), strNewKey,
                             g_timeNow);
    }
    OPENSSL_cleanse(&strNewKey[0], strNewKey.size());
}

// The answer to our pending request, decrypted with the key we sent and
// decoded into inner; false (logged) when it is none.
bool CProcessCommon::OpenSessionKeyAnswer(const RspSessionKey& rsp, uint32_t nAgentId, RspSessionKeyEncData& inner)
{
    const int nRet = rsp.ret;
    if (nRet != 0) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR, "CProcessCommon::DealRspSessionKey(rsp session key error, ret:%d)",
                      nRet);
        return false;
    }
    const int nModuleType = rsp.moduleType;
    const int nKeyId = rsp.keyId;
    // A missing pending request is rejected as well, since without one there is no key to decrypt
    // with. The log shows only the pending key's length.
    if (nModuleType != MODULE_TYPE_AGENT || static_cast<uint32_t>(nKeyId) != nAgentId || !m_sessionKeys.HasPending()) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR,
                      "CProcessCommon::DealRspSessionKey(rsp session key error, module type:%d, keyId:%d, keyLen:%u)",
                      nModuleType, nKeyId, static_cast<uint32_t>(m_sessionKeys.PendingKeyData().size()));
        return false;
    }
    PlainText plain;
    const char* pEnc = rsp.encData;
    // A null encData is passed with length 0 rather than reading Len() of nothing.
    int nDecRet = quv_encrypt::AESDecrypt(&plain.p, &plain.nLen, reinterpret_cast<const unsigned char*>(pEnc),
                                          pEnc != nullptr ? static_cast<uint32_t>(rsp.encData.Len()) : 0,
                                          m_sessionKeys.PendingKeyData());
    if (nDecRet != 0) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR, "CProcessCommon::DealRspSessionKey(decrypt error, errno:%d)", nDecRet);
        return false;
    }
    size_t nUsed = 0;
    // nUsed is not looked at; parse success alone decides.
    if (tovr_lib::ParseFromBuffer(inner, nUsed, reinterpret_cast<const char*>(plain.p), plain.nLen) != 0) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR, "CProcessCommon::DealRspSessionKey(parse from encData error)");
        return false;
    }
    return true;
}

// The new key is for the request we sent, for this agent, and one AES can use.
bool CProcessCommon::CheckNewSessionKey(const RspSessionKeyEncData& inner, const std::string& strNewKey,
                                        uint32_t nAgentId)
{
    const uint32_t nNewSn = static_cast<uint32_t>(static_cast<int>(inner.keySn));
    const uint32_t nInnerKeyId = static_cast<uint32_t>(static_cast<int>(inner.keyId));
    // A serial number other than the pending one marks an answer to some other request, which is
    // dropped without touching the pending state.
    if (nNewSn != m_sessionKeys.PendingSn() || nInnerKeyId != nAgentId) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR,
                      "CProcessCommon::DealRspSessionKey(enc data error, keySn:%u-%u, keyId:%u-%u)", nNewSn,
                      m_sessionKeys.PendingSn(), nInnerKeyId, nAgentId);
        return false;
    }
    // A key AES cannot use would make every later request and renewal fail.
    if (!quv_encrypt::IsValidAESKeyLength(strNewKey.size())) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR, "CProcessCommon::DealRspSessionKey(key length error, keyLen:%u)",
                      static_cast<uint32_t>(strNewKey.size()));
        return false;
    }
    return true;
}

// Tells the server that the key nNewSn is taken, encrypted under its public
// key; false (logged) when that cannot be done.
bool CProcessCommon::ConfirmSessionKey(const RspSessionKey& rsp, uint32_t nAgentId, uint32_t nNewSn)
{
    // Encrypted under the server's public key like the request, so the file is read again here.
    RsaKeyPtr key = ReadPublicKey(PublicKeyFilePath(), "DealRspSessionKey");
    if (!key) {
        return false;
    }
    std::string strEncData;
    int nEncRet = -1;
    {
        // Same shared-buffer rule as in ReqUpdateSessionKey. The value holds only the id and
        // serial number, so the encoding is not wiped.
        tovr_lib::CAutoLock lock(m_lock);
        RspSessionKeyUsedEncData used;
        used.keyId = static_cast<int>(nAgentId);
        used.keySn = static_cast<int>(nNewSn);
        uint32_t nLen = 0;
        char* pEncoded = PacketObjToBuffer(nLen, used);
        if (pEncoded != nullptr) {
            nEncRet = EncryptEncoded(key.get(), pEncoded, nLen, strEncData);
        }
    }
    key.reset();
    if (nEncRet != 0) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR, "CProcessCommon::DealRspSessionKey(RSA encrypt error, errno:%d)",
                      nEncRet);
        return false;
    }
    RspSessionKeyUsed confirm;
    confirm.ret = 0;
    confirm.moduleType = MODULE_TYPE_AGENT;
    confirm.keyId = static_cast<int>(nAgentId);
    confirm.publicKeyVersion = static_cast<int>(m_nPublicKeyVersion.load());
    confirm.encData.ReSet(strEncData.data(), strEncData.size());
    // The confirmation is routed back to the server that sent the answer: its source becomes our
    // destination.
    confirm.routeDstServerIp = static_cast<int>(rsp.routeSrcServerIp);
    confirm.routeDstServerId = static_cast<int>(rsp.routeSrcServerId);
    SendToServer(confirm, Quv::rspSessionKeyUsedCid, 0);
    return true;
}

// Decrypts the AES part of an encrypted request into strPlain; logs the
// handler's WARNING lines on failure.
bool CProcessCommon::DecryptEncData(uint32_t nKeySn, const AsnOcts& encData, std::string& strPlain, const char* pszWho)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    // An empty result means no key is known for that serial number, and the request is dropped
    // with a warning.
    std::string strKey = m_sessionKeys.GetSessionKeyBySn(nKeySn);
    if (strKey.empty()) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING, "CProcessCommon::%s(no session key, keySn:%u)", pszWho, nKeySn);
        return false;
    }
    PlainText plain;
    const char* pEnc = encData;
    int nRet = quv_encrypt::AESDecrypt(&plain.p, &plain.nLen, reinterpret_cast<const unsigned char*>(pEnc),
                                       pEnc != nullptr ? static_cast<uint32_t>(encData.Len()) : 0, strKey);
    // Wiped straight after decryption, whether or not it succeeded.
    OPENSSL_cleanse(&strKey[0], strKey.size());
    if (nRet != 0) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING, "CProcessCommon::%s(decrypt error)", pszWho);
        return false;
    }
    // strPlain now holds the plaintext; ParseInner wipes it after decoding.
    strPlain.assign(reinterpret_cast<const char*>(plain.p), plain.nLen);
    return true;
}

// Decodes the decrypted inner value and wipes the plaintext.
template <class T>
static bool ParseInner(T& inner, std::string& strPlain, const char* pszWho)
{
    size_t nUsed = 0;
    int nRet = tovr_lib::ParseFromBuffer(inner, nUsed, strPlain.data(), static_cast<uint32_t>(strPlain.size()));
    // Wiped before the result is checked, so the failure path wipes it too.
    OPENSSL_cleanse(&strPlain[0], strPlain.size());
    if (nRet != 0) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING, "CProcessCommon::%s(parse from buffer error)", pszWho);
        return false;
    }
    return true;
}

// Decrypts and decodes the inner value of an encrypted request.
template <class Enc, class Inner>
bool CProcessCommon::DecryptEncRequest(const Enc& req, Inner& inner, const char* pszWho)
{
    std::string strPlain;
    // The && keeps ParseInner from running on a failed decryption, so it only ever sees decrypted
    // bytes.
    return DecryptEncData(static_cast<uint32_t>(static_cast<int>(req.keySn)), req.encData, strPlain, pszWho) &&
           ParseInner(inner, strPlain, pszWho);
}

// Command requests: takes the routing of the request as the latest, then
// decrypts and decodes its inner value.
template <class Enc, class Inner>
bool CProcessCommon::OpenEncRequest(const Enc& req, Inner& inner, const char* pszWho)
{
    // The routing is recorded before decryption, so a request that then fails to decrypt still
    // becomes the latest source. Both values pass through int to uint32_t.
    m_nNowSrcServerIp = static_cast<uint32_t>(static_cast<int>(req.routeSrcServerIp));
    m_nNowSrcServerId = static_cast<uint32_t>(static_cast<int>(req.routeSrcServerId));
    return DecryptEncRequest(req, inner, pszWho);
}

// Each handler below opens the request and makes its plain twin, which takes
// the plain path: the same de-duplication, calls and replies.
void CProcessCommon::ReqCmdCreateEnc(const ReqWorkCmdCreateEnc& req)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    ReqWorkCmdCreateEncData inner;
    // The handler name given here appears in each warning logged while opening the request.
    if (!OpenEncRequest(req, inner, "ReqCmdCreateEnc")) {
        return;
    }
    ReqWorkCmdCreate plain;
    // The plain request is built from the outer request and the decrypted inner value, then
    // handled exactly as if it had arrived unencrypted.
    MakePlainRequest(req, inner, plain);
    ReqCmdCreate(plain);
}

void CProcessCommon::ReqCmdSetActionEnc(const ReqWorkCmdSetActionEnc& req)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    ReqWorkCmdSetActionEncData inner;
    if (!OpenEncRequest(req, inner, "ReqCmdSetActionEnc")) {
        return;
    }
    ReqWorkCmdSetAction plain;
    MakePlainRequest(req, inner, plain);
    ReqCmdSetAction(plain);
}

// File handlers leave the command routing alone.
void CProcessCommon::ReqFileDstCreateEnc(const ReqWorkFileDstCreateEnc& req)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    ReqWorkFileDstCreateEncData inner;
    // DecryptEncRequest rather than OpenEncRequest, so m_nNowSrcServerIp and m_nNowSrcServerId
    // keep their values.
    if (!DecryptEncRequest(req, inner, "ReqFileDstCreateEnc")) {
        return;
    }
    ReqWorkFileDstCreate plain;
    MakePlainRequest(req, inner, plain);
    ReqFileDstCreate(plain);
}

void CProcessCommon::ReqFileDstSetActionEnc(const ReqWorkFileDstSetActionEnc& req)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    ReqWorkFileDstSetActionEncData inner;
    if (!DecryptEncRequest(req, inner, "ReqFileDstSetActionEnc")) {
        return;
    }
    ReqWorkFileDstSetAction plain;
    MakePlainRequest(req, inner, plain);
    ReqFileDstSetAction(plain);
}

void CProcessCommon::ReqFileDstCreate2Enc(const ReqWorkFileDstCreate2Enc& req)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    ReqWorkFileDstCreate2EncData inner;
    if (!DecryptEncRequest(req, inner, "ReqFileDstCreate2Enc")) {
        return;
    }
    ReqWorkFileDstCreate2 plain;
    MakePlainRequest(req, inner, plain);
    ReqFileDstCreate2(plain);
}

// The file's MD5 travels only in the encrypted registration: the plain one has
// no member for it, and the source side checks the file against it.
void CProcessCommon::ReqFileSrcCreateEnc(const ReqWorkFileSrcCreateEnc& req)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    ReqWorkFileSrcCreateEncData inner;
    if (!DecryptEncRequest(req, inner, "ReqFileSrcCreateEnc")) {
        return;
    }
    ReqWorkFileSrcCreate plain;
    QuvOcts fileMd5;
    // The fourth argument receives the MD5 from the inner value; it is converted to a string and
    // passed next to the plain request.
    MakePlainRequest(req, inner, plain, fileMd5);
    const std::string strMd5 = OctsToString(fileMd5);
    tovr_lib::Log(tovr_lib::LOG_LEVEL_DEBUG, "CProcessCommon::ReqFileSrcCreateEnc(file md5: %s)", strMd5.c_str());
    ReqFileSrcCreate(plain, strMd5);
}
