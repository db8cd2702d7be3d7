#ifndef TOVR_LIB_CONNECT_ID_COUNTER_H
#define TOVR_LIB_CONNECT_ID_COUNTER_H

#include <atomic>
#include <cstdint>
#include <mutex>

namespace tovr_lib {

// Source of connection ids: seeded with the current time in seconds at its
// first use, incremented before each id and once more when it wraps to 0, so
// ids are never 0 and are not given out again before the counter wraps.
// Safe to call from any thread.
class CConnectIdCounter {
public:
    CConnectIdCounter();
    uint32_t Next();

private:
    std::once_flag m_seedOnce;
    std::atomic<uint32_t> m_nLastId;
};

}  // namespace tovr_lib

#endif
