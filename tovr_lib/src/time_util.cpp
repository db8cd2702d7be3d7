/*
 * Reads wall-clock and monotonic time in milliseconds, converts timeval values and adds or
 * subtracts them, formats local time as text, and sleeps. Every formatting function goes through
 * FormatLocalTime, which uses localtime_r and so shares no static result between threads.
 */
#include "time_util.h"

#include <cerrno>
#include <cstdio>

namespace tovr_lib {

namespace {

// Formats a broken-down local time; "" when the conversion fails.
std::string FormatLocalTime(time_t seconds, int milliseconds)
{
    struct tm tmLocal;
    if (localtime_r(&seconds, &tmLocal) == nullptr) {
        return std::string();
    }
    char text[64];
    // A negative millisecond count selects the format without a fraction.
    if (milliseconds < 0) {
        snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d", tmLocal.tm_year + 1900, tmLocal.tm_mon + 1,
                 tmLocal.tm_mday, tmLocal.tm_hour, tmLocal.tm_min, tmLocal.tm_sec);
    } else {
        snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d.%03d", tmLocal.tm_year + 1900, tmLocal.tm_mon + 1,
                 tmLocal.tm_mday, tmLocal.tm_hour, tmLocal.tm_min, tmLocal.tm_sec, milliseconds);
    }
    return text;
}

}  // namespace

uint64_t GetNowMilliSecond()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // Wall-clock milliseconds since the epoch; unlike GetMonotonicMilliSecond, this value jumps
    // when the system clock is set.
    return static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000;
}

uint64_t GetMonotonicMilliSecond()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

void ConvertMSecondToTimeVal(struct timeval& tv, uint64_t nTimeoutMilliSecond)
{
    tv.tv_sec = static_cast<time_t>(nTimeoutMilliSecond / 1000);
    tv.tv_usec = static_cast<suseconds_t>((nTimeoutMilliSecond % 1000) * 1000);
}

uint64_t TimevalSubtract(const struct timeval& begin, const struct timeval& end)
{
    // An end earlier than begin gives 0 instead of a wrapped unsigned value.
    if (begin.tv_sec > end.tv_sec || (begin.tv_sec == end.tv_sec && begin.tv_usec > end.tv_usec)) {
        return 0;
    }
    int64_t seconds = static_cast<int64_t>(end.tv_sec) - begin.tv_sec;
    int64_t micros = static_cast<int64_t>(end.tv_usec) - begin.tv_usec;
    // Borrows a second when the microseconds go negative: begin {1 s, 900000 us} and end {3 s,
    // 100000 us} give 2 s and -800000 us, then 1 s and 200000 us, so the result is 1200 ms.
    if (micros < 0) {
        --seconds;
        micros += 1000000;
    }
    return static_cast<uint64_t>(seconds) * 1000 + static_cast<uint64_t>(micros) / 1000;
}

void TimevalAdd(struct timeval& result, const struct timeval& value1, const struct timeval& value2)
{
    time_t seconds = value1.tv_sec + value2.tv_sec;
    suseconds_t micros = value1.tv_usec + value2.tv_usec;
    // Carries whole seconds out of the microsecond sum: {1 s, 700000 us} plus {2 s, 600000 us}
    // gives 3 s and 1300000 us, then 4 s and 300000 us.
    seconds += micros / 1000000;
    micros %= 1000000;
    result.tv_sec = seconds;
    result.tv_usec = micros;
}

std::string GetNowDateTime()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return FormatLocalTime(tv.tv_sec, -1);
}

std::string GetNowDateTimeMSecond()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // tv_usec / 1000 lies between 0 and 999, which fills the three digits of the fraction.
    return FormatLocalTime(tv.tv_sec, static_cast<int>(tv.tv_usec / 1000));
}

std::string ConvertUnixTimeToStr(time_t nUnixTime)
{
    return FormatLocalTime(nUnixTime, -1);
}

time_t ConvertUnixTimeToInt(const std::string& /*strUnixTime*/)
{
    return 0;
}

void Sleep(uint32_t nTimeoutMilliSecond)
{
    struct timespec ts;
    ts.tv_sec = nTimeoutMilliSecond / 1000;
    ts.tv_nsec = static_cast<long>(nTimeoutMilliSecond % 1000) * 1000000L;
    // A signal that interrupts nanosleep ends the sleep early.
    nanosleep(&ts, nullptr);
}

}  // namespace tovr_lib
