/*
 * Fills a SpeedSettings in layers: first the struct's defaults, then server_ip and server_port
 * from the agent's configuration file, then up to six positional arguments. CheckSettings then
 * names the first bad value. Command-line numbers are read with a string stream, so text that
 * holds no number becomes 0, which the checks refuse for the port and both sizes.
 */
#include "speed_settings.h"

#include <cmath>
#include <limits>
#include <sstream>

#include "address_util.h"
#include "config_key.h"
#include "ini_file.h"

namespace {

const tovr_lib::ConfigKey SERVER_IP_KEY = tovr_lib::TextKey("server_ip", tovr_lib::ConfigKind::Address, "", false);
// Read as an int; an empty value keeps the default. CheckSettings refuses a
// port outside the range.
const tovr_lib::ConfigKey SERVER_PORT_KEY =
    tovr_lib::NumberKey("server_port", tovr_lib::ConfigKind::Port, tovr_lib::ConfigRead::Int, 1024, 65535,
                        kDefaultServerPortText, tovr_lib::ConfigFallback::Empty);

}  // namespace

double ParseDouble(const std::string& strText)
{
    double dValue = 0;
    std::istringstream stream(strText);
    // A leading number is read and the rest ignored, so "1.5MB" gives 1.5. When there is no
    // number, the failed extraction leaves 0.
    stream >> dValue;
    return dValue;
}

int ParseInt(const std::string& strText)
{
    int nValue = 0;
    std::istringstream stream(strText);
    // An out-of-range value makes the extraction fail and store the nearest int limit, so
    // "99999999999" becomes INT_MAX, which the port check refuses.
    stream >> nValue;
    return nValue;
}

int32_t MegabytesToBytes(double dMegabytes)
{
    // Example: 2.5 MB gives 2621440 bytes, while 0.0000001 MB gives 0.1048576, which truncates to
    // 0 and fails the size checks.
    const double dBytes = std::trunc(dMegabytes * kBytesPerMb);
    // The negated test also refuses NaN.
    if (!(dBytes >= std::numeric_limits<int32_t>::min() && dBytes <= std::numeric_limits<int32_t>::max())) {
        // Example: 2048 MB is 2147483648 bytes, one past the int32 maximum, so it lands here as 0.
        return 0;
    }
    return static_cast<int32_t>(dBytes);
}

void ApplyConfigFile(SpeedSettings& settings, const std::string& strPath)
{
    // A missing or unreadable file simply leaves the defaults. Mistakes are
    // not told: the tool logs errors only.
    tovr_lib::CIniFile config;
    config.Load(strPath);
    settings.strServerIp = tovr_lib::ReadTextKey(config, SERVER_IP_KEY);
    settings.nServerPort = tovr_lib::ReadIntKey(config, SERVER_PORT_KEY);
}

void ApplyArguments(SpeedSettings& settings, int nArgCount, char* const* pArgs)
{
    if (nArgCount > 0)
        settings.strServerIp = pArgs[0];
    if (nArgCount > 1)
        settings.nServerPort = ParseInt(pArgs[1]);
    if (nArgCount > 2)
        settings.nFileSize = MegabytesToBytes(ParseDouble(pArgs[2]));
    if (nArgCount > 3)
        settings.nPacketSize = MegabytesToBytes(ParseDouble(pArgs[3]));
    if (nArgCount > 4)
        settings.nAttempts = ParseInt(pArgs[4]);
    if (nArgCount > 5)
        settings.nTimeoutMs = ParseInt(pArgs[5]);
}

std::string CheckSettings(const SpeedSettings& settings)
{
    if (tovr_lib::CheckIpValid(settings.strServerIp) != 0) {
        return "the server_ip param is error";
    }
    if (settings.nServerPort < 1024 || settings.nServerPort > 65535) {
        return "the server_port param is error";
    }
    if (settings.nFileSize < 1) {
        return "the file_size param is error";
    }
    // Each packet must fit within the file. RunPacketLoop requests only whole packets: a 50 MB
    // file with 3 MB packets makes 16 requests, and the remaining 2 MB is never asked for.
    if (settings.nPacketSize < 1 || settings.nPacketSize > settings.nFileSize ||
        settings.nPacketSize > kMaxPacketSize) {
        return "the packet_size[0~5MB] param is error";
    }
    // Zero attempts passes this check. No request is then sent, and main gives that as the reason
    // nothing came back.
    if (settings.nAttempts < 0) {
        return "the packet_retry_time param is error";
    }
    if (settings.nTimeoutMs < 0) {
        // A zero time-out also passes this check.
        return "the packet_timeout param is error";
    }
    return std::string();
}
