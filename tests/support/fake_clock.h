// A clock that tests move by hand, for the agent's timers (agent_clock.h).
#ifndef QUV_TESTS_FAKE_CLOCK_H
#define QUV_TESTS_FAKE_CLOCK_H

#include <atomic>
#include <cstdint>

#include "agent_clock.h"

class CFakeClock : public IClock {
public:
    explicit CFakeClock(int64_t nStartSecond = 1800000000) : m_nowMs(nStartSecond * 1000) {}
    int64_t NowMilliSecond() const override { return m_nowMs.load(); }
    void Advance(int64_t nSeconds) { m_nowMs += nSeconds * 1000; }

private:
    std::atomic<int64_t> m_nowMs;
};

#endif
