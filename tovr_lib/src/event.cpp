#include "event.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

#include "time_util.h"

namespace tovr_lib {

CEvent::CEvent() : m_bCreateOk(false), m_fdRead(-1), m_fdWrite(-1), m_fdEp(-1) {}

CEvent::~CEvent() { UnInit(); }

int CEvent::Init() {
    if (m_bCreateOk) {
        return 0;
    }
    int fds[2];
    // Close-on-exec: commands forked later must not inherit the pipe.
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
        return -1;
    }
    int fdEp = epoll_create1(EPOLL_CLOEXEC);
    if (fdEp < 0) {
        int err = errno;
        close(fds[0]);
        close(fds[1]);
        return err;
    }
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.fd = fds[0];
    if (epoll_ctl(fdEp, EPOLL_CTL_ADD, fds[0], &ev) != 0) {
        int err = errno;
        close(fdEp);
        close(fds[0]);
        close(fds[1]);
        return err;
    }
    m_fdRead = fds[0];
    m_fdWrite = fds[1];
    m_fdEp = fdEp;
    m_bCreateOk = true;
    return 0;
}

void CEvent::UnInit() {
    if (!m_bCreateOk) {
        return;
    }
    m_bCreateOk = false;
    close(m_fdEp);
    close(m_fdRead);
    close(m_fdWrite);
    m_fdEp = m_fdRead = m_fdWrite = -1;
}

int CEvent::SetEvent() {
    const char byte = 0;
    for (;;) {
        ssize_t n = write(m_fdWrite, &byte, 1);
        if (n == 1) {
            return 0;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A full pipe means the event is signalled already.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return 0;
        }
        return n < 0 ? errno : EIO;
    }
}

void CEvent::ClearEvent() {
    char drain[512];
    for (;;) {
        ssize_t n = read(m_fdRead, drain, sizeof(drain));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n != static_cast<ssize_t>(sizeof(drain))) {
            return;
        }
    }
}

int CEvent::SelectPipe(uint32_t ms) {
    // Measured on the monotonic clock: a wall-clock step must not cut or
    // stretch the wait.
    int64_t remaining = ms;
    uint64_t start = GetMonotonicMilliSecond();
    for (;;) {
        struct epoll_event ev;
        int timeout = remaining > INT32_MAX ? INT32_MAX : static_cast<int>(remaining);
        int n = epoll_wait(m_fdEp, &ev, 1, timeout);
        if (n == 0) {
            return 0;
        }
        if (n > 0) {
            return (ev.events & ~static_cast<uint32_t>(EPOLLIN)) != 0 ? -4 : 1;
        }
        if (errno != EINTR) {
            return -3;
        }
        uint64_t now = GetMonotonicMilliSecond();
        int64_t elapsed = static_cast<int64_t>(now - start);
        if (elapsed >= remaining) {
            return 0;
        }
        remaining -= elapsed;
        start = now;
    }
}

int CEvent::WaitForSingleObject(uint32_t ms) {
    int ret = SelectPipe(ms);
    if (ret < 1) {
        return ret;
    }
    ClearEvent();
    return 1;
}

}  // namespace tovr_lib
