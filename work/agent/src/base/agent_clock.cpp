/*
 * Supplies the system wall clock, a process-wide clock that tests can swap in through an atomic
 * pointer, and two timers that decide when periodic duties run. CPeriodicTimer fires once its
 * interval has passed since its mark. CWorkPassTimer fires only on whole intervals from its mark,
 * skipping runs earlier than the time its owner gave through Expect or Touch. Both timers pull a
 * mark that lies after now back to now. Each MilliSecondsLeft turns a due second into a sleep
 * through MilliSecondsUntil, which is capped at SLEEP_MAX_MILLISECOND.
 */
#include "agent_clock.h"

#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cassert>

int64_t CSystemClock::NowMilliSecond() const
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

const IClock& SystemClock()
{
    static const CSystemClock clock;
    return clock;
}

namespace {
std::atomic<const IClock*> g_pAgentClock(nullptr);
}

const IClock& AgentClock()
{
    // Acquire pairs with the release in SetAgentClock, so a thread that loads a test clock's
    // pointer also sees that clock fully built.
    const IClock* pClock = g_pAgentClock.load(std::memory_order_acquire);
    return pClock != nullptr ? *pClock : SystemClock();
}

void SetAgentClock(const IClock* pClock)
{
    g_pAgentClock.store(pClock, std::memory_order_release);
}

bool CPeriodicTimer::Due(time_t now, int64_t nIntervalSecond)
{
    if (m_mark > now) {
        m_mark = now;
    }
    if (static_cast<int64_t>(now - m_mark) < nIntervalSecond) {
        return false;
    }
    m_mark = now;
    return true;
}

int64_t CPeriodicTimer::MilliSecondsLeft(int64_t nowMs, int64_t nIntervalSecond) const
{
    // A mark in the future is treated by Due as now: the full interval is left.
    const int64_t mark = std::min<int64_t>(m_mark, nowMs / 1000);
    return MilliSecondsUntil(nowMs, mark + nIntervalSecond);
}

int64_t MilliSecondsUntil(int64_t nowMs, int64_t due)
{
    if (due > nowMs / 1000 + SLEEP_MAX_MILLISECOND / 1000) {
        return SLEEP_MAX_MILLISECOND;  // also keeps "never" (INT64_MAX) from overflowing
    }
    const int64_t left = due * 1000 - nowMs;
    return std::max<int64_t>(0, std::min<int64_t>(left, SLEEP_MAX_MILLISECOND));
}

CWorkPassTimer::CWorkPassTimer(int64_t nIntervalSecond) : m_nInterval(nIntervalSecond), m_mark(0), m_due(TIME_NEVER)
{
    // NextRun divides by m_nInterval, so an interval of 0 would divide by zero.
    assert(nIntervalSecond > 0);
}

void CWorkPassTimer::Reset(time_t now)
{
    m_mark = now;
    m_due = TIME_NEVER;
}

void CWorkPassTimer::Expect(time_t due)
{
    m_due = std::min(m_due, due);
}

time_t CWorkPassTimer::NextRun(time_t mark, time_t due) const
{
    if (due == TIME_NEVER) {
        return TIME_NEVER;
    }
    const int64_t nAhead = static_cast<int64_t>(due) - static_cast<int64_t>(mark);
    // With interval 10 and mark 100: due 125 gives nAhead 25, so (25+9)/10 = 3 and the run is at
    // 130. Due 105, or 0 after Touch, gives nAhead of at most 10, so the run is one interval
    // later, at 110.
    const int64_t nIntervals = nAhead <= m_nInterval ? 1 : (nAhead + m_nInterval - 1) / m_nInterval;
    return mark + nIntervals * m_nInterval;
}

bool CWorkPassTimer::Due(time_t now)
{
    if (m_mark > now) {
        // The clock went back: the pass brings the works' stamps back to now,
        // so it runs one interval from here and reckons again.
        m_mark = now;
        // A due of 0 makes NextRun give now plus one interval.
        m_due = 0;
    }
    if (now < NextRun(m_mark, m_due)) {
        return false;
    }
    m_mark = now;
    m_due = TIME_NEVER;
    return true;
}

int64_t CWorkPassTimer::MilliSecondsLeft(int64_t nowMs) const
{
    const time_t now = static_cast<time_t>(nowMs / 1000);
    const time_t run = m_mark > now ? NextRun(now, 0) : NextRun(m_mark, m_due);
    return MilliSecondsUntil(nowMs, run);
}
