#include "log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <vector>

#include "fatal_exit.h"
#include "lock.h"
#include "log_format.h"
#include "time_util.h"

namespace tovr_lib {

std::atomic<uint32_t> g_nLogLevel{4};
const char* const g_szLogType[8] = {"All", "Lowest", "ObjDbg", "Debug", "Info", "Warning", "Error", "None"};
const char* const g_strVersion = "tovr_lib_version=5.0.21";

namespace {

const uint32_t kHighestLineLevel = 6;
const uint32_t kHighestSettableLevel = 100;
const mode_t kLogFileMode = 0640;

// Settings of the file output, guarded by the log lock.
struct LogFileSettings {
    std::string strLogFile;
    bool bLogUseFile = false;
    bool bEchoToStderr = false;
    uint32_t nLogMaxNum = 10;
    int64_t nLogMaxSize = 10 * 1024 * 1024;
};

// The log state is created on first use and never destroyed, so threads that
// still log while the process exits never touch a destroyed object.
LogFileSettings& Settings()
{
    static LogFileSettings* settings = new LogFileSettings();
    return *settings;
}

alignas(CLock) unsigned char g_logLockStorage[sizeof(CLock)];

CLock& LogLock()
{
    static CLock* lock = new (g_logLockStorage) CLock();
    return *lock;
}

bool IsLogLock(const CLock& lock)
{
    return static_cast<const void*>(&lock) == static_cast<const void*>(g_logLockStorage);
}

struct SysLogSettings {
    CLock lock;
    std::string strName = "tovr_lib";
    bool bExitOrAbort = true;
    int nOption = LOG_PID;
    bool bFirst = true;
    std::string strOpenedName;  // openlog keeps the pointer: must outlive the log
};

SysLogSettings& SysSettings()
{
    static SysLogSettings* settings = new SysLogSettings();
    return *settings;
}

std::string CurrentFileName()
{
    return Settings().strLogFile + ".log";
}

std::string RotatedFileName(uint64_t number)
{
    return Settings().strLogFile + std::to_string(number) + ".log";
}

// The number in a rotated file's name "<base><number>.log", written as "%u"
// writes it: decimal digits without a leading zero. False for any other name.
bool ParseRotatedNumber(const char* pszName, const std::string& strBaseName, uint64_t& number)
{
    static const char kSuffix[] = ".log";
    const size_t nSuffixLen = sizeof(kSuffix) - 1;
    const size_t nLen = strlen(pszName);
    if (nLen <= strBaseName.size() + nSuffixLen || strncmp(pszName, strBaseName.c_str(), strBaseName.size()) != 0 ||
        strcmp(pszName + nLen - nSuffixLen, kSuffix) != 0) {
        return false;
    }
    const char* pDigits = pszName + strBaseName.size();
    const size_t nDigits = nLen - strBaseName.size() - nSuffixLen;
    // Numbers below 2^32 have at most 10 digits, so no value read here overflows.
    if (nDigits > 10 || pDigits[0] < '1' || pDigits[0] > '9') {
        return false;
    }
    number = 0;
    for (size_t i = 0; i < nDigits; ++i) {
        if (pDigits[i] < '0' || pDigits[i] > '9') {
            return false;
        }
        number = number * 10 + static_cast<uint64_t>(pDigits[i] - '0');
    }
    return true;
}

// The numbers from 1 to nHighest of the rotated files that exist, found by
// listing the log's folder: the work follows the files there, not the count
// configured, which may be in the billions. 0, or the errno of the listing.
int ListRotatedNumbers(uint64_t nHighest, std::vector<uint64_t>& numbers)
{
    const std::string& strBase = Settings().strLogFile;
    const size_t nSlash = strBase.rfind('/');
    const std::string strDir = nSlash == std::string::npos ? "." : nSlash == 0 ? "/" : strBase.substr(0, nSlash);
    const std::string strBaseName = nSlash == std::string::npos ? strBase : strBase.substr(nSlash + 1);
    DIR* pDir = opendir(strDir.c_str());
    if (pDir == nullptr) {
        return errno;
    }
    uint64_t number = 0;
    for (const dirent* pEntry = readdir(pDir); pEntry != nullptr; pEntry = readdir(pDir)) {
        if (ParseRotatedNumber(pEntry->d_name, strBaseName, number) && number <= nHighest) {
            numbers.push_back(number);
        }
    }
    closedir(pDir);
    return 0;
}

// Opens the log file for appending; a file this call creates gets mode 0640
// whatever the umask. A symbolic link at the path is refused (the line is
// lost), never written through. -1 with errno set on failure.
int OpenLogFile(const std::string& path)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0 || errno != ENOENT) {
            return fd;
        }
        fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kLogFileMode);
        if (fd >= 0) {
            fchmod(fd, kLogFileMode);
            return fd;
        }
        if (errno != EEXIST) {
            return -1;
        }
        // Someone created it between the two opens: open it as existing.
    }
    return -1;
}

void WriteAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        done += static_cast<size_t>(n);
    }
}

// Appends text to the current log file and rotates it. Log lock held.
int AppendToLogFile(const std::string& text)
{
    int fd = OpenLogFile(CurrentFileName());
    if (fd < 0) {
        return errno;
    }
    WriteAll(fd, text);
    close(fd);
    ShiftFile();
    return 0;
}

void WriteToStdout(const std::string& text)
{
    fwrite(text.data(), 1, text.size(), stdout);
}

bool SameOpenFile(int fd1, int fd2)
{
    struct stat st1, st2;
    return fstat(fd1, &st1) == 0 && fstat(fd2, &st2) == 0 && st1.st_dev == st2.st_dev && st1.st_ino == st2.st_ino;
}

// Log lock held.
void EchoToStderr(uint32_t level, const char* prefix, const std::string& message)
{
    if (!Settings().bEchoToStderr || level < LOG_LEVEL_WARNING) {
        return;
    }
    if (!Settings().bLogUseFile) {
        fflush(stdout);
        if (SameOpenFile(STDOUT_FILENO, STDERR_FILENO)) {
            return;  // the line is there already
        }
    }
    const std::string text = prefix + message + "\n";
    (void)!write(STDERR_FILENO, text.data(), text.size());
}

}  // namespace

int Log(uint32_t level, const char* format, ...)
{
    if (level < g_nLogLevel || level > kHighestLineLevel) {
        return 0;
    }
    va_list args;
    va_start(args, format);
    std::string message = FormatLogMessage(format, args);
    va_end(args);

    CAutoLock guard(LogLock());
    std::string timeText = GetNowDateTimeMSecond();
    char prefix[128];
    snprintf(prefix, sizeof(prefix), "%-7s(%s):", g_szLogType[level], timeText.c_str());
    EchoToStderr(level, prefix, message);
    if (Settings().bLogUseFile) {
        snprintf(prefix, sizeof(prefix), "%-7s(%s)(tid:%-6d):", g_szLogType[level], timeText.c_str(),
                 static_cast<int>(syscall(SYS_gettid)));
        return AppendToLogFile(prefix + message + "\n");
    }
    WriteToStdout(prefix + message + "\n");
    return 0;
}

int CheckLogFile(const std::string& strLogFile)
{
    const int fd = OpenLogFile(strLogFile + ".log");
    if (fd < 0) {
        return errno;
    }
    close(fd);
    return 0;
}

void SetLogEchoToStderr(bool bEcho)
{
    CAutoLock guard(LogLock());
    Settings().bEchoToStderr = bEcho;
}

int LogLevel(const std::string& level)
{
    static const struct {
        const char* name;
        uint32_t level;
    } kNames[] = {{"ALL", 0},  {"LOWEST", 1},  {"OBJDBG", 2}, {"DEBUG", 3},
                  {"INFO", 4}, {"WARNING", 5}, {"ERROR", 6},  {"NONE", 100}};
    for (const auto& entry : kNames) {
        if (level == entry.name) {
            return LogLevel(entry.level);
        }
    }
    return -1;
}

int LogLevel(uint32_t level)
{
    if (level > kHighestSettableLevel) {
        return -1;
    }
    CAutoLock guard(LogLock());
    g_nLogLevel = level;
    return 0;
}

