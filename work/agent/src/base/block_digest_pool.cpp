// CBlockDigestPool: see block_digest_pool.h.
#include "block_digest_pool.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "md5.h"

// With nLen 0 no update is made, which yields the MD5 of empty input. The copy of 33 bytes
// includes the terminating zero.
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

// The condition variables exist before any worker does, and no thread runs until Start.
CBlockDigestPool::CBlockDigestPool(unsigned nThreads)
{
    pthread_cond_init(&m_condWork, nullptr);
    pthread_cond_init(&m_condDone, nullptr);
    for (unsigned i = 0; i < nThreads; ++i) {
        m_vecWorker.emplace_back(new CWorker(*this));
    }
}

CBlockDigestPool::~CBlockDigestPool()
{
    // The workers must be stopped before the condition variables they wait on are destroyed. The
    // assert holds owners to Finish or Forget every job first.
    Stop();
    {
        tovr_lib::CAutoLock lock(m_lock);
        assert(m_deqJob.empty());
    }
    pthread_cond_destroy(&m_condDone);
    pthread_cond_destroy(&m_condWork);
}

void CBlockDigestPool::Start()
{
    {
        tovr_lib::CAutoLock lock(m_lock);
        // Cleared here so the pool can be started again after a Stop.
        m_bStopping = false;
    }
    for (auto& pWorker : m_vecWorker) {
        pWorker->Start();
    }
}

void CBlockDigestPool::Stop()
{
    {
        tovr_lib::CAutoLock lock(m_lock);
        m_bStopping = true;
    }
    // Broadcast, not signal, so every sleeping worker wakes, sees m_bStopping and returns.
    pthread_cond_broadcast(&m_condWork);
    for (auto& pWorker : m_vecWorker) {
        pWorker->Stop();
    }
}

void CBlockDigestPool::Submit(CBlockDigestJob& job)
{
    {
        tovr_lib::CAutoLock lock(m_lock);
        // A job may be queued again only once it is idle or done, never while it is queued or
        // running.
        assert(job.m_state == CBlockDigestJob::State::IDLE || job.m_state == CBlockDigestJob::State::DONE);
        job.m_state = CBlockDigestJob::State::QUEUED;
        m_deqJob.push_back(&job);
    }
    pthread_cond_signal(&m_condWork);
}

void CBlockDigestPool::Finish(CBlockDigestJob& job)
{
    tovr_lib::CAutoLock lock(m_lock);
    switch (job.m_state) {
    case CBlockDigestJob::State::QUEUED:
        // A job still queued is removed and run on the caller's thread, so the owner never waits
        // for a free worker.
        m_deqJob.erase(std::find(m_deqJob.begin(), m_deqJob.end(), &job));
        RunJob(job);
        break;
    case CBlockDigestJob::State::IDLE:
        RunJob(job);
        break;
    case CBlockDigestJob::State::RUNNING:
        // The loop is needed because m_condDone is broadcast after any job, so a waiter can wake
        // for another owner's job.
        while (job.m_state != CBlockDigestJob::State::DONE) {
            Wait(m_condDone);
        }
        break;
    case CBlockDigestJob::State::DONE:
        break;
    }
}

bool CBlockDigestPool::Withdraw(CBlockDigestJob& job)
{
    tovr_lib::CAutoLock lock(m_lock);
    return TakeBackLocked(job);
}

bool CBlockDigestPool::TakeBackLocked(CBlockDigestJob& job)
{
    if (job.m_state != CBlockDigestJob::State::QUEUED) {
        return false;
    }
    m_deqJob.erase(std::find(m_deqJob.begin(), m_deqJob.end(), &job));
    // It goes back to IDLE, so it may be submitted again or finished on the caller's thread.
    job.m_state = CBlockDigestJob::State::IDLE;
    return true;
}

void CBlockDigestPool::Forget(CBlockDigestJob& job)
{
    tovr_lib::CAutoLock lock(m_lock);
    if (!TakeBackLocked(job)) {
        // An IDLE or DONE job returns at once. Only a job a worker is running is waited for.
        while (job.m_state == CBlockDigestJob::State::RUNNING) {
            Wait(m_condDone);
        }
    }
}

size_t CBlockDigestPool::Queued()
{
    tovr_lib::CAutoLock lock(m_lock);
    return m_deqJob.size();
}

void CBlockDigestPool::WorkerLoop()
{
    tovr_lib::CAutoLock lock(m_lock);
    for (;;) {
        while (!m_bStopping && m_deqJob.empty()) {
            Wait(m_condWork);
        }
        // Stopping is checked before taking a job, so jobs still queued at Stop stay in the queue
        // for their owners' Finish.
        if (m_bStopping) {
            return;
        }
        CBlockDigestJob& job = *m_deqJob.front();
        m_deqJob.pop_front();
        RunJob(job);
        // Broadcast because all owners waiting on any running job share this one condition.
        pthread_cond_broadcast(&m_condDone);
    }
}

void CBlockDigestPool::RunJob(CBlockDigestJob& job)
{
    // RUNNING is set under the lock, so Finish and Forget see that a worker owns the job and wait
    // instead of running it.
    job.m_state = CBlockDigestJob::State::RUNNING;
    // The lock is dropped during Run, so other threads can submit, take and finish jobs meanwhile.
    // DONE is set only after the lock is retaken, which orders the job's writes before its owner
    // reads them.
    m_lock.UnLock();
    job.Run();
    m_lock.Lock();
    job.m_state = CBlockDigestJob::State::DONE;
}
