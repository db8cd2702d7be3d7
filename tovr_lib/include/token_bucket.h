#ifndef TOVR_LIB_TOKEN_BUCKET_H
#define TOVR_LIB_TOKEN_BUCKET_H

#include <atomic>
#include <cstdint>

#include "time_util.h"

namespace tovr_lib {

// Holds one direction of an engine's traffic to a rate in bytes per second.
//
// Refills are lazy and by reset: a refill happens only when a caller asks for
// one, at most once per period, and sets the count to one period's share of
// the rate (the quantum) instead of adding to what is left. A period in which
// nobody asks is lost, so no more than the rate passes per second.
//
// Threads: every operation but the two setters runs on the one engine thread
// that owns the bucket. The setters may be called from any thread; rate and
// period are single atomic words that the engine thread sees at its next use.
class CNetflowTokenBucket {
public:
    // Millisecond clock used for refill periods; must never go backwards in
    // normal use (the default is the monotonic clock).
    typedef MonotonicClockFun ClockFun;

    CNetflowTokenBucket();
    ~CNetflowTokenBucket();

    void SetGenMilliSecond(unsigned int nGenMilliSecond);
    void SetSpeed(unsigned int nSpeed);

    // Refills to one quantum when the count is below it and a period has
    // passed since the last refill.
    void GenNewToken();
    // Grants up to nNeedToken tokens and takes them from the count.
    unsigned int GetToken(unsigned int nNeedToken);
    // Gives back tokens that were granted and not used.
    void ReturnSomeToken(unsigned int nReturnToken);
    bool IsEmptyToken() const { return m_nToken == 0; }
    // Milliseconds until a refill may happen; 0 when one is due.
    unsigned int DisMilliSecondNextCanGenNewToken() const;

    // Replaces the clock; lets tests drive the bucket deterministically.
    void SetClock(ClockFun funClock) { m_funClock = funClock; }

    unsigned int GetSpeed() const { return m_nSpeed.load(std::memory_order_relaxed); }
    // Tokens of one refill: the rate times the period.
    uint64_t Quantum() const;

private:
    std::atomic<uint32_t> m_nGenMilliSecond;  // refill period in ms
    std::atomic<uint32_t> m_nSpeed;           // bytes per second
    uint32_t m_nToken;                        // may still pass before the next refill
    uint64_t m_nLastMilliSecond;              // clock reading at the last refill
    uint64_t m_nAllConsumToken;               // granted less given back (statistics)
    ClockFun m_funClock;
};

}  // namespace tovr_lib

#endif
