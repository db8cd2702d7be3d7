/*
 * Reads one configuration key from an ini file and settles the value that is used. EvaluateKey
 * takes the written text, or the key's default text when the key is absent. It then passes the
 * text to EvaluateText or EvaluateNumber, which apply the key's reader, fall-back rule, range and
 * choice checks and record a problem message. TellReading warns about any problem through the ini
 * object and notes the key with its used text. Each typed Read*Key function does both steps,
 * asserts that the key's reader matches its type, and narrows the stored 64-bit value.
 */
#include "config_key.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "address_util.h"
#include "ini_check.h"
#include "string_util.h"

namespace tovr_lib {

namespace {

bool IsSwitch(ConfigRead read)
{
    return read == ConfigRead::SwitchNumber || read == ConfigRead::SwitchText;
}

// The number the system's reader gives for the text, in the key's type.
uint64_t ReadNumber(ConfigRead read, const std::string& strText)
{
    // Int is sign-extended so that a negative number survives in the unsigned holder. UInt32 and
    // UInt16 keep only the low bits of what StringToInt gives: if it gives 70000, a UInt16 key
    // holds 4464.
    switch (read) {
    case ConfigRead::Int:
        return static_cast<uint64_t>(static_cast<int64_t>(StringToInt(strText)));
    case ConfigRead::UInt32:
        return static_cast<uint32_t>(StringToInt(strText));
    case ConfigRead::UInt16:
        return static_cast<uint16_t>(StringToInt(strText));
    case ConfigRead::UInt64:
        return StringToObj<uint64_t>(strText);
    case ConfigRead::SwitchNumber:
        // A number switch is on for any nonzero number. A text switch is on for any text but
        // exactly "0", so "00" or "off" reads as on.
        return StringToInt(strText) != 0 ? 1 : 0;
    case ConfigRead::SwitchText:
        return strText != "0" ? 1 : 0;
    case ConfigRead::Text:
        break;
    }
    // Only a Text reader reaches this point, and callers route Text keys to EvaluateText instead.
    assert(false && "a text key has no number");
    return 0;
}

// A value of the key's reader against a bound of its range: an Int is
// compared as signed, the others as unsigned.
bool Below(const ConfigKey& key, uint64_t nValue, int64_t nBound)
{
    // An Int's bits are reinterpreted as signed. For the unsigned readers a bound of zero or less
    // can never be undercut: a UInt32 value 0 against nMin -1 is not below.
    if (key.read == ConfigRead::Int) {
        return static_cast<int64_t>(nValue) < nBound;
    }
    return nBound > 0 && nValue < static_cast<uint64_t>(nBound);
}

bool Above(const ConfigKey& key, uint64_t nValue, uint64_t nBound)
{
    if (key.read == ConfigRead::Int) {
        const int64_t nSigned = static_cast<int64_t>(nValue);
        // A negative Int is never above the unsigned nMax: -5 against nMax 10 gives nSigned -5,
        // which fails nSigned > 0.
        return nSigned > 0 && static_cast<uint64_t>(nSigned) > nBound;
    }
    return nValue > nBound;
}

bool InRange(const ConfigKey& key, uint64_t nValue)
{
    return !Below(key, nValue, key.nMin) && !Above(key, nValue, key.nMax);
}

std::string UsedText(const ConfigKey& key, uint64_t nValue)
{
    // An Int prints signed, so -1 shows as "-1" rather than as its unsigned 64-bit pattern.
    return key.read == ConfigRead::Int ? std::to_string(static_cast<int64_t>(nValue)) : std::to_string(nValue);
}

// An optional sign and decimal digits, nothing else.
bool IsWholeNumber(const std::string& strText)
{
    // The sign is skipped first, so empty text or a lone "+" or "-" leaves i equal to the size and
    // is rejected.
    size_t i = (!strText.empty() && (strText[0] == '+' || strText[0] == '-')) ? 1 : 0;
    if (i == strText.size()) {
        return false;
    }
    for (; i < strText.size(); ++i) {
        if (!isdigit(static_cast<unsigned char>(strText[i]))) {
            return false;
        }
    }
    return true;
}

bool IsNegative(const std::string& strText)
{
    // The text must not be empty; callers run IsWholeNumber first. "-0" and "-000" hold only '-'
    // and '0', so they do not count as negative.
    return strText[0] == '-' && strText.find_first_not_of("-0") != std::string::npos;
}

// Where a whole number lies against the key's range, taken exactly as
// written (not as the reader holds it): empty when within.
std::string RangeProblem(const ConfigKey& key, const std::string& strText)
{
    // errno is cleared so that an ERANGE seen below comes from this parse alone.
    errno = 0;
    bool bBelow = false;
    bool bAbove = false;
    // Text that overflows 64 bits counts as beyond the range. For example, with nMin 1 and nMax
    // 100, "0" parses to 0, is not above, and 0 < 1 gives "the value is below 1".
    if (strText[0] == '-') {
        const long long n = strtoll(strText.c_str(), nullptr, 10);
        bBelow = errno == ERANGE || n < key.nMin;
    } else {
        const unsigned long long n = strtoull(strText.c_str(), nullptr, 10);
        bAbove = errno == ERANGE || n > key.nMax;
        bBelow = !bAbove && key.nMin > 0 && n < static_cast<unsigned long long>(key.nMin);
    }
    if (bBelow) {
        return "the value is below " + std::to_string(key.nMin);
    }
    if (bAbove) {
        return "the value is above " + std::to_string(key.nMax);
    }
    return std::string();
}

// The fall-back rule: the value read, or what the rule gives instead; sets
// bDefaulted when that is the default.
uint64_t ApplyFallback(const ConfigKey& key, const std::string& strText, uint64_t nRead, bool& bDefaulted)
{
    // The key's fall-back picks one of three tests. The default text goes through the same reader:
    // a BelowMin key with nMin 1 reading "0" switches to its default. A value replaced by the
    // default is returned before the negative and clamp rules below.
    const bool bToDefault = (key.fallback == ConfigFallback::Empty && strText.empty()) ||
                            (key.fallback == ConfigFallback::BelowMin && Below(key, nRead, key.nMin)) ||
                            (key.fallback == ConfigFallback::Zero && nRead == 0);
    bDefaulted = bToDefault;
    if (bToDefault) {
        return ReadNumber(key.read, key.pszDefault);
    }
    // A negative Int becomes nNegative, and this does not count as a default.
    if (key.bNegativeGives && key.read == ConfigRead::Int && static_cast<int64_t>(nRead) < 0) {
        return static_cast<uint64_t>(key.nNegative);
    }
    // This clamps to nMax instead of using the default.
    if (key.bLowerAboveMax && Above(key, nRead, key.nMax)) {
        return key.nMax;
    }
    return nRead;
}

// What is wrong with a written number; empty when nothing.
std::string WrittenNumberProblem(const ConfigKey& key, const std::string& strText, uint64_t nUsed)
{
    // Empty written text is silent when it yields the same value the default text would, and that
    // value is in range. An Empty fall-back key therefore says nothing.
    if (strText.empty()) {
        bool bDefaulted = false;
        const uint64_t nDefault = ApplyFallback(key, key.pszDefault, ReadNumber(key.read, key.pszDefault), bDefaulted);
        return nUsed != nDefault || !InRange(key, nUsed) ? "the value is empty" : std::string();
    }
    // A switch accepts only exact "0" or "1" in silence. Any other text is still read, and the
    // message states how it was read.
    if (IsSwitch(key.read)) {
        if (strText == "0" || strText == "1") {
            return std::string();
        }
        return key.read == ConfigRead::SwitchText ? "the value is neither 0 nor 1, anything but 0 is on"
                                                  : "the value is neither 0 nor 1, a number other than 0 is on";
    }
    if (!IsWholeNumber(strText)) {
        return "the value is not a whole number";
    }
    // Negative text is flagged only for a key whose minimum is not negative.
    if (key.nMin >= 0 && IsNegative(strText)) {
        return "the value is negative";
    }
    return RangeProblem(key, strText);
}

void EvaluateNumber(const ConfigKey& key, ConfigReading& reading)
{
    bool bDefaulted = false;
    // The text is read by the key's reader, then passed through the fall-back rule; strUsed shows
    // the final number.
    reading.nValue = ApplyFallback(key, reading.strText, ReadNumber(key.read, reading.strText), bDefaulted);
    reading.strUsed = UsedText(key, reading.nValue);
    // An absent key was read from its default text, so it is silent whenever that default is in
    // range.
    if (!reading.bWritten) {
        // Only a key that needs a value has a default outside its range.
        if (!InRange(key, reading.nValue)) {
            reading.strProblem = "the key is missing";
        }
        return;
    }
    reading.strProblem = WrittenNumberProblem(key, reading.strText, reading.nValue);
    // The note is added only when the fall-back swapped in the default for non-empty text. For
    // example, a BelowMin key with nMin 1 written as "0" gives "the value is below 1, the default
    // is used".
    if (!reading.strProblem.empty() && bDefaulted && !reading.strText.empty()) {
        reading.strProblem += ", the default is used";
    }
}

// "A|B|C" as "A, B, C".
std::string ChoiceList(const std::string& strChoices)
{
    std::string strList = strChoices;
    // Searching resumes at the inserted ", ", which holds no '|', so each bar is replaced exactly
    // once.
    for (size_t nAt = strList.find('|'); nAt != std::string::npos; nAt = strList.find('|', nAt)) {
        strList.replace(nAt, 1, ", ");
    }
    return strList;
}

bool IsChoice(const char* pszChoices, const std::string& strText)
{
    // Bars at both ends make each choice match whole: with "fast|slow", "slow" finds "|slow|" but
    // "low" matches nothing. Text holding '|' is refused, so it cannot span two choices.
    const std::string strChoices = std::string("|") + pszChoices + "|";
    return !strText.empty() && strText.find('|') == std::string::npos &&
           strChoices.find("|" + strText + "|") != std::string::npos;
}

void EvaluateText(const ConfigKey& key, ConfigReading& reading)
{
    reading.strValue = reading.strText;
    // Only an Empty fall-back replaces empty text with the default text.
    if (key.fallback == ConfigFallback::Empty && reading.strText.empty()) {
        reading.strValue = key.pszDefault;
    }
    // A Name key is checked against the raw text, not the substituted value. Empty or unknown text
    // gets the default together with a problem.
    if (key.kind == ConfigKind::Name && !IsChoice(key.pszChoices, reading.strText)) {
        reading.strProblem = "the value is none of " + ChoiceList(key.pszChoices) + ", the default is used";
        reading.strValue = key.pszDefault;
    } else if (key.nMin >= 1 && reading.strValue.empty()) {
        reading.strProblem = reading.bWritten ? "the value is empty" : "the key is missing";
    } else if (key.kind == ConfigKind::Address && !reading.strValue.empty() && CheckIpValid(reading.strValue) != 0) {
        reading.strProblem = "the value is not a dotted IPv4 address";
    }
    reading.strUsed = reading.strValue;
    // The key's own check runs only when no earlier problem was found and a value is present. It
    // receives the reading with strUsed already set.
    if (reading.strProblem.empty() && key.pfnCheck != nullptr && !reading.strValue.empty()) {
        reading.strProblem = key.pfnCheck(reading);
    }
}

ConfigReading ReadAndTell(const CIniFile& ini, const ConfigKey& key)
{
    ConfigReading reading = EvaluateKey(ini, key);
    TellReading(ini, key, reading);
    return reading;
}

}  // namespace

ConfigReading EvaluateKey(const CIniFile& ini, const ConfigKey& key)
{
    // FindValue gives null for a key that is not in the file.
    const std::string* pWritten = ini.FindValue(key.pszName);
    ConfigReading reading;
    reading.bWritten = pWritten != nullptr;
    // An absent key is evaluated as though its default text had been written, with bWritten false.
    reading.strText = pWritten != nullptr ? *pWritten : std::string(key.pszDefault);
    if (key.read == ConfigRead::Text) {
        EvaluateText(key, reading);
    } else {
        EvaluateNumber(key, reading);
    }
    return reading;
}

void TellReading(const CIniFile& ini, const ConfigKey& key, const ConfigReading& reading)
{
    if (!reading.strProblem.empty()) {
        ini.WarnValue(key.pszName, reading.strProblem, reading.strUsed);
    }
    // The key and its used text are noted whether or not a problem was found.
    IniNoteKeyUsed(key.pszName, reading.strUsed);
}

int32_t ReadIntKey(const CIniFile& ini, const ConfigKey& key)
{
    assert(key.read == ConfigRead::Int);
    // The 64-bit holder is reinterpreted as signed, then narrowed to 32 bits.
    return static_cast<int32_t>(static_cast<int64_t>(ReadAndTell(ini, key).nValue));
}

uint32_t ReadUInt32Key(const CIniFile& ini, const ConfigKey& key)
{
    assert(key.read == ConfigRead::UInt32);
    return static_cast<uint32_t>(ReadAndTell(ini, key).nValue);
}

uint16_t ReadUInt16Key(const CIniFile& ini, const ConfigKey& key)
{
    assert(key.read == ConfigRead::UInt16);
    return static_cast<uint16_t>(ReadAndTell(ini, key).nValue);
}

uint64_t ReadUInt64Key(const CIniFile& ini, const ConfigKey& key)
{
    assert(key.read == ConfigRead::UInt64);
    return ReadAndTell(ini, key).nValue;
}

bool ReadSwitchKey(const CIniFile& ini, const ConfigKey& key)
{
    assert(IsSwitch(key.read));
    return ReadAndTell(ini, key).nValue != 0;
}

std::string ReadTextKey(const CIniFile& ini, const ConfigKey& key)
{
    assert(key.read == ConfigRead::Text);
    return ReadAndTell(ini, key).strValue;
}

}  // namespace tovr_lib
