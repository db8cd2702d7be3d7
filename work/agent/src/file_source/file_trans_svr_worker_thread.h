// CFileSvrWorkerThread: a thread of the source side that reads files (a read
// thread, the digest thread). A call on a hung file system (a network mount
// gone away) may not return for as long as that lasts, so the owner can stop
// such a thread without waiting for ever: StopWithin joins it once its loop
// has ended, and otherwise leaves it running and says so.
//
//   Start ─► RunLoop ... ─► loop ended (the mark) ─► joined
//   StopWithin: run flag 0, wake, wait for the mark ─┬─ marked: join, 0
//                                                    └─ time up: ETIMEDOUT, still running
//
// Thread ownership: Start, AskToStop, StopWithin and Stop belong to the
// owner; the thread signals the mark (an event) as the last step of Run.
#ifndef QUV_FILE_TRANS_SVR_WORKER_THREAD_H
#define QUV_FILE_TRANS_SVR_WORKER_THREAD_H

#include <cstdint>

#include "event.h"
#include "thread.h"

class CFileSvrWorkerThread : public tovr_lib::CThread {
public:
    // StopWithin's wait without an end.
    static const uint32_t WAIT_FOR_EVER = UINT32_MAX;

    explicit CFileSvrWorkerThread(uint32_t nStackSize) : tovr_lib::CThread(nStackSize) {}

    int Start() override;
    // Clears the run flag and wakes the loop, which ends at its next look.
    void AskToStop();
    // AskToStop, then waits up to nWaitMs for the loop to end: 0 once the
    // thread is joined; ETIMEDOUT while it is still in a call (it runs on,
    // and a later StopWithin or Stop joins it).
    int StopWithin(uint32_t nWaitMs);
    // StopWithin without an end.
    int Stop() override { return StopWithin(WAIT_FOR_EVER); }

protected:
    // The thread's work, until m_nContinueRun is 0.
    virtual void RunLoop() = 0;
    // Ends the loop's wait at once (any thread).
    virtual void WakeLoop() = 0;

private:
    void Run() final;

    tovr_lib::CEvent m_loopEnded;
};

#endif
