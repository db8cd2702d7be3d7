#ifndef TOVR_LIB_UTIL_H
#define TOVR_LIB_UTIL_H

// The util unit: logging, threads, locks, events, string/number/time/address
// /path functions, and the printer of decoded ASN.1 values.
#include <cstdio>
#include <sstream>
#include <string>

#include "address_util.h"
#include "dll.h"
#include "event.h"
#include "ini_file.h"
#include "lock.h"
#include "log.h"
#include "path_util.h"
#include "process_control.h"
#include "string_util.h"
#include "thread.h"
#include "time_util.h"
#include "xml_file.h"

namespace tovr_lib {

// Prints a decoded ASN.1 value (any class with Print(std::ostream&) const, as
// snacc's AsnType) to standard output behind the usual line prefix, when the
// level passes the log level. Always standard output, never the log file, and
// without the log lock; the text is built first and written in one call so
// lines of other threads do not cut into it.
template <class T>
void LogAsnObj(uint32_t level, const T& obj)
{
    if (level < g_nLogLevel || level > 6) {
        return;
    }
    char prefix[128];
    snprintf(prefix, sizeof(prefix), "%-7s(%s):", g_szLogType[level], GetNowDateTimeMSecond().c_str());
    std::ostringstream text;
    text << prefix;
    obj.Print(text);
    text << '\n';
    const std::string out = text.str();
    fwrite(out.data(), 1, out.size(), stdout);
}

}  // namespace tovr_lib

#endif
