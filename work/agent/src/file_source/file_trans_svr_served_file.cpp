// Opening a served file: see file_trans_svr_served_file.h.
#include "file_trans_svr_served_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

int ReopenThroughDescriptor(int fdPath, int nFlags)
{
    char szOwnFd[64];
    snprintf(szOwnFd, sizeof(szOwnFd), "/proc/self/fd/%d", fdPath);
    return open(szOwnFd, nFlags);
}

namespace {
void CloseKeepingErrno(int fd)
{
    const int nErr = errno;
    close(fd);
    errno = nErr;
}

// A network file system may take O_NONBLOCK for the reads too.
bool MakeBlocking(int fd)
{
    const int nFlags = fcntl(fd, F_GETFL);
    return nFlags >= 0 && fcntl(fd, F_SETFL, nFlags & ~O_NONBLOCK) == 0;
}
}  // namespace

int OpenServedFile(const std::string& strPath)
{
    const int fdPath = open(strPath.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fdPath < 0) {
        return -1;
    }
    struct stat st;
    const bool bStated = fstat(fdPath, &st) == 0;
    if (!bStated || S_ISLNK(st.st_mode)) {
        // As an open that does not follow a final link fails on one.
        const int nErr = bStated ? ELOOP : errno;
        close(fdPath);
        errno = nErr;
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        return fdPath;
    }
    // O_NONBLOCK: a lease being broken fails the open (EWOULDBLOCK) instead
    // of holding it.
    int fd = ReopenThroughDescriptor(fdPath, O_RDONLY | O_NONBLOCK | O_SYNC | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0 && !MakeBlocking(fd)) {
        CloseKeepingErrno(fd);
        fd = -1;
    }
    CloseKeepingErrno(fdPath);
    return fd;
}
