#ifndef TOVR_LIB_CONNECT_DEADLINES_H
#define TOVR_LIB_CONNECT_DEADLINES_H

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <utility>

#include "burst_log.h"
#include "time_util.h"

namespace tovr_lib {

// Connections an engine closes once a time has run out since their clock
// started: peers that take nothing of what is sent to them, connections that
// sent no valid request. All share one period, so the connection whose clock
// started first is due first:
//
//   Watch(id, start) ─► watched ─(start + period <= now)─► CloseDue: closed, or watched again from now
//                          │
//                          └─ Forget(id): progress, a confirmation, a close for another reason
//
// A period of 0 closes nothing; the connections stay watched in their order.
// The closes of a pass are logged as one WARNING line, at most one per burst.
//
// Thread ownership: the engine thread alone uses the connections and the
// log (no lock); the period is an atomic word any thread sets, read at its
// next use.
class CConnectDeadlines {
public:
    // pszCloseLine: the line's text up to ", time: ", which the counts follow.
    CConnectDeadlines(const char* pszCloseLine, uint64_t nBurstLogMilliSecond);

    void SetPeriodSecond(uint32_t nSecond) { m_nPeriodSecond.store(nSecond, std::memory_order_relaxed); }
    uint32_t PeriodSecond() const { return m_nPeriodSecond.load(std::memory_order_relaxed); }

    bool IsWatched(uint32_t nConnectId) const { return m_mapStartById.count(nConnectId) != 0; }
    // Starts the connection's clock at nStartMs (again, when it ran already).
    void Watch(uint32_t nConnectId, uint64_t nStartMs);
    void Forget(uint32_t nConnectId);
    bool Empty() const { return m_mapStartById.empty(); }
    // The connection whose clock started first; the set must not be empty.
    uint32_t First() const;
    // The monotonic ms when the first connection is due; UINT64_MAX when
    // none is watched or the period is 0.
    uint64_t NextDeadlineMs() const;

    // Closes the connections due now, the first due first: close(id) closes
    // one and returns true, or returns false to give it the whole period
    // again from now. The clock is read only when a connection is watched
    // under a period, so an engine that uses neither pays nothing per pass.
    template <class Close>
    void CloseDue(MonotonicClockFun funClock, Close&& close);

    // The end of an engine's run: nothing watched, and the next close starts
    // a burst of its own.
    void Clear();

private:
    void LogClosed(uint64_t nNowMs, uint32_t nClosed);

    const char* m_pszCloseLine;
    std::atomic<uint32_t> m_nPeriodSecond;
    std::map<uint32_t, uint64_t> m_mapStartById;
    std::set<std::pair<uint64_t, uint32_t>> m_setByStart;  // (start ms, id): the first is due first
    CBurstLog m_closeLog;
};

template <class Close>
void CConnectDeadlines::CloseDue(MonotonicClockFun funClock, Close&& close)
{
    if (PeriodSecond() == 0 || Empty()) {
        return;
    }
    const uint64_t nNowMs = funClock();
    uint32_t nClosed = 0;
    while (NextDeadlineMs() <= nNowMs) {
        // Forgotten before the close, so that each turn takes one connection
        // off the due ones, whatever the close does.
        const uint32_t nConnectId = First();
        Forget(nConnectId);
        if (close(nConnectId)) {
            ++nClosed;
        } else {
            Watch(nConnectId, nNowMs);
        }
    }
    if (nClosed != 0) {
        LogClosed(nNowMs, nClosed);
    }
}

}  // namespace tovr_lib

#endif
