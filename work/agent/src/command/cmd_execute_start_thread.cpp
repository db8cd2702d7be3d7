/*
 * Runs queued start requests on a thread of their own. Post copies each request as bytes into a
 * deque. Run pops up to 16 at a time, copies each back out, frees its block, and hands it with the
 * thread's spawn context to the runner. Stop clears the run flag, then posts a wake request so
 * that a thread blocked on an empty queue returns, joins it, and drops what is left.
 */
#include "cmd_execute_start_thread.h"

#include <cstring>
#include <type_traits>

#include "log.h"

namespace {
// Requests taken from the queue at once; the thread sleeps on the queue, so
// the wait itself needs no bound.
const size_t BATCH_SIZE = 16;
// Passed as the pop's wait in Run; with the queue empty, the wake request that Stop posts is what
// ends the wait.
const uint32_t WAIT_FOREVER_MS = 0xFFFFFFFFu;
}  // namespace

static_assert(std::is_trivially_copyable<CmdStartRequest>::value, "requests travel as bytes through the queue");

CCmdStartThread::CCmdStartThread(ICmdStartRunner& runner)
    : tovr_lib::CThread(THREAD_STACK_SIZE), m_runner(runner), m_requests(true, 0)
{}

CCmdStartThread::~CCmdStartThread()
{
    Stop();
}

int CCmdStartThread::Stop()
{
    // Cleared before the wake is posted, so Run sees zero once the wake arrives and leaves its
    // loop.
    m_nContinueRun = 0;
    CmdStartRequest wake = {};
    wake.bWake = true;
    Post(wake);
    const int nRet = tovr_lib::CThread::Stop();
    // Runs only after the thread has ended, so no entry is removed while Run still holds it.
    m_requests.RemoveAll();
    return nRet;
}

void CCmdStartThread::Post(const CmdStartRequest& request)
{
    if (m_requests.Push(&request, sizeof(request), tovr_lib::TOVR_DATA_NORMAL_PRI) != 0) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR,
                      "CCmdStartThread::Post(queue the start is error, work id: %u, append: %d)", request.nWorkId,
                      request.route.nAppend);
    }
}

void CCmdStartThread::Run()
{
    // Made on this thread, after the agent has set its signal actions.
    cmd_spawn::CSpawnContext context;
    tovr_lib::CDataBufferSTLDeque::PoppedEntry entries[BATCH_SIZE];
    while (m_nContinueRun) {
        const size_t nCount = m_requests.GetFrontAndPopBatch(entries, BATCH_SIZE, WAIT_FOREVER_MS);
        for (size_t i = 0; i < nCount; ++i) {
            CmdStartRequest request;
            // Copied out so the block can be freed at once; the static_assert above makes a byte
            // copy a valid way to rebuild the request.
            memcpy(&request, entries[i].pData, sizeof(request));
            tovr_lib::CDataBufferSTLDeque::FreePopData(entries[i].pData);
            // A wake carries no work. Once a stop has begun, the rest of the batch is freed but
            // not run.
            if (!request.bWake && m_nContinueRun) {
                m_runner.RunStartRequest(request, context);
            }
        }
    }
}
