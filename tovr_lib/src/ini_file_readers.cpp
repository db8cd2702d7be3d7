// CIniFile: the typed readers and the warnings about values and keys that the
// program cannot use as written.
#include <errno.h>

#include <cctype>
#include <climits>
#include <cstdlib>

#include "ini_check.h"
#include "ini_file.h"
#include "log.h"
#include "string_util.h"

namespace tovr_lib {

namespace {

enum class NumberText { Whole, NotWhole, OutOfRange };

// Whether the text is an optional sign and digits only, within [nMin, nMax].
NumberText ClassifyNumber(const std::string& strText, long long nMin, long long nMax)
{
    // Skips one leading sign. An empty string, or a bare "+" or "-", leaves i at the end and is
    // not whole. Whitespace is never skipped, so " 5" is not whole either.
    size_t i = (!strText.empty() && (strText[0] == '+' || strText[0] == '-')) ? 1 : 0;
    if (i == strText.size()) {
        return NumberText::NotWhole;
    }
    for (; i < strText.size(); ++i) {
        if (!isdigit(static_cast<unsigned char>(strText[i]))) {
            return NumberText::NotWhole;
        }
    }
    // errno is cleared first because strtoll sets ERANGE only on overflow. For example,
    // "99999999999999999999" comes back clamped with ERANGE and is reported as out of range, the
    // same as a value outside [nMin, nMax].
    errno = 0;
    const long long nValue = strtoll(strText.c_str(), nullptr, 10);
    if (errno == ERANGE || nValue < nMin || nValue > nMax) {
        return NumberText::OutOfRange;
    }
    return NumberText::Whole;
}

// For example, RangeProblem(0, 65535) gives "the value is out of range [0, 65535]".
std::string RangeProblem(long long nMin, long long nMax)
{
    return "the value is out of range [" + std::to_string(nMin) + ", " + std::to_string(nMax) + "]";
}

// What is wrong with a written int value for a reader that holds [nMin, nMax];
// empty when nothing.
std::string IntProblem(const std::string& strText, long long nMin, long long nMax)
{
    switch (ClassifyNumber(strText, nMin, nMax)) {
    case NumberText::NotWhole:
        return "the value is not a whole number";
    case NumberText::OutOfRange:
        return RangeProblem(nMin, nMax);
    // A whole number within range gives an empty string, which Use takes as "no warning".
    default:
        return std::string();
    }
}

// A written, non-empty value as StringToInt reads it, and what is wrong with
// it for a reader that holds [nMin, nMax] (empty when nothing).
struct WrittenInt {
    // bWritten stays false when the key is absent or its value is empty, and nRead then stays 0.
    // The readers that test nRead == 0 therefore take their default for an absent key, while
    // GetIntNonNegative returns that 0.
    bool bWritten = false;
    int nRead = 0;
    std::string strProblem;
};

WrittenInt ReadWritten(const std::string* pValue, long long nMin, long long nMax)
{
    WrittenInt written;
    if (pValue != nullptr && !pValue->empty()) {
        written.bWritten = true;
        // nRead is StringToInt's reading of the text even when strProblem is set, and the readers
        // use that reading together with the warning.
        written.nRead = StringToInt(*pValue);
        written.strProblem = IntProblem(*pValue, nMin, nMax);
    }
    return written;
}

// The problem text shared by the readers for which a written 0 means "use the default".
const char* const kZeroFallsBack = "the value is 0, the default is used";

// Tells the problem, if any, with the value used instead, and notes the value.
template <class T>
T Use(const CIniFile& ini, const std::string& strKey, const std::string& strProblem, T used)
{
    // The warning shows std::to_string of the value actually returned. GetSwitch passes an int, so
    // it shows 0 or 1. The key is noted as used on every read, with or without a problem.
    if (!strProblem.empty()) {
        ini.WarnValue(strKey, strProblem, std::to_string(used));
    }
    IniNoteKeyUsed(strKey, std::to_string(used));
    return used;
}

}  // namespace

// A pointer into m_mapIni, or nullptr only when the key is absent. A key written with an empty
// value returns a pointer to an empty string, which the readers treat differently from absence.
const std::string* CIniFile::FindValue(const std::string& strKey) const
{
    const auto found = m_mapIni.find(strKey);
    return found == m_mapIni.end() ? nullptr : &found->second;
}

// 0 when no line was recorded for the key.
int CIniFile::LineOf(const std::string& strKey) const
{
    const auto found = m_mapLine.find(strKey);
    return found == m_mapLine.end() ? 0 : found->second;
}

std::string CIniFile::Where(const std::string& strKey) const
{
    const std::string* pValue = FindValue(strKey);
    return "file: " + m_strFileName + ", line: " + std::to_string(LineOf(strKey)) + ", key: " + strKey +
           ", value: " + (pValue != nullptr ? *pValue : std::string());
}

void CIniFile::WarnValue(const std::string& strKey, const std::string& strProblem, const std::string& strUsed) const
{
    IniWarnOnce("CIniFile::CheckValue(" + strProblem + ", " + Where(strKey) + ", used: " + strUsed + ")");
}

// Logs at error level directly through Log, not IniWarnOnce, and returns. Ending the program is
// left to the caller.
void CIniFile::TellFatalValue(const std::string& strKey, const std::string& strProblem) const
{
    Log(LOG_LEVEL_ERROR, "CIniFile::CheckValue(%s, %s)", strProblem.c_str(), Where(strKey).c_str());
}

void CIniFile::WarnUnknownKeys() const
{
    // Unknown keys are reported first, in m_mapIni's order. The lines without "=" follow, each
    // with its recorded line number and text.
    for (const auto& entry : m_mapIni) {
        if (!IniIsKeyKnown(entry.first)) {
            IniWarnOnce("CIniFile::CheckKeys(unknown key, it is ignored, file: " + m_strFileName +
                        ", line: " + std::to_string(LineOf(entry.first)) + ", key: " + entry.first + ")");
        }
    }
    for (const auto& ignored : m_vecIgnoredLines) {
        IniWarnOnce("CIniFile::CheckKeys(line without \"=\", it is ignored, file: " + m_strFileName +
                    ", line: " + std::to_string(ignored.first) + ", text: " + ignored.second + ")");
    }
}

std::string CIniFile::GetText(const std::string& strKey, const std::string& strDefault) const
{
    const std::string* pValue = FindValue(strKey);
    // An absent key and an empty value both give strDefault, and no warning is ever raised.
    const std::string strUsed = (pValue == nullptr || pValue->empty()) ? strDefault : *pValue;
    IniNoteKeyUsed(strKey, strUsed);
    return strUsed;
}

int CIniFile::GetInt(const std::string& strKey, const std::string& strDefault) const
{
    const std::string* pValue = FindValue(strKey);
    // The default text is used only for an absent key. A present empty value is passed to
    // StringToInt itself, and the check below warns only if that reading differs from the
    // default's.
    const int nUsed = StringToInt(pValue != nullptr ? *pValue : strDefault);
    // The range is the whole int range, so only text that is not whole, or that overflows int, is
    // flagged; "3000000000" gives an out-of-range warning.
    std::string strProblem = ReadWritten(pValue, INT_MIN, INT_MAX).strProblem;
    // An empty value is a quiet "not set" unless it changes what is used.
    if (pValue != nullptr && pValue->empty() && nUsed != StringToInt(strDefault)) {
        strProblem = "the value is empty";
    }
    return Use(*this, strKey, strProblem, nUsed);
}

int CIniFile::GetIntAtLeast(const std::string& strKey, int nMin, int nDefault) const
{
    WrittenInt written = ReadWritten(FindValue(strKey), INT_MIN, INT_MAX);
    // For example, with nMin 1 and nDefault 10, "0" gives the warning "the value is below 1, the
    // default is used" and returns 10. An absent or empty value returns 10 without a warning.
    const bool bFallsBack = written.bWritten && written.nRead < nMin;
    if (bFallsBack && written.strProblem.empty()) {
        written.strProblem = "the value is below " + std::to_string(nMin) + ", the default is used";
    }
    return Use(*this, strKey, written.strProblem, !written.bWritten || bFallsBack ? nDefault : written.nRead);
}

int CIniFile::GetIntNonNegative(const std::string& strKey, int nNegativeDefault) const
{
    WrittenInt written = ReadWritten(FindValue(strKey), INT_MIN, INT_MAX);
    // Only a negative reading falls back to nNegativeDefault. An absent key reads as 0 and returns
    // 0.
    if (written.nRead < 0 && written.strProblem.empty()) {
        written.strProblem = "the value is negative, the default is used";
    }
    return Use(*this, strKey, written.strProblem, written.nRead < 0 ? nNegativeDefault : written.nRead);
}

int CIniFile::GetIntNonZero(const std::string& strKey, int nDefault) const
{
    WrittenInt written = ReadWritten(FindValue(strKey), INT_MIN, INT_MAX);
    // Zero from any source returns nDefault, but the warning is raised only when a value was
    // written.
    if (written.bWritten && written.nRead == 0 && written.strProblem.empty()) {
        written.strProblem = kZeroFallsBack;
    }
    return Use(*this, strKey, written.strProblem, written.nRead == 0 ? nDefault : written.nRead);
}

uint32_t CIniFile::GetUInt32(const std::string& strKey, uint32_t nDefault) const
{
    // Bounded by INT_MAX, not UINT32_MAX, because the value is read through StringToInt.
    WrittenInt written = ReadWritten(FindValue(strKey), 0, INT_MAX);
    const uint32_t nRead = static_cast<uint32_t>(written.nRead);
    if (written.bWritten && nRead == 0 && written.strProblem.empty()) {
        written.strProblem = kZeroFallsBack;
    }
    return Use(*this, strKey, written.strProblem, nRead == 0 ? nDefault : nRead);
}

uint16_t CIniFile::GetPort(const std::string& strKey, uint16_t nDefault) const
{
    WrittenInt written = ReadWritten(FindValue(strKey), 0, UINT16_MAX);
    const uint16_t nRead = static_cast<uint16_t>(written.nRead);
    // With nDefault 0, a written 0 gives the same result, so no warning is raised. With nDefault
    // 8080, a written "0" warns and 8080 is returned.
    if (written.bWritten && nRead == 0 && nDefault != 0 && written.strProblem.empty()) {
        written.strProblem = kZeroFallsBack;
    }
    return Use(*this, strKey, written.strProblem, nRead == 0 ? nDefault : nRead);
}

uint64_t CIniFile::GetUInt64(const std::string& strKey, uint64_t nDefault) const
{
    const std::string* pValue = FindValue(strKey);
    // An absent key or an empty value gives nDefault silently.
    if (pValue == nullptr || pValue->empty()) {
        return Use(*this, strKey, std::string(), nDefault);
    }
    // "-1" reads as the largest number: it is no size either.
    const bool bWhole = (*pValue)[0] != '-' && ClassifyNumber(*pValue, 0, LLONG_MAX) != NumberText::NotWhole;
    return Use(*this, strKey, bWhole ? std::string() : "the value is not a whole unsigned number",
               StringToObj<uint64_t>(*pValue));
}

uint32_t CIniFile::GetUInt32Bound(const std::string& strKey, uint32_t nDefault) const
{
    const std::string* pValue = FindValue(strKey);
    if (pValue == nullptr || pValue->empty()) {
        return Use(*this, strKey, std::string(), nDefault);
    }
    const uint64_t lRead = StringToObj<uint64_t>(*pValue);
    // Clamped rather than rejected: "5000000000" is used as 4294967295, and IntProblem warns "out
    // of range [0, 4294967295]".
    const uint32_t nUsed = lRead > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(lRead);
    return Use(*this, strKey, IntProblem(*pValue, 0, UINT32_MAX), nUsed);
}

bool CIniFile::GetSwitch(const std::string& strKey, bool bDefault) const
{
    const std::string* pValue = FindValue(strKey);
    if (pValue == nullptr) {
        return Use(*this, strKey, std::string(), static_cast<int>(bDefault)) != 0;
    }
    // Any text other than "0" is on, including an empty value, which is on with a warning. The
    // value goes through Use as an int so the note shows 0 or 1.
    const bool bKnownForm = *pValue == "0" || *pValue == "1";
    return Use(*this, strKey, bKnownForm ? std::string() : "the value is neither 0 nor 1, anything but 0 is on",
               static_cast<int>(*pValue != "0")) != 0;
}

}  // namespace tovr_lib
