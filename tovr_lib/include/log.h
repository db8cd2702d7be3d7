#ifndef TOVR_LIB_LOG_H
#define TOVR_LIB_LOG_H

#include <atomic>
#include <cstdint>
#include <string>

namespace tovr_lib {

class CLock;

// Levels are plain numbers: ALL 0, LOWEST 1, OBJDBG 2, DEBUG 3, INFO 4,
// WARNING 5, ERROR 6, NONE 100. A line is written when
// g_nLogLevel <= level <= 6.
//
// The level is read without the log lock on every call, so it is atomic.
extern std::atomic<uint32_t> g_nLogLevel;

// The levels by name. Not LOG_INFO and the like: <syslog.h> defines those as
// macros with other values.
const uint32_t LOG_LEVEL_ALL = 0;
const uint32_t LOG_LEVEL_LOWEST = 1;
const uint32_t LOG_LEVEL_OBJDBG = 2;
const uint32_t LOG_LEVEL_DEBUG = 3;
const uint32_t LOG_LEVEL_INFO = 4;
const uint32_t LOG_LEVEL_WARNING = 5;
const uint32_t LOG_LEVEL_ERROR = 6;
const uint32_t LOG_LEVEL_NONE = 100;
// Names printed in lines, indexed by level 0..6; entry 7 is "None".
extern const char* const g_szLogType[8];
extern const char* const g_strVersion;

// Writes one line "<level>(<time>):<message>\n" to standard output, or to
// <base>.log with the thread id when a log file is set. Returns 0, or the
// errno of a log file that could not be opened (the line is then lost).
// Control characters in %s and %c arguments are escaped (log_format.h): a
// value from outside never starts a line of its own.
int Log(uint32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Sets the level by its upper-case name; -1 (level unchanged) for any other text.
int LogLevel(const std::string& level);
// Sets the level by number; -1 (level unchanged) above 100.
int LogLevel(uint32_t level);

// A non-empty base name (".log" is appended) switches output to that file;
// an empty one switches back to standard output and keeps the stored name.
void LogFile(std::string strLogFile);

// Opens (creating it when missing) <base>.log as a line would: 0, or the errno
// that would lose every line.
int CheckLogFile(const std::string& strLogFile);

// While on, lines at WARNING and above also go to standard error when that is
// not where the lines go anyway: what goes wrong while a program starts is
// seen where it was started, also when it logs to a file or is a daemon.
void SetLogEchoToStderr(bool bEcho);

// Rotation limits: files kept (the current one included) and size in MiB.
void SetLogInfo(uint32_t nFileMaxNum, uint64_t nFileMaxSize);

// Rotates <base>.log when it reached the size limit and more than one file is
// kept: the oldest kept, <base><count - 1>.log, is removed, every other
// numbered file that exists moves up by one and <base>.log becomes
// <base>1.log. Only the files found in the folder are moved, so any count
// costs the same. 0, or the errno of the step that failed (the files after it
// stay as they are). Log lock must be held.
int ShiftFile();

// Writes a bare line feed, whatever the level.
int LogEmptyLine();

// Bridge to the system log (unused by the programs, kept for tools).
void SetSysLogParam(const std::string& strName, bool bExitOrAbort, int nOption);
void SysLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void SysLogAndExitOrAbort(int nErrno, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Called by CLock/CAutoLock when a mutex operation failed. Logs the failure at
// ERROR and ends the process with status 1; when the failing mutex is the log's
// own, writes to standard error instead so the report never re-enters the log.
[[noreturn]] void ExitOnLockFailure(const CLock& lock, const char* format, int ret);

}  // namespace tovr_lib

#endif
