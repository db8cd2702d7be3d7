// The session keys that the work server issued to this agent and the one
// request for a new key that may be pending.
//
// Thread ownership: used only by the agent core thread; no lock.
//
//   no key ──request──► pending ──valid answer──► key 1 (newest first)
//                          ▲                          │ renewal due
//                          └──────── request sn+1 ◄───┘
//
// At most two keys are kept, so requests encrypted under the previous key stay
// readable until a third key arrives. An accepted answer consumes the pending
// request: replaying it cannot push a second copy in and evict the older key.
#ifndef QUV_SESSION_KEY_STORE_H
#define QUV_SESSION_KEY_STORE_H

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

class CSessionKeyStore {
public:
    struct SessionKey {
        uint32_t nId;
        uint32_t keySn;
        time_t beginTime;
        uint32_t validSecond;  // compared as a signed 32-bit value
        std::string keyData;
    };

    static const size_t MAX_KEYS = 2;
    static const int REQUEST_MIN_INTERVAL_SECOND = 30;
    static const int EXPIRE_MARGIN_SECOND = 30;
    static const size_t NEW_KEY_BYTES = 16;

    CSessionKeyStore();
    ~CSessionKeyStore();
    CSessionKeyStore(const CSessionKeyStore&) = delete;
    CSessionKeyStore& operator=(const CSessionKeyStore&) = delete;

    // Whether a request is due at `now`.
    bool NeedUpdate(time_t now, bool bHeartbeatQueued, int nUpdateSecond) const;
    // The second from which a request is due; INT64_MAX while none can be.
    int64_t UpdateDueTime(bool bHeartbeatQueued, int nUpdateSecond) const;

    // Starts a request at `now` (the 30-second pause counts from here even when
    // the request fails later): the next serial number and the key data to send
    // under RSA. False when no random key could be drawn.
    bool BeginRequest(time_t now, uint32_t& nSn, std::string& strKeyData);
    // The request went out: its answer is decrypted with this key data.
    void SetPending(uint32_t nSn, const std::string& strKeyData);
    bool HasPending() const { return !m_strReqSessionKeyData.empty(); }
    uint32_t PendingSn() const { return nReqSessionKeySn; }
    const std::string& PendingKeyData() const { return m_strReqSessionKeyData; }

    // An answer arrived: until it is accepted the next request is due as soon
    // as the pause allows.
    void OnAnswerArrived() { m_timePreUpdateSessionKey = 0; }
    // Stores a checked key as the newest and consumes the pending request.
    void Accept(uint32_t nId, uint32_t nKeySn, uint32_t nValidSecond, const std::string& strKeyData, time_t now);

    // Key data of the newest key with that serial number; empty when none.
    std::string GetSessionKeyBySn(uint32_t nSn) const;

    // The clock went back: restart the renewal interval and make the newest
    // key due for renewal.
    void ClampClock(time_t now);

    size_t KeyCount() const { return m_vecSessionKey.size(); }

private:
    void ClearPending();

    time_t m_timePreUpdateSessionKey;  // newest key accepted; 0 none/answer being handled
    time_t m_timeReqUpdateSessionKey;  // last request made
    uint32_t nReqSessionKeySn;
    std::string m_strReqSessionKeyData;
    std::vector<SessionKey> m_vecSessionKey;  // newest first
};

#endif
