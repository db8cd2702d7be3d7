#include "event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "time_util.h"

namespace tovr_lib {

CEvent::CEvent() : m_bCreateOk(false), m_fd(-1) {}

CEvent::~CEvent()
{
    UnInit();
}

int CEvent::Init()
{
    if (m_bCreateOk) {
        return 0;
    }
    // Close-on-exec: commands forked later must not inherit the descriptor.
    const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    m_fd = fd;
    m_bCreateOk = true;
    return 0;
}

void CEvent::UnInit()
{
    if (!m_bCreateOk) {
        return;
    }
    m_bCreateOk = false;
    close(m_fd);
    m_fd = -1;
}

int CEvent::SetEvent()
{
    const uint64_t one = 1;
    for (;;) {
        const ssize_t n = write(m_fd, &one, sizeof(one));
        if (n == static_cast<ssize_t>(sizeof(one))) {
            return 0;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A saturated counter means the event is signalled already.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return 0;
        }
        return n < 0 ? errno : EIO;
    }
}

void CEvent::ClearEvent()
{
    // One read resets the counter to zero; an empty counter gives EAGAIN.
    uint64_t count = 0;
    while (read(m_fd, &count, sizeof(count)) < 0 && errno == EINTR) {
    }
}

int CEvent::WaitSignalled(uint32_t ms)
{
    // Measured on the monotonic clock: a wall-clock step must not cut or
    // stretch the wait.
    int64_t remaining = ms;
    uint64_t start = GetMonotonicMilliSecond();
    for (;;) {
        struct pollfd pfd = {m_fd, POLLIN, 0};
        const int timeout = remaining > INT_MAX ? INT_MAX : static_cast<int>(remaining);
        const int n = poll(&pfd, 1, timeout);
        if (n == 0) {
            return 0;
        }
        if (n > 0) {
            return (pfd.revents & ~static_cast<short>(POLLIN)) != 0 ? -4 : 1;
        }
        if (errno != EINTR) {
            return -3;
        }
        const uint64_t now = GetMonotonicMilliSecond();
        const int64_t elapsed = static_cast<int64_t>(now - start);
        if (elapsed >= remaining) {
            return 0;
        }
        remaining -= elapsed;
        start = now;
    }
}

int CEvent::WaitForSingleObject(uint32_t ms)
{
    const int ret = WaitSignalled(ms);
    if (ret < 1) {
        return ret;
    }
    ClearEvent();
    return 1;
}

}  // namespace tovr_lib
