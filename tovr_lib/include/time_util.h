#ifndef TOVR_LIB_TIME_UTIL_H
#define TOVR_LIB_TIME_UTIL_H

#include <sys/time.h>

#include <cstdint>
#include <ctime>
#include <string>

namespace tovr_lib {

// Wall-clock milliseconds since the epoch: for times that are printed or sent.
uint64_t GetNowMilliSecond();
// Monotonic milliseconds (arbitrary origin): for every interval and time-out,
// so that a step of the wall clock neither fires nor stalls them.
uint64_t GetMonotonicMilliSecond();
// A monotonic millisecond clock: GetMonotonicMilliSecond, or a test's own.
typedef uint64_t (*MonotonicClockFun)();

void ConvertMSecondToTimeVal(struct timeval& tv, uint64_t nTimeoutMilliSecond);
// Milliseconds from begin to end; 0 when end lies before begin.
uint64_t TimevalSubtract(const struct timeval& begin, const struct timeval& end);
void TimevalAdd(struct timeval& result, const struct timeval& value1, const struct timeval& value2);

// Local time as "YYYY-MM-DD hh:mm:ss" (with ".mmm" for the MSecond form);
// empty when the local time cannot be computed.
std::string GetNowDateTime();
std::string GetNowDateTimeMSecond();
std::string ConvertUnixTimeToStr(time_t nUnixTime);
// Kept for callers of the old interface; always 0.
time_t ConvertUnixTimeToInt(const std::string& strUnixTime);

// Suspends the calling thread; a signal may end the sleep early.
void Sleep(uint32_t nTimeoutMilliSecond);

}  // namespace tovr_lib

#endif
