#ifndef TOVR_LIB_CONFIG_KEY_H
#define TOVR_LIB_CONFIG_KEY_H

// A configuration key declared once: its kind, the range its written value
// may take, its default, and what the reader does with a value it cannot use.
// Every key is read through its declaration, so that one rule tells every
// value outside its kind or range: a WARNING with the file and line, the text
// given and the value used (CIniFile::WarnValue), and the value used is noted
// for the "configuration in use" lines (ini_check.h).
//
// The value used is what the system's reader gives: numbers as StringToInt
// reads them ("12abc" reads 12, a text that starts with no number 0, a number
// past the type its bound), kept in the key's type (a negative number in an
// unsigned key wraps), then the key's fall-back rule. The warning tells it; it
// changes nothing.
//
// Stateless; the readers may run on any thread (each on a CIniFile of its own).

#include <cassert>
#include <climits>
#include <cstdint>
#include <string>

#include "ini_file.h"

namespace tovr_lib {

enum class ConfigKind : uint8_t {
    Switch,     // 0 or 1
    Count,      // how many of something
    Seconds,    // a time in seconds
    Size,       // bytes, MiB or bytes per second
    Port,       // a TCP port
    Number,     // a number that names something (a key version)
    Address,    // a dotted IPv4 address
    Interface,  // a network interface name, or what the key's check takes besides
    Path,       // a file, a folder or a command
    Name,       // one of a set of names
};

// How the written text becomes the value.
enum class ConfigRead : uint8_t {
    Int,           // StringToInt
    UInt32,        // StringToInt kept in 32 unsigned bits: a negative number wraps
    UInt16,        // StringToInt kept in 16 bits: 70000 gives 4464
    UInt64,        // StringToObj<uint64_t>
    SwitchNumber,  // on when StringToInt gives other than 0
    SwitchText,    // on unless the text is exactly "0"
    Text,          // the text as written
};

// Which values read give the default instead.
enum class ConfigFallback : uint8_t {
    None,
    BelowMin,   // a number below the range's low end
    Zero,       // the number 0
    Empty,      // an empty text
    NotChoice,  // a text that is none of the key's names
};

struct ConfigReading;

// A check of what a text key's kind takes beyond what the library knows (an
// interface name): it reads reading.strText and may set strValue, strUsed and
// nValue; it returns the problem, or an empty text when there is none.
using ConfigCheck = std::string (*)(ConfigReading& reading);

struct ConfigKey {
    const char* pszName;
    ConfigKind kind;
    ConfigRead read;
    // The range a written number may take without a word; for a text, a low
    // end of 1 means a value is needed.
    int64_t nMin;
    uint64_t nMax;
    const char* pszDefault;  // the text an absent key reads as
    ConfigFallback fallback;
    bool bNegativeGives;  // a negative number gives nNegative (ConfigRead::Int)
    int64_t nNegative;
    bool bLowerAboveMax;     // a number above the range is lowered to nMax
    const char* pszChoices;  // ConfigKind::Name: the names, separated by "|"
    ConfigCheck pfnCheck;    // text kinds: the check of the key's kind, or null

    constexpr ConfigKey NegativeGives(int64_t nValue) const
    {
        ConfigKey key = *this;
        key.bNegativeGives = true;
        key.nNegative = nValue;
        return key;
    }
    constexpr ConfigKey LowerAboveMax() const
    {
        ConfigKey key = *this;
        key.bLowerAboveMax = true;
        return key;
    }
    constexpr ConfigKey Checked(ConfigCheck pfn) const
    {
        ConfigKey key = *this;
        key.pfnCheck = pfn;
        return key;
    }
};

constexpr ConfigKey NumberKey(const char* pszName, ConfigKind kind, ConfigRead read, int64_t nMin, uint64_t nMax,
                              const char* pszDefault, ConfigFallback fallback)
{
    return ConfigKey{pszName, kind, read, nMin, nMax, pszDefault, fallback, false, 0, false, nullptr, nullptr};
}

// Seconds read as StringToInt does; a value below 1 gives the default.
constexpr ConfigKey SecondsOrDefault(const char* pszName, const char* pszDefault)
{
    return NumberKey(pszName, ConfigKind::Seconds, ConfigRead::Int, 1, INT_MAX, pszDefault, ConfigFallback::BelowMin);
}

// A count read as unsigned (a negative number wraps to a large one); 0 gives
// the default.
constexpr ConfigKey CountOrDefault(const char* pszName, const char* pszDefault)
{
    return NumberKey(pszName, ConfigKind::Count, ConfigRead::UInt32, 1, INT_MAX, pszDefault, ConfigFallback::Zero);
}

// "0" is off; which other texts are on depends on the reader.
constexpr ConfigKey SwitchKey(const char* pszName, ConfigRead read, const char* pszDefault)
{
    return NumberKey(pszName, ConfigKind::Switch, read, 0, 1, pszDefault, ConfigFallback::None);
}

constexpr ConfigKey TextKey(const char* pszName, ConfigKind kind, const char* pszDefault, bool bNeeded,
                            ConfigFallback fallback = ConfigFallback::None)
{
    return ConfigKey{pszName, kind,  ConfigRead::Text, bNeeded ? 1 : 0, 0, pszDefault, fallback, false,
                     0,       false, nullptr,          nullptr};
}

constexpr ConfigKey NameKey(const char* pszName, const char* pszChoices, const char* pszDefault)
{
    return ConfigKey{pszName, ConfigKind::Name, ConfigRead::Text, 1, 0, pszDefault, ConfigFallback::NotChoice, false, 0,
                     false,   pszChoices,       nullptr};
}

// One key as the file gives it.
struct ConfigReading {
    bool bWritten = false;   // the file holds the key
    std::string strText;     // the text written, or the default's when absent
    uint64_t nValue = 0;     // numbers and switches used (an Int as its two's complement)
    std::string strValue;    // texts: the text used
    std::string strUsed;     // the value used, as told
    std::string strProblem;  // why the value is outside its kind or range; empty when it is not
};

// Reads the key; tells nothing.
ConfigReading EvaluateKey(const CIniFile& ini, const ConfigKey& key);
// Tells the reading's problem, if any, at WARNING with the file and line, the
// text given and the value used, and notes the value used.
void TellReading(const CIniFile& ini, const ConfigKey& key, const ConfigReading& reading);

// EvaluateKey and TellReading; the value used, in the type of the key's reader.
int32_t ReadIntKey(const CIniFile& ini, const ConfigKey& key);
uint32_t ReadUInt32Key(const CIniFile& ini, const ConfigKey& key);
uint16_t ReadUInt16Key(const CIniFile& ini, const ConfigKey& key);
uint64_t ReadUInt64Key(const CIniFile& ini, const ConfigKey& key);
bool ReadSwitchKey(const CIniFile& ini, const ConfigKey& key);
std::string ReadTextKey(const CIniFile& ini, const ConfigKey& key);

}  // namespace tovr_lib

#endif  // TOVR_LIB_CONFIG_KEY_H