void LogFile(std::string strLogFile)
{
    CAutoLock guard(LogLock());
    if (strLogFile.empty()) {
        Settings().bLogUseFile = false;
        return;
    }
    Settings().strLogFile = std::move(strLogFile);
    Settings().bLogUseFile = true;
}

void SetLogInfo(uint32_t nFileMaxNum, uint64_t nFileMaxSize)
{
    // A size that does not fit in bytes means "never rotate by size".
    const uint64_t kMaxMiB = static_cast<uint64_t>(INT64_MAX) >> 20;
    CAutoLock guard(LogLock());
    Settings().nLogMaxNum = nFileMaxNum;
    Settings().nLogMaxSize = static_cast<int64_t>(nFileMaxSize > kMaxMiB ? kMaxMiB : nFileMaxSize) << 20;
}

int ShiftFile()
{
    LogFileSettings& settings = Settings();
    struct stat st;
    if (lstat(CurrentFileName().c_str(), &st) != 0) {
        return errno;
    }
    if (static_cast<int64_t>(st.st_size) < settings.nLogMaxSize || settings.nLogMaxNum < 2) {
        return 0;
    }
    const uint64_t nOldest = settings.nLogMaxNum - 1;
    std::vector<uint64_t> numbers;
    const int nListRet = ListRotatedNumbers(nOldest, numbers);
    if (nListRet != 0) {
        return nListRet;
    }
    // Highest first, so that no file is moved onto one that has yet to move.
    std::sort(numbers.begin(), numbers.end(), std::greater<uint64_t>());
    for (const uint64_t number : numbers) {
        const std::string source = RotatedFileName(number);
        const int nMoved =
            number == nOldest ? remove(source.c_str()) : rename(source.c_str(), RotatedFileName(number + 1).c_str());
        if (nMoved != 0) {
            return errno;
        }
    }
    return rename(CurrentFileName().c_str(), RotatedFileName(1).c_str()) == 0 ? 0 : errno;
}

int LogEmptyLine()
{
    CAutoLock guard(LogLock());
    if (Settings().bLogUseFile) {
        return AppendToLogFile("\n");
    }
    WriteToStdout("\n");
    return 0;
}

void SetSysLogParam(const std::string& strName, bool bExitOrAbort, int nOption)
{
    SysLogSettings& settings = SysSettings();
    CAutoLock guard(settings.lock);
    settings.strName = strName;
    settings.bExitOrAbort = bExitOrAbort;
    settings.nOption = nOption;
}

namespace {

void SysLogText(const std::string& text)
{
    SysLogSettings& settings = SysSettings();
    {
        CAutoLock guard(settings.lock);
        if (settings.bFirst) {
            settings.bFirst = false;
            settings.strOpenedName = settings.strName;
            openlog(settings.strOpenedName.c_str(), settings.nOption, 0);
        }
    }
    syslog(LOG_DEBUG, "%s", text.c_str());
}

}  // namespace

void SysLog(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = FormatPlain(format, args);
    va_end(args);
    SysLogText(text);
}

void SysLogAndExitOrAbort(int nErrno, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = FormatPlain(format, args);
    va_end(args);
    char errorText[256];
    const char* reason = strerror_r(nErrno, errorText, sizeof(errorText));
    SysLogText(std::string("(") + reason + ") " + text);
    closelog();
    bool bExit;
    {
        SysLogSettings& settings = SysSettings();
        CAutoLock guard(settings.lock);
        bExit = settings.bExitOrAbort;
    }
    if (bExit) {
        FatalExit(nErrno);
    }
    abort();
}

void ExitOnLockFailure(const CLock& lock, const char* format, int ret)
{
    if (IsLogLock(lock)) {
        // The log cannot report its own lock: write straight to stderr, no stdio.
        char text[256];
        int len = snprintf(text, sizeof(text), format, ret);
        if (len > 0) {
            size_t size = static_cast<size_t>(len) < sizeof(text) - 1 ? static_cast<size_t>(len) : sizeof(text) - 2;
            text[size] = '\n';
            ssize_t ignored = write(STDERR_FILENO, text, size + 1);
            (void)ignored;
        }
        _exit(1);
    }
    Log(LOG_LEVEL_ERROR, format, ret);
    FatalExit(1);
}

}  // namespace tovr_lib
