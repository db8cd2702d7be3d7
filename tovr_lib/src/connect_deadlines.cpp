/*
 * Tracks when each watched connection started, so that the one started earliest can be found and
 * timed out. A map from id to start time and a set of (start, id) pairs ordered by start are kept
 * in step, one pair per id. First gives the earliest-started id, and NextDeadlineMs gives its
 * start plus the period. LogClosed reports closed connections through a burst limiter, and Clear
 * empties both containers and resets that limiter.
 */
#include "connect_deadlines.h"

#include <cassert>

#include "log.h"

namespace tovr_lib {

CConnectDeadlines::CConnectDeadlines(const char* pszCloseLine, uint64_t nBurstLogMilliSecond)
    : m_pszCloseLine(pszCloseLine), m_nPeriodSecond(0), m_closeLog(nBurstLogMilliSecond)
{}

void CConnectDeadlines::Watch(uint32_t nConnectId, uint64_t nStartMs)
{
    // Watching an id again removes its old pair before inserting the new start, so the set never
    // holds two pairs for one id.
    auto inserted = m_mapStartById.emplace(nConnectId, nStartMs);
    if (!inserted.second) {
        m_setByStart.erase(std::make_pair(inserted.first->second, nConnectId));
        inserted.first->second = nStartMs;
    }
    m_setByStart.emplace(nStartMs, nConnectId);
    assert(m_setByStart.size() == m_mapStartById.size());
}

void CConnectDeadlines::Forget(uint32_t nConnectId)
{
    auto it = m_mapStartById.find(nConnectId);
    if (it == m_mapStartById.end()) {
        return;
    }
    m_setByStart.erase(std::make_pair(it->second, nConnectId));
    m_mapStartById.erase(it);
    assert(m_setByStart.size() == m_mapStartById.size());
}

uint32_t CConnectDeadlines::First() const
{
    assert(!m_setByStart.empty());
    return m_setByStart.begin()->second;
}

uint64_t CConnectDeadlines::NextDeadlineMs() const
{
    const uint32_t nSecond = PeriodSecond();
    // A period of 0, or nothing watched, means no deadline; UINT64_MAX sorts after any real time.
    if (nSecond == 0 || m_setByStart.empty()) {
        return UINT64_MAX;
    }
    return m_setByStart.begin()->first + static_cast<uint64_t>(nSecond) * 1000;
}

void CConnectDeadlines::Clear()
{
    m_mapStartById.clear();
    m_setByStart.clear();
    m_closeLog.Reset();
}

void CConnectDeadlines::LogClosed(uint64_t nNowMs, uint32_t nClosed)
{
    uint32_t nNotLogged = 0;
    if (m_closeLog.ShouldLog(nNowMs, nClosed, nNotLogged)) {
        // nNotLogged counts closes held back since the last warning that was written.
        Log(LOG_LEVEL_WARNING, "%s, time: %us, closed: %u, closed and not logged before: %u)", m_pszCloseLine,
            PeriodSecond(), nClosed, nNotLogged);
    }
}

}  // namespace tovr_lib
