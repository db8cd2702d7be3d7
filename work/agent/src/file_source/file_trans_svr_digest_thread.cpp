// CFileDigestThread: see file_trans_svr_digest_thread.h.
#include "file_trans_svr_digest_thread.h"

#include <algorithm>
#include <memory>

#include "agent_clock.h"
#include "file_trans_svr_req.h"

CFileDigestThread::CFileDigestThread(FileDigestFn digest)
    : CFileSvrWorkerThread(THREAD_STACK_SIZE), m_digest(std::move(digest))
{}

CFileDigestThread::~CFileDigestThread()
{
    Stop();
}

void CFileDigestThread::AddJob(CFileSvrDigestJob* pJob)
{
    m_deqJob.Push(pJob);
}

void CFileDigestThread::RunLoop()
{
    // Jobs poll this while they run, so a stop ends a digest before its next read.
    const KeepDigestingFn threadRuns = [this] { return m_nContinueRun != 0; };
    int64_t nWaitMs = SLEEP_MAX_MILLISECOND;
    while (m_nContinueRun) {
        // The wait is bounded by the nearest lease retry, so a due job is not left asleep behind
        // an empty queue.
        std::unique_ptr<CFileSvrDigestJob> pJob = m_deqJob.Take(static_cast<uint32_t>(nWaitMs));
        if (pJob != nullptr) {
            RunJob(std::move(pJob), threadRuns);
        }
        nWaitMs = RetryLeased(threadRuns);
    }
    // Jobs still waiting for a lease at the stop are deleted unrun.
    m_vecLeased.clear();
}

void CFileDigestThread::RunJob(std::unique_ptr<CFileSvrDigestJob> pJob, const KeepDigestingFn& threadRuns)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    // False means the open met a lease. Otherwise the job is deleted when the pointer goes out of
    // scope.
    if (!pJob->Run(m_digest, threadRuns)) {
        m_vecLeased.push_back(std::move(pJob));
    }
}

int64_t CFileDigestThread::RetryLeased(const KeepDigestingFn& threadRuns)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    std::vector<std::unique_ptr<CFileSvrDigestJob>> vecWaiting;
    // Swapped out first, because RunJob may push a job back into m_vecLeased while this loop runs.
    vecWaiting.swap(m_vecLeased);
    const int64_t nowMs = AgentClock().NowMilliSecond();
    for (std::unique_ptr<CFileSvrDigestJob>& pJob : vecWaiting) {
        if (pJob->MilliSecondsToRetry(nowMs) > 0) {
            m_vecLeased.push_back(std::move(pJob));
        } else {
            RunJob(std::move(pJob), threadRuns);
        }
    }
    int64_t nWaitMs = SLEEP_MAX_MILLISECOND;
    // The clock is read again because the jobs just run took time. For example, retries left in 10
    // and 1000 ms make the thread wait 10 ms.
    const int64_t nAfterMs = AgentClock().NowMilliSecond();
    for (const std::unique_ptr<CFileSvrDigestJob>& pJob : m_vecLeased) {
        nWaitMs = std::min(nWaitMs, pJob->MilliSecondsToRetry(nAfterMs));
    }
    return nWaitMs;
}
