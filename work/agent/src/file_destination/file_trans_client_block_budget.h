// CBlockBudget: the bytes of blocks that the destination's works have asked
// for and not yet written, across all works, against one limit
// (file_trans_client_window_budget_mb). Before a work asks for blocks it
// takes room here; it gives room back as it writes blocks, and all it holds
// when its window is replaced, its connection goes or it ends.
//
// A work that holds nothing and finds no room waits in line; works are let
// in first come, first served, and one that holds more blocks may not grow
// while any waits, so a waiting work is never starved:
//
//   TakeFirst ─fits, or nothing in flight at all─► granted (1..N blocks)
//       └─ no room, or others wait before it ──► queued ─room given back─► woken
//
// A work always gets at least one block once it is first in line and the
// budget is empty, so a block larger than the budget still moves. The
// total held stays within the limit, or one block when a single block is
// larger.
//
// A waiting work whose connection is gone steps away: it keeps its place,
// but blocks nobody while it reconnects; asking again brings it back there.
//
//   line: [A away] [B] [C]   B is first in line; TakeFirst(A) puts A back
//                            before B
//
// Thread ownership: every operation locks m_lock; the room callback runs
// without it, on the thread that gave room back. Called by the write
// threads (and the manager, for the limit).
#ifndef QUV_FILE_TRANS_CLIENT_BLOCK_BUDGET_H
#define QUV_FILE_TRANS_CLIENT_BLOCK_BUDGET_H

#include <cstdint>
#include <deque>
#include <functional>

#include "lock.h"

class CBlockBudget {
public:
    explicit CBlockBudget(uint64_t nLimit);
    CBlockBudget(const CBlockBudget&) = delete;
    CBlockBudget& operator=(const CBlockBudget&) = delete;

    // Owner, before use: called when waiting works may find room.
    void SetRoomCallback(std::function<void()> fun) { m_funRoom = std::move(fun); }
    void SetLimit(uint64_t nLimit) EXCLUDES(m_lock);

    // Up to nGetNum blocks of nGetSize bytes for a work that holds nothing:
    // those that fit, at least one; 0 when it has to wait (it keeps its
    // place in line until it is granted or leaves).
    uint32_t TakeFirst(uint32_t nWorkId, uint32_t nGetNum, uint32_t nGetSize) EXCLUDES(m_lock);
    // Up to nGetNum more blocks for a work that holds some: those that fit,
    // none while a work waits.
    uint32_t TakeMore(uint32_t nGetNum, uint32_t nGetSize) EXCLUDES(m_lock);
    // Bytes a work held are free again.
    void Give(uint64_t nBytes) EXCLUDES(m_lock);
    // The work no longer waits (it ended, or gave its window up).
    void Leave(uint32_t nWorkId) EXCLUDES(m_lock);
    // The waiting work cannot take room for now (its connection is gone):
    // it keeps its place, and the works behind it are served meanwhile.
    void StepAway(uint32_t nWorkId) EXCLUDES(m_lock);

    uint64_t Held() EXCLUDES(m_lock);
    // The most held at once since the last ResetPeak.
    uint64_t Peak() EXCLUDES(m_lock);
    void ResetPeak() EXCLUDES(m_lock);

private:
    struct Waiter {
        uint32_t nWorkId;
        bool bAway;
    };
    typedef std::deque<Waiter> WaitLine;

    // Out of line (Leave), or away keeping its place (StepAway).
    void LeaveLine(uint32_t nWorkId, bool bKeepPlace) EXCLUDES(m_lock);
    WaitLine::iterator FindLocked(uint32_t nWorkId) REQUIRES(m_lock);
    // The first waiter that is not away; end() when none.
    WaitLine::iterator FirstPresentLocked() REQUIRES(m_lock);
    // The blocks that fit, at most nGetNum.
    uint32_t FitLocked(uint32_t nGetNum, uint32_t nGetSize) const REQUIRES(m_lock);
    void TakeLocked(uint64_t nBytes) REQUIRES(m_lock);
    void NotifyRoom() EXCLUDES(m_lock);

    tovr_lib::CLock m_lock;
    uint64_t m_nLimit GUARDED_BY(m_lock);
    uint64_t m_nHeld GUARDED_BY(m_lock);
    uint64_t m_nPeak GUARDED_BY(m_lock);
    WaitLine m_deqWaiting GUARDED_BY(m_lock);  // first come first
    std::function<void()> m_funRoom;
};

#endif
