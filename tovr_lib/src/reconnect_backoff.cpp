/*
 * Decides the pause before a reconnect. A connection that lived at least nCapMs resets the streak
 * and reconnects at once. Each consecutive short-lived connection doubles the pause from
 * kFirstPauseMs up to the cap, and the actual wait is drawn from [pause/2, pause].
 */
#include "reconnect_backoff.h"

namespace tovr_lib {

CReconnectBackoff::CReconnectBackoff(uint32_t nSeed) : m_nConnectedMs(0), m_nStreak(0), m_random(nSeed) {}

void CReconnectBackoff::OnConnected(uint64_t nNowMs)
{
    m_nConnectedMs = nNowMs;
}

uint32_t CReconnectBackoff::OnBroken(uint64_t nNowMs, uint32_t nCapMs)
{
    // A clock that went backwards counts as zero time lived.
    const uint64_t nLived = nNowMs >= m_nConnectedMs ? nNowMs - m_nConnectedMs : 0;
    if (nLived >= nCapMs) {
        m_nStreak = 0;
        return 0;
    }
    ++m_nStreak;
    // Doubling stops once the cap is reached, so the shift never overflows.
    uint64_t nPause = kFirstPauseMs;
    for (uint32_t i = 1; i < m_nStreak && nPause < nCapMs; ++i) {
        nPause *= 2;
    }
    if (nPause > nCapMs) {
        nPause = nCapMs;
    }
    const uint32_t nHalf = static_cast<uint32_t>(nPause / 2);
    // The draw is uniform over [nHalf, nPause] inclusive. Example: a pause of 1000 gives a value
    // from 500 to 1000.
    return nHalf + static_cast<uint32_t>(m_random() % (static_cast<uint32_t>(nPause) - nHalf + 1));
}

}  // namespace tovr_lib
