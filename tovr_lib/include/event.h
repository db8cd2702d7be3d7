#ifndef TOVR_LIB_EVENT_H
#define TOVR_LIB_EVENT_H

#include <cstdint>

namespace tovr_lib {

// Auto-reset event built on a non-blocking pipe: signalled while at least one
// byte waits in the pipe. Other epoll loops may watch GetReadableFd().
//
// Any thread may SetEvent; one consumer waits and clears. Signals are not
// counted: those that arrive before a wait are merged into one wake-up.
class CEvent {
public:
    CEvent();
    ~CEvent();
    CEvent(const CEvent&) = delete;
    CEvent& operator=(const CEvent&) = delete;

    // 0; -1 when the pipe cannot be created; else the errno of the failed step.
    int Init();
    void UnInit();

    // 0, or errno of the failed write (a full pipe is already signalled: 0).
    int SetEvent();
    // 1 signalled (and reset), 0 time-out, -3 failed wait, -4 error on the pipe.
    int WaitForSingleObject(uint32_t ms);
    void ClearEvent();
    int GetReadableFd() const { return m_fdRead; }

private:
    int SelectPipe(uint32_t ms);

    bool m_bCreateOk;
    int m_fdRead;
    int m_fdWrite;
    int m_fdEp;
};

}  // namespace tovr_lib

#endif
