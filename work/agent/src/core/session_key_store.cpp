/*
 * Keeps the session keys the server issued, newest first and at most MAX_KEYS, plus the one key
 * request that may be pending. It also decides when the next request is due. The caller checks
 * NeedUpdate or UpdateDueTime, gets the serial and key data from BeginRequest, calls SetPending
 * once the request is sent and OnAnswerArrived when an answer comes, then Accept after checking
 * it. Key bytes are wiped with OPENSSL_cleanse when a key is evicted, when a pending request is
 * replaced or consumed, and when the store is destroyed.
 */
#include "session_key_store.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cassert>
#include <limits>

CSessionKeyStore::CSessionKeyStore() : m_timePreUpdateSessionKey(0), m_timeReqUpdateSessionKey(0), nReqSessionKeySn(0)
{}

CSessionKeyStore::~CSessionKeyStore()
{
    ClearPending();
    for (SessionKey& key : m_vecSessionKey) {
        // Key bytes are wiped before the vector frees them.
        OPENSSL_cleanse(&key.keyData[0], key.keyData.size());
    }
}

bool CSessionKeyStore::NeedUpdate(time_t now, bool bHeartbeatQueued, int nUpdateSecond) const
{
    return static_cast<int64_t>(now) >= UpdateDueTime(bHeartbeatQueued, nUpdateSecond);
}

int64_t CSessionKeyStore::UpdateDueTime(bool bHeartbeatQueued, int nUpdateSecond) const
{
    // Without a queued heartbeat there is no way to send a request, so none is ever due.
    if (!bHeartbeatQueued) {
        return std::numeric_limits<int64_t>::max();
    }
    // The pause counts from the last BeginRequest, whatever its outcome.
    const int64_t nEarliest = static_cast<int64_t>(m_timeReqUpdateSessionKey) + REQUEST_MIN_INTERVAL_SECOND;
    if (m_vecSessionKey.empty()) {
        return nEarliest;
    }
    // Renewal is due after the update interval, or once the newest key is
    // within the margin of its end.
    const SessionKey& newest = m_vecSessionKey.front();
    // A validSecond above 2147483647 turns negative here, so such a key counts as expiring before
    // its begin time.
    const int32_t nValid = static_cast<int32_t>(newest.validSecond);
    const int64_t nRenew = static_cast<int64_t>(m_timePreUpdateSessionKey) + nUpdateSecond;
    // Example: beginTime 1000 and validSecond 3600 give 1000 + 3600 - 30 + 1 = 4571, which is 29
    // seconds before the key ends at 4600.
    const int64_t nExpiring = static_cast<int64_t>(newest.beginTime) + nValid - EXPIRE_MARGIN_SECOND + 1;
    // Example: a request at 1000 gives nEarliest 1030. A key accepted at 1000 with nUpdateSecond
    // 600 gives nRenew 1600, and with nExpiring 4571 the result is 1600. After OnAnswerArrived,
    // nRenew is just nUpdateSecond, so the pause alone decides.
    return std::max(nEarliest, std::min(nRenew, nExpiring));
}

bool CSessionKeyStore::BeginRequest(time_t now, uint32_t& nSn, std::string& strKeyData)
{
    // Set first, so a failed RAND_bytes still waits out the pause.
    m_timeReqUpdateSessionKey = now;
    if (!m_vecSessionKey.empty()) {
        // A renewal asks for the next serial and sends the newest key's data.
        nSn = m_vecSessionKey.front().keySn + 1;
        strKeyData = m_vecSessionKey.front().keyData;
        return true;
    }
    uint32_t nSeed = static_cast<uint32_t>(now);
    // Mixes the current time into OpenSSL's pool before drawing.
    RAND_seed(&nSeed, sizeof(nSeed));
    unsigned char key[NEW_KEY_BYTES];
    if (RAND_bytes(key, sizeof(key)) != 1) {
        return false;
    }
    // The first key requested has serial 1.
    nSn = 1;
    strKeyData.assign(reinterpret_cast<const char*>(key), sizeof(key));
    // The stack copy of the fresh key is wiped once it has been copied out.
    OPENSSL_cleanse(key, sizeof(key));
    return true;
}

void CSessionKeyStore::SetPending(uint32_t nSn, const std::string& strKeyData)
{
    // Any earlier pending key data is wiped before it is replaced.
    ClearPending();
    nReqSessionKeySn = nSn;
    m_strReqSessionKeyData = strKeyData;
}

void CSessionKeyStore::Accept(uint32_t nId, uint32_t nKeySn, uint32_t nValidSecond, const std::string& strKeyData,
                              time_t now)
{
    // Inserting at the front keeps the vector newest first.
    m_vecSessionKey.insert(m_vecSessionKey.begin(), SessionKey{nId, nKeySn, now, nValidSecond, strKeyData});
    // With two keys held, a third evicts the oldest, which is wiped before it is removed.
    while (m_vecSessionKey.size() > MAX_KEYS) {
        SessionKey& oldest = m_vecSessionKey.back();
        OPENSSL_cleanse(&oldest.keyData[0], oldest.keyData.size());
        m_vecSessionKey.pop_back();
    }
    // The renewal interval restarts from the acceptance.
    m_timePreUpdateSessionKey = now;
    // Consumes the pending request, so HasPending is false afterwards.
    ClearPending();
    assert(m_vecSessionKey.size() <= MAX_KEYS);
}

std::string CSessionKeyStore::GetSessionKeyBySn(uint32_t nSn) const
{
    // The search runs newest first, so the newest key wins when two share a serial.
    for (const SessionKey& key : m_vecSessionKey) {
        if (key.keySn == nSn) {
            return key.keyData;
        }
    }
    return std::string();
}

void CSessionKeyStore::ClampClock(time_t now)
{
    // Acts only when the clock is now earlier than the last acceptance.
    if (m_timePreUpdateSessionKey > now) {
        m_timePreUpdateSessionKey = now;
        if (!m_vecSessionKey.empty()) {
            // A begin time left in the future would keep the key from
            // counting as expired for as long as the clock went back.
            m_vecSessionKey.front().validSecond = 0;
            if (m_vecSessionKey.front().beginTime > now) {
                m_vecSessionKey.front().beginTime = now;
            }
        }
    }
}

void CSessionKeyStore::ClearPending()
{
    // Only non-empty data is wiped.
    if (!m_strReqSessionKeyData.empty()) {
        OPENSSL_cleanse(&m_strReqSessionKeyData[0], m_strReqSessionKeyData.size());
    }
    m_strReqSessionKeyData.clear();
}
