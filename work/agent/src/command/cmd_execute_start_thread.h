// CCmdStartThread: the thread that starts command works, so that neither the
// agent core's dispatch thread nor the executor's lock waits while a child is
// made (the child borrows the agent's memory until it has called exec).
//
// Set-action requests are handled one after another in the order posted,
// exactly as they were when the core ran them itself; each reply leaves when
// its start is done and still answers its own request (CmdReplyRoute).
//
// Thread ownership: any thread posts; only the start thread runs requests
// and uses the spawn context (the reused child stack). The runner's state is
// the runner's to guard.
#ifndef QUV_CMD_EXECUTE_START_THREAD_H
#define QUV_CMD_EXECUTE_START_THREAD_H

#include <cstdint>

#include "cmd_execute_spawner.h"
#include "cmd_execute_work.h"
#include "data_buffer_stl_deque.h"
#include "thread.h"

struct CmdStartRequest {
    uint32_t nWorkId;
    uint32_t nAction;
    CmdReplyRoute route;
    // Posted after a delete of the work whose earlier start is still pending:
    // it finds the work gone unless that start made it run.
    bool bAfterDelete;
    // Counted in the work's nStartsPending when posted: running it uncounts.
    bool bCounted;
    bool bWake;  // no request: only wakes the thread (to stop it)
};

// What the start thread calls for each request; the executor implements it.
class ICmdStartRunner {
public:
    virtual void RunStartRequest(const CmdStartRequest& request, cmd_spawn::CSpawnContext& context) = 0;

protected:
    ~ICmdStartRunner() = default;
};

class CCmdStartThread : public tovr_lib::CThread {
public:
    static const uint32_t THREAD_STACK_SIZE = 1048576;

    explicit CCmdStartThread(ICmdStartRunner& runner);
    ~CCmdStartThread() override;

    // Requests still queued at the stop are dropped: the agent is ending.
    int Stop() override;
    void Post(const CmdStartRequest& request);

protected:
    void Run() override;

private:
    ICmdStartRunner& m_runner;
    tovr_lib::CDataBufferSTLDeque m_requests;
};

#endif
