// The console status line of a bandwidth run and the clock arithmetic behind it.
//
// Thread ownership: main thread only (writes to standard output).
#ifndef QUV_SPEED_STATUS_LINE_H
#define QUV_SPEED_STATUS_LINE_H

#include <sys/time.h>

#include <cstdint>

#include "speed_settings.h"

// Seconds from begin to end with microsecond resolution.
double GetElapsedSecond(const timeval& begin, const timeval& end);

// Flushes standard output, then prints the status line without a line end
// (a carriage return first, so each line overwrites the previous one).
void PrintSpeedLine(const SpeedSettings& settings, int64_t nPacketsDone, int64_t nPacketsSucceeded,
                    double dElapsedSecond);

#endif
