// CBlockBudget: room for blocks in flight across the destination's works.
#include "file_trans_client_block_budget.h"

#include <algorithm>
#include <cassert>

// Starts with nothing held, no peak and an empty line.
CBlockBudget::CBlockBudget(uint64_t nLimit) : m_nLimit(nLimit), m_nHeld(0), m_nPeak(0) {}

void CBlockBudget::SetLimit(uint64_t nLimit)
{
    {
        tovr_lib::CAutoLock lock(m_lock);
        m_nLimit = nLimit;
    }
    // Notified outside the lock, as every NotifyRoom call is.
    NotifyRoom();  // a larger limit may let waiting works in
}

uint32_t CBlockBudget::FitLocked(uint32_t nGetNum, uint32_t nGetSize) const
{
    // Nothing fits when the budget is full or the block size is 0, which also prevents the
    // division below from dividing by zero.
    if (m_nHeld >= m_nLimit || nGetSize == 0) {
        return 0;
    }
    // Example: limit 1,000,000, held 300,000 and size 262,144 give 700,000 / 262,144 = 2 blocks;
    // with nGetNum 5 the grant is 2.
    return static_cast<uint32_t>(std::min<uint64_t>(nGetNum, (m_nLimit - m_nHeld) / nGetSize));
}

void CBlockBudget::TakeLocked(uint64_t nBytes)
{
    m_nHeld += nBytes;
    // The peak is the largest held total since the last ResetPeak.
    m_nPeak = std::max(m_nPeak, m_nHeld);
}

CBlockBudget::WaitLine::iterator CBlockBudget::FindLocked(uint32_t nWorkId)
{
    return std::find_if(m_deqWaiting.begin(), m_deqWaiting.end(),
                        [nWorkId](const Waiter& waiter) { return waiter.nWorkId == nWorkId; });
}

CBlockBudget::WaitLine::iterator CBlockBudget::FirstPresentLocked()
{
    return std::find_if(m_deqWaiting.begin(), m_deqWaiting.end(), [](const Waiter& waiter) { return !waiter.bAway; });
}

uint32_t CBlockBudget::TakeFirst(uint32_t nWorkId, uint32_t nGetNum, uint32_t nGetSize)
{
    assert(nGetNum > 0);
    bool bNextMayFit = false;
    uint32_t nGranted = 0;
    {
        tovr_lib::CAutoLock lock(m_lock);
        auto itSelf = FindLocked(nWorkId);
        if (itSelf != m_deqWaiting.end()) {
            // A work that stepped away regains its old place when it asks again.
            itSelf->bAway = false;  // back at its place
        }
        const auto itFirst = FirstPresentLocked();
        // The work is first when no present waiter exists, or when it is the first present one.
        const bool bFirstInLine = itFirst == m_deqWaiting.end() || itFirst == itSelf;
        nGranted = bFirstInLine ? FitLocked(nGetNum, nGetSize) : 0;
        if (nGranted == 0 && bFirstInLine && m_nHeld == 0) {
            // Applies only when the work is first in line and nothing is held anywhere.
            nGranted = 1;  // a block larger than the whole budget
        }
        if (nGranted == 0) {
            // A new waiter joins at the back; a known one keeps its place.
            if (itSelf == m_deqWaiting.end()) {
                m_deqWaiting.push_back(Waiter{nWorkId, false});
            }
            return 0;
        }
        if (itSelf != m_deqWaiting.end()) {
            // A granted work leaves the line.
            m_deqWaiting.erase(itSelf);
        }
        TakeLocked(static_cast<uint64_t>(nGranted) * nGetSize);
        // Others are woken only when a present waiter remains and some room is left.
        bNextMayFit = FirstPresentLocked() != m_deqWaiting.end() && m_nHeld < m_nLimit;
    }
    if (bNextMayFit) {
        NotifyRoom();
    }
    return nGranted;
}

uint32_t CBlockBudget::TakeMore(uint32_t nGetNum, uint32_t nGetSize)
{
    tovr_lib::CAutoLock lock(m_lock);
    // No growth while a present waiter exists, so waiters are not starved; away waiters do not
    // block.
    if (FirstPresentLocked() != m_deqWaiting.end()) {
        return 0;
    }
    const uint32_t nGranted = FitLocked(nGetNum, nGetSize);
    TakeLocked(static_cast<uint64_t>(nGranted) * nGetSize);
    return nGranted;
}

void CBlockBudget::Give(uint64_t nBytes)
{
    if (nBytes == 0) {
        return;
    }
    bool bWaiting = false;
    {
        tovr_lib::CAutoLock lock(m_lock);
        assert(nBytes <= m_nHeld);
        // The min keeps the subtraction from wrapping below zero when asserts are off.
        m_nHeld -= std::min(m_nHeld, nBytes);
        bWaiting = FirstPresentLocked() != m_deqWaiting.end();
    }
    if (bWaiting) {
        NotifyRoom();
    }
}

void CBlockBudget::Leave(uint32_t nWorkId)
{
    LeaveLine(nWorkId, false);
}

void CBlockBudget::StepAway(uint32_t nWorkId)
{
    LeaveLine(nWorkId, true);
}

void CBlockBudget::LeaveLine(uint32_t nWorkId, bool bKeepPlace)
{
    bool bWasFirst = false;
    {
        tovr_lib::CAutoLock lock(m_lock);
        auto it = FindLocked(nWorkId);
        // An id that is not in line is a no-op.
        if (it == m_deqWaiting.end()) {
            return;
        }
        bWasFirst = it == FirstPresentLocked();
        if (bKeepPlace) {
            it->bAway = true;
        } else {
            m_deqWaiting.erase(it);
        }
        // Notifies only when the work was the first present waiter and another present waiter now
        // leads.
        bWasFirst = bWasFirst && FirstPresentLocked() != m_deqWaiting.end();
    }
    if (bWasFirst) {
        NotifyRoom();  // the next in line may fit
    }
}

uint64_t CBlockBudget::Held()
{
    tovr_lib::CAutoLock lock(m_lock);
    return m_nHeld;
}

uint64_t CBlockBudget::Peak()
{
    tovr_lib::CAutoLock lock(m_lock);
    return m_nPeak;
}

void CBlockBudget::ResetPeak()
{
    tovr_lib::CAutoLock lock(m_lock);
    // The peak restarts from the current held total.
    m_nPeak = m_nHeld;
}

void CBlockBudget::NotifyRoom()
{
    // Without a callback, nothing is notified.
    if (m_funRoom) {
        m_funRoom();
    }
}
