// CLeaseRetry: when a request or a digest whose file met another process's
// lease tries its open again. The open that met it has asked the kernel to
// break the lease, so the holder has been told: one that gives it up when
// asked does so at once, and the first retry comes soon; later ones come
// further apart, up to a second, so that a holder that never gives it up
// costs one open a second until the kernel breaks the lease
// (/proc/sys/fs/lease-break-time). Nothing waits in between: the thread
// serves other work.
//
//   open: EWOULDBLOCK ─► Met: retry in 10 ms, 20, 40, ... 1000, 1000, ...
//
// Thread ownership: belongs to the thread of the request or digest.
#ifndef QUV_FILE_TRANS_SVR_LEASE_RETRY_H
#define QUV_FILE_TRANS_SVR_LEASE_RETRY_H

#include <algorithm>
#include <cstdint>

class CLeaseRetry {
public:
    static constexpr int64_t FIRST_DELAY_MS = 10;
    static constexpr int64_t MAX_DELAY_MS = 1000;

    // The open at nowMs met the lease again.
    void Met(int64_t nowMs)
    {
        m_nDelayMs = m_nDelayMs == 0 ? FIRST_DELAY_MS : std::min(m_nDelayMs * 2, MAX_DELAY_MS);
        m_nRetryAtMs = nowMs + m_nDelayMs;
    }
    // Whether an open has met a lease (the first meeting is the one logged).
    bool Waiting() const { return m_nDelayMs != 0; }
    // Milliseconds from nowMs until the next try, 0 when it is due (also
    // when the clock went back by more than the delay).
    int64_t MilliSecondsLeft(int64_t nowMs) const
    {
        const int64_t nLeftMs = m_nRetryAtMs - nowMs;
        return nLeftMs > 0 && nLeftMs <= m_nDelayMs ? nLeftMs : 0;
    }

private:
    int64_t m_nDelayMs = 0;
    int64_t m_nRetryAtMs = 0;
};

#endif
