/*
 * Resolves the file listener's address keys. Each entry is looked up first as an interface name
 * and otherwise kept only when it is a dotted IPv4 address. BindEthAddresses and BindEthText
 * convert an already checked bind_eth value between its "|"-joined text and numbers. The two
 * checks rewrite the reading and return a problem text, or empty when the value is usable.
 */
#include "bind_address.h"

#include "address_util.h"
#include "ethnet.h"
#include "string_util.h"

std::string AddressOfEntry(const std::string& strEntry)
{
    std::string strIp;
    if (tovr_lib::EthnetGetIpAddress(strIp, strEntry) == 0) {
        return strIp;
    }
    // CheckIpValid returns 0 for a valid dotted address.
    return tovr_lib::CheckIpValid(strEntry) == 0 ? strEntry : std::string();
}

std::vector<uint32_t> BindEthAddresses(const std::string& strAddresses)
{
    std::vector<std::string> vecEntry;
    tovr_lib::SplitDataToVector(vecEntry, strAddresses, "|");
    std::vector<uint32_t> vecIp;
    for (const std::string& strEntry : vecEntry) {
        uint32_t nIp = 0;
        // Expects the value as CheckBindEth leaves it: names are not resolved here, so an entry
        // that does not parse is dropped and the rest keep their order.
        if (tovr_lib::IpStringToInt(nIp, strEntry) == 0) {
            vecIp.push_back(nIp);
        }
    }
    return vecIp;
}

std::string BindEthText(const std::vector<uint32_t>& vecIp)
{
    std::vector<std::string> vecText;
    for (uint32_t nIp : vecIp) {
        vecText.push_back(tovr_lib::IpIntToString(nIp));
    }
    return tovr_lib::JoinDataToStr(vecText, "|");
}

std::string CheckBindEth(tovr_lib::ConfigReading& reading)
{
    std::vector<std::string> vecEntry;
    tovr_lib::SplitDataToVector(vecEntry, reading.strValue, "|");
    std::vector<std::string> vecIp;
    for (const std::string& strRaw : vecEntry) {
        // Spaces and tabs are trimmed before the lookup, so " eth0 " finds eth0.
        std::string strIp = AddressOfEntry(tovr_lib::Trim(strRaw, " \t"));
        // An address got from an interface is validated too, so a lookup result that is not dotted
        // IPv4 is skipped like a bad entry.
        if (!strIp.empty() && tovr_lib::CheckIpValid(strIp) == 0) {
            vecIp.push_back(strIp);
        }
    }
    // Released once, after all entries, instead of after each lookup.
    tovr_lib::EthnetInfoDestroy();
    reading.strValue = tovr_lib::JoinDataToStr(vecIp, "|");
    // Only the reported value says "none"; strValue itself stays empty.
    reading.strUsed = vecIp.empty() ? "none" : reading.strValue;
    return vecIp.empty() ? "no entry is a network interface with an IPv4 address or a dotted IPv4 address"
                         : std::string();
}

std::string CheckBindIp(tovr_lib::ConfigReading& reading)
{
    std::string strIp;
    // The result is taken before the socket is released, so both branches below run without it.
    const bool bInterface = tovr_lib::EthnetGetIpAddress(strIp, reading.strValue) == 0;
    tovr_lib::EthnetInfoDestroy();
    if (bInterface) {
        reading.strValue = strIp;
        reading.strUsed = strIp;
        return std::string();
    }
    // A value that is neither an interface nor a dotted address is still left as written; only the
    // problem text marks it.
    if (tovr_lib::CheckIpValid(reading.strValue) == 0) {
        return std::string();
    }
    return "the value is neither a network interface nor a dotted IPv4 address, the file listener cannot bind it and "
           "every source work fails with 313";
}
