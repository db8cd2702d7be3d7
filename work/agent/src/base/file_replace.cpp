/*
 * Writes the new bytes to a freshly created temporary file beside the target, applies the mode,
 * owner and sync as asked, then renames it over the path. Any failed step removes the temporary
 * file and returns that step's errno.
 */
#include "file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {
int WriteAll(int fd, const char* pData, size_t nLen)
{
    // Loops for short writes and retries EINTR, so the whole buffer is written or a real error is
    // returned.
    while (nLen > 0) {
        ssize_t n = write(fd, pData, nLen);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        pData += n;
        nLen -= static_cast<size_t>(n);
    }
    return 0;
}
}  // namespace

int ReplaceFileContents(const std::string& strPath, const char* pData, size_t nLen, const FileReplaceOptions& options)
{
    std::string strTemp = strPath + ".XXXXXX";
    int fd = mkostemp(&strTemp[0], O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    int nRet = WriteAll(fd, pData, nLen);
    if (nRet == 0 && fchmod(fd, options.mode) != 0) {
        nRet = errno;
    }
    // The owner change is skipped, without error, unless the effective uid is 0.
    if (nRet == 0 && options.bSetOwner && geteuid() == 0 && fchown(fd, options.uid, options.gid) != 0) {
        nRet = errno;
    }
    if (nRet == 0 && options.bSync && fsync(fd) != 0) {
        nRet = errno;
    }
    // The descriptor is closed on every path, but a close error counts only when no earlier step
    // failed.
    if (close(fd) != 0 && nRet == 0) {
        nRet = errno;
    }
    if (nRet == 0 && rename(strTemp.c_str(), strPath.c_str()) != 0) {
        nRet = errno;
    }
    if (nRet != 0) {
        unlink(strTemp.c_str());
    }
    return nRet;
}
