// CFileDigestThread: see file_trans_svr_digest_thread.h.
#include "file_trans_svr_digest_thread.h"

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
    while (m_nContinueRun) {
        const std::unique_ptr<CFileSvrDigestJob> pJob = m_deqJob.Take(static_cast<uint32_t>(SLEEP_MAX_MILLISECOND));
        if (pJob != nullptr) {
            pJob->Run(m_digest, [this] { return m_nContinueRun != 0; });
        }
    }
}
