#ifndef TOVR_LIB_LOG_FORMAT_H
#define TOVR_LIB_LOG_FORMAT_H

// The message of a log line: printf formatting in which every %s and %c
// argument has its control characters escaped, so that no value from outside
// (a command, a path, a user name, a peer's text) can end the line and start
// one that looks like the program's own. The format text itself is kept as it
// is: a line feed written there by the program still starts a new line.

#include <cstdarg>
#include <cstddef>
#include <string>

namespace tovr_lib {

// Bytes 0x00-0x1f and 0x7f as "\n", "\t" or "\xNN"; every other byte as is
// (so UTF-8 text stays readable).
std::string EscapeControlChars(const char* pText, size_t nLength);
std::string EscapeControlChars(const std::string& strText);

// vsnprintf into a string, as it is.
std::string FormatPlain(const char* pszFormat, va_list args);
// vsnprintf with the escaping above applied to the %s and %c arguments.
std::string FormatLogMessage(const char* pszFormat, va_list args);

}  // namespace tovr_lib

#endif  // TOVR_LIB_LOG_FORMAT_H
