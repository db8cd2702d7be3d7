// Settings of one bandwidth test run: defaults, the agent's configuration
// file, the command line, and the checks on the result.
//
// Thread ownership: filled and read by the main thread only.
#ifndef QUV_SPEED_SETTINGS_H
#define QUV_SPEED_SETTINGS_H

#include <cstdint>
#include <string>

const int32_t kBytesPerMb = 1048576;
const int32_t kMaxPacketSize = 5 * kBytesPerMb;
const char* const kAgentConfigPath = "/usr/local/quv_work_agent/etc/config";
const char* const kSpeedUsage =
    "USAGE: ./quv_speed [server_ip] [server_port] [file_size(MB)] [packet_size(MB)] [packet_retry_time] "
    "[packet_timeout(ms)]";
const int kMaxPositionalArgs = 6;
const int32_t kDefaultServerPort = 32777;
const char* const kDefaultServerPortText = "32777";

struct SpeedSettings {
    std::string strServerIp;
    int32_t nServerPort = kDefaultServerPort;
    int32_t nFileSize = 50 * kBytesPerMb;
    int32_t nPacketSize = kBytesPerMb;
    int32_t nAttempts = 3;
    int32_t nTimeoutMs = 1000;
};

// A string as a number read with a string stream; 0 when it holds none.
double ParseDouble(const std::string& strText);
int ParseInt(const std::string& strText);

// Megabytes to bytes, truncated toward zero; 0 (an invalid size) when the
// product does not fit a signed 32-bit number.
int32_t MegabytesToBytes(double dMegabytes);

// Takes server_ip and server_port from the configuration file, when it has them.
void ApplyConfigFile(SpeedSettings& settings, const std::string& strPath);

// Takes the positional arguments in order (at most kMaxPositionalArgs).
void ApplyArguments(SpeedSettings& settings, int nArgCount, char* const* pArgs);

// Empty when the settings may be used, else the message naming the first bad one.
std::string CheckSettings(const SpeedSettings& settings);

#endif
