#include "speed_settings.h"

#include <cmath>
#include <limits>
#include <sstream>

#include "address_util.h"
#include "ini_file.h"

double ParseDouble(const std::string& strText)
{
    double dValue = 0;
    std::istringstream stream(strText);
    stream >> dValue;
    return dValue;
}

int ParseInt(const std::string& strText)
{
    int nValue = 0;
    std::istringstream stream(strText);
    stream >> nValue;
    return nValue;
}

int32_t MegabytesToBytes(double dMegabytes)
{
    const double dBytes = std::trunc(dMegabytes * kBytesPerMb);
    // The negated test also refuses NaN.
    if (!(dBytes >= std::numeric_limits<int32_t>::min() && dBytes <= std::numeric_limits<int32_t>::max())) {
        return 0;
    }
    return static_cast<int32_t>(dBytes);
}

void ApplyConfigFile(SpeedSettings& settings, const std::string& strPath)
{
    // A missing or unreadable file simply leaves the defaults.
    tovr_lib::CIniFile config;
    config.Load(strPath);
    settings.strServerIp = config.GetIni("server_ip", "");
    const std::string strPort = config.GetIni("server_port", "");
    if (!strPort.empty()) {
        settings.nServerPort = ParseInt(strPort);
    }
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
    if (settings.nPacketSize < 1 || settings.nPacketSize > settings.nFileSize ||
        settings.nPacketSize > kMaxPacketSize) {
        return "the packet_size[0~5MB] param is error";
    }
    if (settings.nAttempts < 0) {
        return "the packet_retry_time param is error";
    }
    if (settings.nTimeoutMs < 0) {
        return "the packet_timeout param is error";
    }
    return std::string();
}
