// CFileDigestThread: see file_trans_svr_digest_thread.h.
#include "file_trans_svr_digest_thread.h"

#include <cassert>
#include <cstring>

#include "agent_clock.h"
#include "file_trans_svr_req.h"

CFileDigestThread::CFileDigestThread(FileDigestFn digest)
    : tovr_lib::CThread(THREAD_STACK_SIZE), m_digest(std::move(digest)), m_deqJob(true, 0)
{}

CFileDigestThread::~CFileDigestThread()
{
    Stop();
    while (CFileSvrDigestJob* pJob = PopJob(0)) {
        delete pJob;
    }
}

void CFileDigestThread::AddJob(CFileSvrDigestJob* pJob)
{
    m_deqJob.Push(reinterpret_cast<const char*>(&pJob), sizeof(pJob), tovr_lib::TOVR_DATA_NORMAL_PRI);
}

int CFileDigestThread::Stop()
{
    m_nContinueRun = 0;
    m_deqJob.SetEvent();  // an empty queue's get returns at once
    return tovr_lib::CThread::Stop();
}

void CFileDigestThread::Run()
{
    while (m_nContinueRun) {
        CFileSvrDigestJob* pJob = PopJob(static_cast<uint32_t>(SLEEP_MAX_MILLISECOND));
        if (pJob != nullptr) {
            pJob->Run(m_digest);
            delete pJob;
        }
    }
}

CFileSvrDigestJob* CFileDigestThread::PopJob(uint32_t nWaitMs)
{
    uint32_t nSize = 0;
    char* pData = m_deqJob.GetFrontAndPop(nSize, nWaitMs);
    if (pData == nullptr) {
        return nullptr;
    }
    CFileSvrDigestJob* pJob = nullptr;
    assert(nSize == sizeof(pJob));
    memcpy(&pJob, pData, sizeof(pJob));
    tovr_lib::CDataBufferSTLDeque::FreePopData(pData);
    return pJob;
}
