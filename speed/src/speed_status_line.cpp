/*
 * Turns the loop's packet counts and elapsed time into one console line showing bandwidth and
 * success rate.
 */
#include "speed_status_line.h"

#include <cstdio>

double GetElapsedSecond(const timeval& begin, const timeval& end)
{
    // Both fields are widened to 64 bits before subtracting. A negative microsecond part borrows
    // from the seconds: from {2, 900000} to {3, 100000} gives 1000000 - 800000 = 200000 µs, which
    // is 0.2 s.
    const int64_t nMicroseconds = (static_cast<int64_t>(end.tv_sec) - begin.tv_sec) * 1000000 +
                                  (static_cast<int64_t>(end.tv_usec) - begin.tv_usec);
    return static_cast<double>(nMicroseconds) / 1000000.0;
}

void PrintSpeedLine(const SpeedSettings& settings, int64_t nPacketsDone, int64_t nPacketsSucceeded,
                    double dElapsedSecond)
{
    const double dPacketMb = static_cast<double>(settings.nPacketSize) / kBytesPerMb;
    // A zero interval would divide by zero; no time measured means no rate.
    const double dBandwidth = dElapsedSecond > 0 ? nPacketsSucceeded * dPacketMb / dElapsedSecond : 0.0;
    const double dSucceedRate =
        nPacketsDone > 0 ? static_cast<double>(nPacketsSucceeded) * 100.0 / nPacketsDone : 100.0;
    fflush(stdout);
    printf(
        "\rserver_ip: %-16s| file_size: %5.2fMB | packet_size: %5.2fMB | bandwidth: %5.2fMB/s | "
        "succeed rate: %3.2f%%",
        settings.strServerIp.c_str(), static_cast<double>(settings.nFileSize) / kBytesPerMb, dPacketMb, dBandwidth,
        dSucceedRate);
}
