/*
 * Lets one log through per interval, adds up the events it holds back, and hands that sum to the
 * next log it allows; Reset starts over.
 */
#include "burst_log.h"

namespace tovr_lib {

bool CBurstLog::ShouldLog(uint64_t nNowMs, uint32_t nEvents, uint32_t& nNotLogged)
{
    if (m_bLogged && nNowMs - m_nLastLogMs < m_nIntervalMs) {
        m_nNotLogged += nEvents;
        return false;
    }
    nNotLogged = m_nNotLogged;
    m_bLogged = true;
    m_nLastLogMs = nNowMs;
    m_nNotLogged = 0;
    return true;
}

void CBurstLog::Reset()
{
    m_bLogged = false;
    m_nNotLogged = 0;
}

}  // namespace tovr_lib
