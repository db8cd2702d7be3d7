// CBlockDigestPool: a few fixed threads that run the costly part of a file
// block (its MD5, and on the destination its decoding) away from the thread
// that handles the block, so the blocks of one window are hashed on several
// cores at once while their owner still handles them one by one, in order.
//
//   owner:        Submit(a) Submit(b) Submit(c) ... Finish(a): use a, Finish(b): use b ...
//   pool threads: take the oldest queued job, run it, mark it done
//
// Finish runs a job that no pool thread has taken yet on the calling thread
// instead of waiting for one, so an owner never waits behind the jobs of
// other owners, and a job is always finished, also when the pool has no
// threads or has been stopped.
//
// Thread ownership: Submit and Finish run on the owner of the job (any
// thread); the queue and the state of every job are guarded by m_lock. A
// job's own data is written by the thread that runs it and read by its owner
// only after Finish returns (the lock orders the two). Pool threads sleep on
// m_condWork while no job waits, without a timer: an idle pool costs nothing.
#ifndef QUV_BLOCK_DIGEST_POOL_H
#define QUV_BLOCK_DIGEST_POOL_H

#include <pthread.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "lock.h"
#include "thread.h"

class CBlockDigestPool;

// One unit of work; the owner keeps it alive from Submit to Finish.
class CBlockDigestJob {
public:
    virtual ~CBlockDigestJob() = default;

protected:
    virtual void Run() = 0;

private:
    friend class CBlockDigestPool;
    enum class State { IDLE, QUEUED, RUNNING, DONE };
    State m_state = State::IDLE;  // guarded by the pool's m_lock
};

// Writes the MD5 of nLen bytes at pData into szHex as 32 lower-case
// hexadecimal digits and a zero.
void Md5HexOf(const char* pData, uint32_t nLen, char szHex[33]);

// The MD5 of a span, as 32 lower-case hexadecimal digits.
class CMd5Job : public CBlockDigestJob {
public:
    void Set(const char* pData, uint32_t nLen)
    {
        m_pData = pData;
        m_nLen = nLen;
    }
    const char* HexDigest() const { return m_szHex; }

protected:
    void Run() override;

private:
    const char* m_pData = nullptr;
    uint32_t m_nLen = 0;
    char m_szHex[33] = {};
};

class CBlockDigestPool {
public:
    // Threads a pool runs: few, since the owners hash too.
    static const unsigned DEFAULT_THREADS = 3;
    // A block smaller than this is hashed by its owner: handing it to
    // another thread would cost more than its MD5.
    static const uint32_t MIN_POOLED_BYTES = 65536;
    static const uint32_t THREAD_STACK_SIZE = 1048576;

    explicit CBlockDigestPool(unsigned nThreads);
    // Stops the threads; every job must have been finished before.
    ~CBlockDigestPool();
    CBlockDigestPool(const CBlockDigestPool&) = delete;
    CBlockDigestPool& operator=(const CBlockDigestPool&) = delete;

    // Owner: starts and stops the threads (jobs still queued are left to
    // their owners' Finish).
    void Start() EXCLUDES(m_lock);
    void Stop() EXCLUDES(m_lock);

    // Owner of the job: queues it (a job finished before may be queued again).
    void Submit(CBlockDigestJob& job) EXCLUDES(m_lock);
    // Owner of the job: returns once it has run, here when no thread took it.
    void Finish(CBlockDigestJob& job) EXCLUDES(m_lock);
    // Owner of the job: takes back a job no thread has taken yet, without
    // running it (true); false when it has been taken or was not queued.
    bool Withdraw(CBlockDigestJob& job) EXCLUDES(m_lock);
    // Owner of the job: once it returns no thread runs the job, nor will
    // (withdrawn when queued, waited for when under way): its data may go.
    void Forget(CBlockDigestJob& job) EXCLUDES(m_lock);

    // Jobs queued and not yet taken (tests).
    size_t Queued() EXCLUDES(m_lock);

private:
    // Runs the pool's loop until the pool stops.
    class CWorker : public tovr_lib::CThread {
    public:
        explicit CWorker(CBlockDigestPool& pool) : tovr_lib::CThread(THREAD_STACK_SIZE), m_pool(pool) {}
        ~CWorker() override { Stop(); }

    protected:
        void Run() override { m_pool.WorkerLoop(); }

    private:
        CBlockDigestPool& m_pool;
    };

    void WorkerLoop() EXCLUDES(m_lock);
    // Released while the job runs.
    void RunJob(CBlockDigestJob& job) REQUIRES(m_lock);
    bool TakeBackLocked(CBlockDigestJob& job) REQUIRES(m_lock);
    void Wait(pthread_cond_t& cond) REQUIRES(m_lock) { pthread_cond_wait(&cond, m_lock.GetMutex()); }

    tovr_lib::CLock m_lock;
    pthread_cond_t m_condWork;  // a job is queued, or the threads stop
    pthread_cond_t m_condDone;  // a job taken by a thread is done
    std::deque<CBlockDigestJob*> m_deqJob GUARDED_BY(m_lock);
    bool m_bStopping GUARDED_BY(m_lock) = false;
    std::vector<std::unique_ptr<CWorker>> m_vecWorker;
};

#endif
