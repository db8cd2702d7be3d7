#ifndef QUV_TEST_SUPPORT_TEXT_SHAPE_H
#define QUV_TEST_SUPPORT_TEXT_SHAPE_H

#include <cctype>
#include <cstddef>
#include <string>

// Matches text against a shape: '#' is one digit, '*' any run of characters
// (also none), every other character itself. Enough for log-line layouts,
// without std::regex.
inline bool MatchesShape(const char* text, const char* shape)
{
    for (; *shape != '\0'; ++shape, ++text) {
        if (*shape == '*') {
            for (const char* rest = text;; ++rest) {
                if (MatchesShape(rest, shape + 1)) {
                    return true;
                }
                if (*rest == '\0') {
                    return false;
                }
            }
        }
        if (*text == '\0') {
            return false;
        }
        if (*shape == '#' ? !isdigit(static_cast<unsigned char>(*text)) : *shape != *text) {
            return false;
        }
    }
    return *text == '\0';
}

inline bool MatchesShape(const std::string& text, const std::string& shape)
{
    return MatchesShape(text.c_str(), shape.c_str());
}

// How many times strPart stands in strText (overlapping ones counted).
inline size_t CountOf(const std::string& strText, const std::string& strPart)
{
    size_t nCount = 0;
    for (size_t nPos = strText.find(strPart); nPos != std::string::npos; nPos = strText.find(strPart, nPos + 1)) {
        ++nCount;
    }
    return nCount;
}

// "YYYY-MM-DD hh:mm:ss.mmm" as the shape of a log time stamp.
#define LOG_TIME_SHAPE "####-##-## ##:##:##.###"

#endif
