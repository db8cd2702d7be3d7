#ifndef TOVR_LIB_RECONNECT_BACKOFF_H
#define TOVR_LIB_RECONNECT_BACKOFF_H

#include <cstdint>
#include <random>

namespace tovr_lib {

// Paces reconnects after connections that break soon after they were made
// (a server that accepts and closes at once would otherwise be reconnected
// thousands of times a second). A connection is short-lived when it lasted
// less than the failed-connect pause; each short-lived one in a row doubles
// the pause before the next connect, from kFirstPauseMs up to that pause,
// and a random part spreads many agents apart:
//
//   streak:  1      2       3       4 ...        n
//   pause:   ~50ms  ~100ms  ~200ms  ~400ms ...   ~cap   (each in [p/2, p])
//
// A connection that lasts ends the streak.
//
// Ownership: one instance belongs to the client thread; times are passed in,
// so the arithmetic is tested without a clock.
class CReconnectBackoff {
public:
    static constexpr uint32_t kFirstPauseMs = 50;

    explicit CReconnectBackoff(uint32_t nSeed);

    void OnConnected(uint64_t nNowMs);
    // The connection made last broke at nNowMs; nCapMs is the failed-connect
    // pause. Returns the pause before the next connect: 0 when the connection
    // had lasted (the streak ends).
    uint32_t OnBroken(uint64_t nNowMs, uint32_t nCapMs);
    // Short-lived connections in a row so far.
    uint32_t Streak() const { return m_nStreak; }
    // Another server is next: its connections start a streak of their own.
    void Reset() { m_nStreak = 0; }

private:
    uint64_t m_nConnectedMs;
    uint32_t m_nStreak;
    std::minstd_rand m_random;
};

}  // namespace tovr_lib

#endif  // TOVR_LIB_RECONNECT_BACKOFF_H
