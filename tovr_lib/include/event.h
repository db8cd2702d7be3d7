#ifndef TOVR_LIB_EVENT_H
#define TOVR_LIB_EVENT_H

#include <cstdint>

namespace tovr_lib {

// Auto-reset event built on a non-blocking eventfd: signalled while its
// counter is non-zero. Other epoll loops may watch GetReadableFd().
//
// Any thread may SetEvent; one consumer waits and clears. Signals are not
// counted: those that arrive before a wait are merged into one wake-up.
class CEvent {
public:
    CEvent();
    ~CEvent();
    CEvent(const CEvent&) = delete;
    CEvent& operator=(const CEvent&) = delete;

    // 0, or the errno of the failed eventfd call.
    int Init();
    void UnInit();

    // 0, or errno of the failed write (a saturated counter is signalled: 0).
    int SetEvent();
    // 1 signalled (and reset), 0 time-out, -3 failed wait, -4 error on the descriptor.
    int WaitForSingleObject(uint32_t ms);
    // As WaitForSingleObject, but leaves the event signalled: for owners whose
    // signal mirrors a state that the consumer clears itself.
    int WaitSignalled(uint32_t ms);
    void ClearEvent();
    int GetReadableFd() const { return m_fd; }

private:
    bool m_bCreateOk;
    int m_fd;
};

}  // namespace tovr_lib

#endif
