/*
 * Turns the text of agent_id into a 32-bit id by trying a dotted IPv4 address, then the address of
 * a network interface of that name, then a decimal number, and records which form gave it.
 * CheckAgentId runs the same derivation for the configuration check and returns a problem text, or
 * empty when the id is usable.
 */
#include "agent_id.h"

#include <algorithm>
#include <cctype>

#include "address_util.h"
#include "ethnet.h"
#include "log.h"
#include "string_util.h"

namespace {

// Decimal digits that StringToInt reads as written.
bool IsPlainNumber(const std::string& strText)
{
    for (char c : strText) {
        if (!isdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    // An all-zero text gives npos, which is clamped to the size, so its digits are empty and "000"
    // passes.
    const std::string strDigits = strText.substr(std::min(strText.find_first_not_of('0'), strText.size()));
    // Ten digits are compared as text against the int32 maximum, which works because both have the
    // same length: "2147483648" fails, "0002147483647" passes.
    return !strText.empty() && (strDigits.size() < 10 || (strDigits.size() == 10 && strDigits <= "2147483647"));
}

}  // namespace

AgentIdDerivation DeriveAgentId(const std::string& strAgentId)
{
    uint32_t nId = 0;
    if (tovr_lib::IpStringToInt(nId, strAgentId) == 0) {
        return {nId, AgentIdForm::Address};
    }
    AgentIdDerivation derivation = {0, AgentIdForm::Interface};
    std::string strIp;
    const int nRet = tovr_lib::EthnetGetIpAddress(strIp, strAgentId);
    if (nRet == 0) {
        // An interface whose address does not parse leaves the id at 0, with the form still
        // Interface.
        if (tovr_lib::IpStringToInt(nId, strIp) == 0) {
            derivation.nId = nId;
        }
    } else {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "ReLoadCfg(EthnetGetIpAddress is return error, we try num of agent id, errno: %d)", nRet);
        // The form is decided apart from the value, so "12ab" keeps whatever StringToInt makes of
        // it but is marked Other.
        derivation.nId = static_cast<uint32_t>(tovr_lib::StringToInt(strAgentId));
        derivation.form = IsPlainNumber(strAgentId) ? AgentIdForm::Number : AgentIdForm::Other;
    }
    // Every path except the plain address reaches this, so the lookup socket is released once per
    // derivation.
    tovr_lib::EthnetInfoDestroy();
    return derivation;
}

uint32_t ConvertAgentIdToInt(const std::string& strAgentId)
{
    return DeriveAgentId(strAgentId).nId;
}

std::string CheckAgentId(tovr_lib::ConfigReading& reading)
{
    const AgentIdDerivation derivation = DeriveAgentId(reading.strValue);
    reading.nValue = derivation.nId;
    reading.strUsed = std::to_string(derivation.nId);
    // Zero is tested before the form, so a text of "0" reports that no id is given, not that its
    // form is wrong.
    if (derivation.nId == 0) {
        return "the value is no dotted IPv4 address, no network interface with an address and no number above 0";
    }
    if (derivation.form == AgentIdForm::Other) {
        return "the value is neither a network interface, a dotted IPv4 address nor a plain decimal number";
    }
    return std::string();
}
