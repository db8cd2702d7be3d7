/*
 * Accounts for received bytes not yet released, per connection and in total, with each packet
 * costing its size plus PACKET_COST. All of it sits under one lock. ShouldHold reports that a
 * connection should stop reading when its own count reaches the per-connection limit or the total
 * reaches the total limit; 0 disables either limit. Release reports when such a hold may have
 * lifted.
 */
#include "recv_backlog.h"

#include <algorithm>

namespace tovr_lib {

void CRecvBacklog::SetLimits(uint64_t nPerConnect, uint64_t nTotal)
{
    CAutoLock lock(m_lock);
    m_nPerConnect = nPerConnect;
    m_nTotalLimit = nTotal;
}

bool CRecvBacklog::Enabled()
{
    CAutoLock lock(m_lock);
    return m_nPerConnect != 0 || m_nTotalLimit != 0;
}

void CRecvBacklog::Add(uint32_t nConnectId, uint32_t nSize)
{
    const uint64_t nCost = static_cast<uint64_t>(nSize) + PACKET_COST;
    CAutoLock lock(m_lock);
    m_mapBytes[nConnectId] += nCost;
    m_nTotal += nCost;
}

bool CRecvBacklog::Release(uint32_t nConnectId, uint32_t nSize)
{
    CAutoLock lock(m_lock);
    auto it = m_mapBytes.find(nConnectId);
    if (it == m_mapBytes.end()) {
        return false;
    }
    const bool bHeldBefore = HoldLocked(it->second);
    // The clamp keeps a release larger than the recorded amount from underflowing either count.
    const uint64_t nTaken = std::min<uint64_t>(it->second, static_cast<uint64_t>(nSize) + PACKET_COST);
    it->second -= nTaken;
    m_nTotal -= nTaken;
    const uint64_t nLeft = it->second;
    if (nLeft == 0) {
        // The entry is erased at zero, so Of returns 0 and ShouldHold returns false for the id.
        m_mapBytes.erase(it);
    }
    // The engine bound going back under its mark may free any connection.
    const bool bTotalCrossed = m_nTotalLimit != 0 && m_nTotal + nTaken >= m_nTotalLimit && m_nTotal < m_nTotalLimit;
    return (bHeldBefore && !HoldLocked(nLeft)) || bTotalCrossed;
}

bool CRecvBacklog::ShouldHold(uint32_t nConnectId)
{
    CAutoLock lock(m_lock);
    auto it = m_mapBytes.find(nConnectId);
    return it != m_mapBytes.end() && HoldLocked(it->second);
}

bool CRecvBacklog::HoldLocked(uint64_t nOwn) const
{
    // A connection with nothing pending is never held, even while the total is over its limit.
    if (nOwn == 0) {
        return false;
    }
    return (m_nPerConnect != 0 && nOwn >= m_nPerConnect) || (m_nTotalLimit != 0 && m_nTotal >= m_nTotalLimit);
}

uint64_t CRecvBacklog::Of(uint32_t nConnectId)
{
    CAutoLock lock(m_lock);
    auto it = m_mapBytes.find(nConnectId);
    return it == m_mapBytes.end() ? 0 : it->second;
}

uint64_t CRecvBacklog::Total()
{
    CAutoLock lock(m_lock);
    return m_nTotal;
}

}  // namespace tovr_lib
