#include "thread.h"

#include <cassert>

namespace tovr_lib {

CThread::CThread() : CThread(0) {}

CThread::CThread(uint32_t nStackSize) : m_nContinueRun(0), m_nStackSize(nStackSize), m_hThread(0), m_bAlive(false) {}

CThread::~CThread()
{
    StopThread();
}

int CThread::Start()
{
    CAutoLock guard(m_stateLock);
    m_nContinueRun = 1;
    if (m_hThread != 0) {
        if (m_bAlive) {
            return 0;
        }
        // Run ended by itself; the thread is past its last touch of this
        // object, so joining here under the lock cannot block on us.
        pthread_join(m_hThread, nullptr);
        m_hThread = 0;
    }

    pthread_attr_t attr;
    pthread_attr_t* pAttr = nullptr;
    if (m_nStackSize != 0) {
        int ret = pthread_attr_init(&attr);
        if (ret != 0) {
            return ret;
        }
        ret = pthread_attr_setstacksize(&attr, m_nStackSize);
        if (ret != 0) {
            pthread_attr_destroy(&attr);
            return ret;
        }
        pAttr = &attr;
    }
    pthread_t hThread = 0;
    m_bAlive = true;
    int ret = pthread_create(&hThread, pAttr, tovr_lib_thread, this);
    if (pAttr != nullptr) {
        pthread_attr_destroy(pAttr);
    }
    if (ret != 0) {
        m_bAlive = false;
        return ret;
    }
    m_hThread = hThread;
    return 0;
}

int CThread::Stop()
{
    return StopThread();
}

// Non-virtual so the destructor stops the thread without dispatching.
int CThread::StopThread()
{
    pthread_t hThread;
    {
        CAutoLock guard(m_stateLock);
        m_nContinueRun = 0;
        hThread = m_hThread;
        m_hThread = 0;
        m_bAlive = false;
    }
    if (hThread == 0) {
        return 0;
    }
    if (pthread_equal(hThread, pthread_self())) {
        // Stopped from its own Run: nobody is left to join it.
        return pthread_detach(hThread);
    }
    return pthread_join(hThread, nullptr);
}

pthread_t CThread::GetThreadID()
{
    CAutoLock guard(m_stateLock);
    return m_bAlive ? m_hThread : 0;
}

void CThread::OnRunEnded()
{
    CAutoLock guard(m_stateLock);
    // A Stop that already took the handle owns the join; a newer Start may
    // have set the flag again for its own thread, so leave both alone.
    if (m_hThread != 0 && pthread_equal(m_hThread, pthread_self())) {
        assert(m_bAlive);
        m_bAlive = false;
        m_nContinueRun = 0;
    }
}

void* tovr_lib_thread(void* pParam)
{
    CThread* pThread = static_cast<CThread*>(pParam);
    pThread->m_runThread.Bind();
    pThread->Run();
    // Before the thread is marked ended: a new Start may bind another.
    pThread->m_runThread.Release();
    pThread->OnRunEnded();
    return nullptr;
}

}  // namespace tovr_lib
