#ifndef TOVR_LIB_STRING_UTIL_H
#define TOVR_LIB_STRING_UTIL_H

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace tovr_lib {

// Text to number by formatted extraction: leading white space skipped, a sign
// and digits read, the rest ignored. Empty or non-numeric text gives 0; a
// number out of range gives the type's limit. Failures are not reported.
template <class T>
T StringToObj(const std::string& str)
{
    T value = T();
    if (str.empty()) {
        return value;
    }
    std::istringstream stream(str);
    stream >> value;
    return value;
}

int StringToInt(const std::string& str);
uint32_t StringToUInt(const std::string& str);

std::string IntToString(int num);
std::string UIntToString(uint32_t num);
std::string LongLongToString(int64_t num);
std::string ULongLongToString(uint64_t num);

// Remove the leading / trailing / both characters of s that occur in filt.
std::string TrimLeft(const std::string& s, const std::string& filt);
std::string TrimRight(const std::string& s, const std::string& filt);
std::string Trim(const std::string& s, const std::string& filt);

void StringToLower(std::string& str);
void StringToUpper(std::string& str);

// Splits blob at any character of splitter. Every separator ends a field
// (empty fields kept); the text after the last separator is kept only when
// it is not empty. "a,,b" -> {a, "", b}; "a,b," -> {a, b}; "" -> {}.
void SplitDataToVector(std::vector<std::string>& res_out, const std::string& blob, const std::string& splitter);
std::string JoinDataToStr(const std::vector<std::string>& res, const std::string& splitter);

// Version a.b[.c] as one number: a in bits 31-24, b in 23-16, c in 15-0
// (each reduced to its field's width). This layout travels on the wire.
int VersionStringToInt(uint32_t& nVersion, const std::string& strVersion);
int VersionIntToString(std::string& strVersion, uint32_t nVersion, uint32_t nCount);

}  // namespace tovr_lib

#endif
