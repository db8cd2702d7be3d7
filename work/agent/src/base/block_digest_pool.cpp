// CBlockDigestPool: see block_digest_pool.h.
#include "block_digest_pool.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "md5.h"

void Md5HexOf(const char* pData, uint32_t nLen, char szHex[33])
{
    tovr_lib::MD5 md5;
    if (nLen > 0) {
        md5.update(pData, nLen);
    }
    const std::string strHex = md5.finalize().hexdigest();
    assert(strHex.size() == 32);
    memcpy(szHex, strHex.c_str(), 33);
}

void CMd5Job::Run()
{
    Md5HexOf(m_pData, m_nLen, m_szHex);
}

CBlockDigestPool::CBlockDigestPool(unsigned nThreads)
{
    for (unsigned i = 0; i < nThreads; ++i) {
        m_vecWorker.emplace_back(new CWorker(*this));
    }
}

CBlockDigestPool::~CBlockDigestPool()
{
    Stop();
    assert(m_deqJob.empty());
}

void CBlockDigestPool::Start()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStopping = false;
    }
    for (auto& pWorker : m_vecWorker) {
        pWorker->Start();
    }
}

void CBlockDigestPool::Stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStopping = true;
    }
    m_cvWork.notify_all();
    for (auto& pWorker : m_vecWorker) {
        pWorker->Stop();
    }
}

void CBlockDigestPool::Submit(CBlockDigestJob& job)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        assert(job.m_state == CBlockDigestJob::State::IDLE || job.m_state == CBlockDigestJob::State::DONE);
        job.m_state = CBlockDigestJob::State::QUEUED;
        m_deqJob.push_back(&job);
    }
    m_cvWork.notify_one();
}

void CBlockDigestPool::Finish(CBlockDigestJob& job)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    switch (job.m_state) {
    case CBlockDigestJob::State::QUEUED:
        m_deqJob.erase(std::find(m_deqJob.begin(), m_deqJob.end(), &job));
        RunJob(job, lock);
        break;
    case CBlockDigestJob::State::IDLE:
        RunJob(job, lock);
        break;
    case CBlockDigestJob::State::RUNNING:
        m_cvDone.wait(lock, [&job] { return job.m_state == CBlockDigestJob::State::DONE; });
        break;
    case CBlockDigestJob::State::DONE:
        break;
    }
}

bool CBlockDigestPool::Withdraw(CBlockDigestJob& job)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (job.m_state != CBlockDigestJob::State::QUEUED) {
        return false;
    }
    m_deqJob.erase(std::find(m_deqJob.begin(), m_deqJob.end(), &job));
    job.m_state = CBlockDigestJob::State::IDLE;
    return true;
}

void CBlockDigestPool::Forget(CBlockDigestJob& job)
{
    if (!Withdraw(job)) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cvDone.wait(lock, [&job] { return job.m_state != CBlockDigestJob::State::RUNNING; });
    }
}

size_t CBlockDigestPool::Queued()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_deqJob.size();
}

void CBlockDigestPool::WorkerLoop()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_cvWork.wait(lock, [this] { return m_bStopping || !m_deqJob.empty(); });
        if (m_bStopping) {
            return;
        }
        CBlockDigestJob& job = *m_deqJob.front();
        m_deqJob.pop_front();
        RunJob(job, lock);
        m_cvDone.notify_all();
    }
}

void CBlockDigestPool::RunJob(CBlockDigestJob& job, std::unique_lock<std::mutex>& lock)
{
    job.m_state = CBlockDigestJob::State::RUNNING;
    lock.unlock();
    job.Run();
    lock.lock();
    job.m_state = CBlockDigestJob::State::DONE;
}
