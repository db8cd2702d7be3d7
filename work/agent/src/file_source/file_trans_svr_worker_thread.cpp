// CFileSvrWorkerThread: see file_trans_svr_worker_thread.h.
#include "file_trans_svr_worker_thread.h"

#include <cerrno>

int CFileSvrWorkerThread::Start()
{
    const int nRet = m_loopEnded.Init();
    if (nRet != 0) {
        return nRet;
    }
    m_loopEnded.ClearEvent();
    return tovr_lib::CThread::Start();
}

void CFileSvrWorkerThread::AskToStop()
{
    m_nContinueRun = 0;
    WakeLoop();
}

int CFileSvrWorkerThread::StopWithin(uint32_t nWaitMs)
{
    AskToStop();
    // A thread that never started, or whose Run has returned, has nothing
    // to wait for; otherwise its mark says when joining cannot hang.
    if (nWaitMs == WAIT_FOR_EVER || GetThreadID() == 0 || m_loopEnded.WaitSignalled(nWaitMs) == 1) {
        return tovr_lib::CThread::Stop();
    }
    return ETIMEDOUT;
}

void CFileSvrWorkerThread::Run()
{
    RunLoop();
    m_loopEnded.SetEvent();
}
