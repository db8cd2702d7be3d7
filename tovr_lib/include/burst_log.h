#ifndef TOVR_LIB_BURST_LOG_H
#define TOVR_LIB_BURST_LOG_H

#include <cstdint>

namespace tovr_lib {

// One log line for a burst of like events instead of one per event: the
// first event of a burst is logged; the events within the interval after a
// logged line are only counted, and their number goes with the next line.
//
//   event ─► logged ──(counted ... counted)── interval over ─► next event logged, "N not logged"
//
// Thread ownership: the thread that owns the events (no lock).
class CBurstLog {
public:
    explicit CBurstLog(uint64_t nIntervalMilliSecond) : m_nIntervalMs(nIntervalMilliSecond) {}

    // Notes nEvents events at nNowMs (a monotonic clock): whether to log
    // them now; when so, nNotLogged is the number of events noted since the
    // last line and not logged.
    bool ShouldLog(uint64_t nNowMs, uint32_t nEvents, uint32_t& nNotLogged);
    // A new burst: the next event is logged.
    void Reset();

private:
    uint64_t m_nIntervalMs;
    bool m_bLogged = false;
    uint64_t m_nLastLogMs = 0;
    uint32_t m_nNotLogged = 0;
};

}  // namespace tovr_lib

#endif
