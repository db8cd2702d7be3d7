/*
 * Converts between strings and integers, trims, changes case, splits and joins on sets of
 * characters, and packs dotted version strings into one 32-bit value. VersionStringToInt splits
 * its input with SplitDataToVector and reads each field with StringToInt; VersionIntToString
 * unpacks the same bit layout.
 */
#include "string_util.h"

#include <cctype>

namespace tovr_lib {

int StringToInt(const std::string& str)
{
    return StringToObj<int>(str);
}

uint32_t StringToUInt(const std::string& str)
{
    return StringToObj<uint32_t>(str);
}

std::string IntToString(int num)
{
    return std::to_string(num);
}

std::string UIntToString(uint32_t num)
{
    return std::to_string(num);
}

std::string LongLongToString(int64_t num)
{
    return std::to_string(num);
}

std::string ULongLongToString(uint64_t num)
{
    return std::to_string(num);
}

std::string TrimLeft(const std::string& s, const std::string& filt)
{
    // Every character of filt counts as trim material, so a string made only of them becomes
    // empty.
    size_t first = s.find_first_not_of(filt);
    return first == std::string::npos ? std::string() : s.substr(first);
}

std::string TrimRight(const std::string& s, const std::string& filt)
{
    size_t last = s.find_last_not_of(filt);
    return last == std::string::npos ? std::string() : s.substr(0, last + 1);
}

std::string Trim(const std::string& s, const std::string& filt)
{
    return TrimRight(TrimLeft(s, filt), filt);
}

void StringToLower(std::string& str)
{
    for (char& c : str) {
        // The cast to unsigned char keeps bytes above 127 from reaching tolower as negative
        // values, which would be undefined.
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
}

void StringToUpper(std::string& str)
{
    for (char& c : str) {
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    }
}

void SplitDataToVector(std::vector<std::string>& res_out, const std::string& blob, const std::string& splitter)
{
    // Any single character of splitter separates fields. Adjacent separators give empty fields and
    // a trailing one adds none: "a,,b," yields {"a", "", "b"}. An empty blob yields no fields.
    res_out.clear();
    size_t begin = 0;
    for (size_t pos = blob.find_first_of(splitter); pos != std::string::npos;
         pos = blob.find_first_of(splitter, begin)) {
        res_out.push_back(blob.substr(begin, pos - begin));
        begin = pos + 1;
    }
    if (begin < blob.size()) {
        res_out.push_back(blob.substr(begin));
    }
}

std::string JoinDataToStr(const std::vector<std::string>& res, const std::string& splitter)
{
    std::string joined;
    for (size_t i = 0; i < res.size(); ++i) {
        if (i != 0) {
            joined += splitter;
        }
        joined += res[i];
    }
    return joined;
}

int VersionStringToInt(uint32_t& nVersion, const std::string& strVersion)
{
    nVersion = 0;
    std::vector<std::string> parts;
    SplitDataToVector(parts, strVersion, ".");
    // Only two or three fields are accepted, and "1.2" gets patch 0; any other count returns -1
    // with nVersion left at 0.
    if (parts.size() != 2 && parts.size() != 3) {
        return -1;
    }
    uint32_t major = static_cast<uint32_t>(StringToInt(parts[0]));
    uint32_t minor = static_cast<uint32_t>(StringToInt(parts[1]));
    uint32_t patch = parts.size() == 3 ? static_cast<uint32_t>(StringToInt(parts[2])) : 0;
    // Major takes bits 24 to 31, minor 16 to 23 and patch 0 to 15, so "1.2.3" packs to 0x01020003.
    nVersion = (major << 24) | ((minor & 0xFF) << 16) | (patch & 0xFFFF);
    return 0;
}

int VersionIntToString(std::string& strVersion, uint32_t nVersion, uint32_t nCount)
{
    strVersion.clear();
    if (nCount != 2 && nCount != 3) {
        return -1;
    }
    // nCount picks whether the patch is printed: 0x01020003 with nCount 2 gives "1.2".
    strVersion = std::to_string(nVersion >> 24) + "." + std::to_string((nVersion >> 16) & 0xFF);
    if (nCount == 3) {
        strVersion += "." + std::to_string(nVersion & 0xFFFF);
    }
    return 0;
}

}  // namespace tovr_lib
