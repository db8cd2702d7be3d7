#include "cmd_execute_pipe_reader.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>

#include "cmd_execute_work.h"
#include "log.h"

void CloseWatchedFd(int epfd, int& fd)
{
    if (fd < 0) {
        return;
    }
    if (epfd >= 0) {
        // ENOENT (never added) is fine: the descriptor is closed either way.
        epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
    }
    close(fd);
    fd = -1;
}

int CCmdPipeReader::Drain(int epfd, int& fd, char* pBuf, uint32_t& nUsed, uint32_t nCapacity)
{
    return DrainUpTo(epfd, fd, pBuf, nUsed, nCapacity, MAX_BYTES_PER_DRAIN);
}

int CCmdPipeReader::DrainToEnd(int epfd, int& fd, char* pBuf, uint32_t& nUsed, uint32_t nCapacity)
{
    assert(fd >= 0);
    const int nPipeSize = fcntl(fd, F_GETPIPE_SZ);
    // One byte more than the pipe holds, so a full pipe is read until empty.
    const size_t nBudget = nPipeSize > 0 ? static_cast<size_t>(nPipeSize) + 1 : MAX_BYTES_PER_DRAIN;
    return DrainUpTo(epfd, fd, pBuf, nUsed, nCapacity, nBudget);
}

int CCmdPipeReader::DrainUpTo(int epfd, int& fd, char* pBuf, uint32_t& nUsed, uint32_t nCapacity, size_t nBudget)
{
    assert(fd >= 0);
    assert(nUsed <= nCapacity);
    ssize_t n = 1;
    int nReadErrno = 0;
    while (nUsed < nCapacity && nBudget > 0) {
        n = read(fd, pBuf + nUsed, std::min<size_t>(nCapacity - nUsed, nBudget));
        if (n <= 0) {
            nReadErrno = errno;
            break;
        }
        nUsed += static_cast<uint32_t>(n);
        nBudget -= static_cast<size_t>(n);
    }
    while (n > 0 && nUsed == nCapacity && nBudget > 0) {
        n = read(fd, m_scratch, std::min(sizeof(m_scratch), nBudget));
        if (n <= 0) {
            nReadErrno = errno;
            break;
        }
        nBudget -= static_cast<size_t>(n);
    }
    if (n > 0) {
        return 0;  // budget used up; the pipe comes back on the next wait
    }
    if (n < 0 && (nReadErrno == EINTR || nReadErrno == EAGAIN)) {
        return 0;
    }
    if (n < 0) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CCmdExecuteManager::ReadDataFromFd(read pipe is error, fd: %d, errno: %d)", fd, nReadErrno);
        const uint32_t nCopy = std::min<uint32_t>(nCapacity, static_cast<uint32_t>(strlen(cmd_work::TEXT_READ_ERROR)));
        if (nCopy > 0) {
            memcpy(pBuf, cmd_work::TEXT_READ_ERROR, nCopy);
        }
        nUsed = nCopy;
    }
    CloseWatchedFd(epfd, fd);
    return -1;
}
