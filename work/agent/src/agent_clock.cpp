#include "agent_clock.h"

#include <sys/time.h>

#include <algorithm>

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
