/*
 * Helpers around the pid file: checking whether a start could open it for writing, dropping this
 * process's record lock on it, and deriving the name of the part record kept beside it.
 */
#include "pid_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "path_entry.h"

int PidFileOpenError(const std::string& strPidFile)
{
    // O_NONBLOCK makes the open of a FIFO with no reader fail with ENXIO instead of blocking;
    // O_NOFOLLOW refuses a final symbolic link.
    const int fd = open(strPidFile.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
        return 0;
    }
    if (errno != ENOENT) {
        return errno;
    }
    // With no file yet, the folder needs write and search rights for the file to be created.
    return access(path_entry::FolderOf(strPidFile).c_str(), W_OK | X_OK) == 0 ? 0 : errno;
}

int ReleasePidFileLock(const std::string& strPidFile)
{
    if (strPidFile.empty()) {
        return EINVAL;
    }
    // Record locks belong to the process and the file: unlocking through a new
    // descriptor (and closing it) releases the lock taken at start-up.
    int fd = open(strPidFile.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    struct flock lock = {};
    lock.l_type = F_UNLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    // A start of 0 with a length of 0 covers the whole file, whatever its size.
    lock.l_len = 0;
    int nRet = fcntl(fd, F_SETLK, &lock) == 0 ? 0 : errno;
    close(fd);
    return nRet;
}

std::string PartRecordFileOf(const std::string& strPidFile)
{
    if (strPidFile.empty()) {
        return std::string();
    }
    const std::string strPidSuffix = ".pid";
    const bool bPidSuffix =
        strPidFile.size() >= strPidSuffix.size() &&
        strPidFile.compare(strPidFile.size() - strPidSuffix.size(), std::string::npos, strPidSuffix) == 0;
    // "run/a.pid" gives "run/a.parts", "run/a" gives "run/a.parts", and "a.pid.bak" gives
    // "a.pid.bak.parts".
    return strPidFile.substr(0, strPidFile.size() - (bPidSuffix ? strPidSuffix.size() : 0)) + ".parts";
}
