#ifndef TOVR_LIB_RECV_BACKLOG_H
#define TOVR_LIB_RECV_BACKLOG_H

#include <cstdint>
#include <map>

#include "lock.h"

namespace tovr_lib {

// The bytes an engine has received and handed to its user that the user has
// not processed yet, per connection and in all, and the bounds past which
// the engine stops reading: however fast a peer sends, the process holds
// about these bounds for it, and the kernel's flow control slows the peer.
//
//   engine thread: Add ─► receive queue ─► the user's threads ─► Release
//
// A connection is held (not read) while its own count is at or over the
// per-connection bound, or while the total is at or over the engine bound
// and the connection has something unprocessed: a peer whose packets are
// processed as they come is read on while others fill the engine's room.
// Bounds are high-water marks; a packet is never cut or refused for them.
// Each packet counts its size and PACKET_COST besides, what holding it costs
// on top (queue entry, request object), so that small packets are bounded
// by what they take, not by their bytes alone.
//
// Thread ownership: any thread; m_lock guards everything.
class CRecvBacklog {
public:
    static const uint32_t PACKET_COST = 256;

    // 0 switches a bound off; both 0: nothing is counted.
    void SetLimits(uint64_t nPerConnect, uint64_t nTotal);
    bool Enabled();
    // Before the packet of nSize bytes is queued, so its release never comes first.
    void Add(uint32_t nConnectId, uint32_t nSize);
    // The packet of nSize bytes is processed. True when the release may let a
    // held connection be read again. What was never counted (counting was
    // off) is ignored.
    bool Release(uint32_t nConnectId, uint32_t nSize);
    bool ShouldHold(uint32_t nConnectId);
    uint64_t Of(uint32_t nConnectId);
    uint64_t Total();

private:
    bool HoldLocked(uint64_t nOwn) const REQUIRES(m_lock);

    CLock m_lock;
    uint64_t m_nPerConnect GUARDED_BY(m_lock) = 0;
    uint64_t m_nTotalLimit GUARDED_BY(m_lock) = 0;
    uint64_t m_nTotal GUARDED_BY(m_lock) = 0;
    std::map<uint32_t, uint64_t> m_mapBytes GUARDED_BY(m_lock);  // connections with a count above 0
};

}  // namespace tovr_lib

#endif
