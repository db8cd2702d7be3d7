// CCmdExecuteManager: configuration, the entry operations of the agent core,
// the periodic resend and clean-up, and freeing of records.
#include "cmd_execute_manager.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>

#include "agent_config_keys.h"
#include "cmd_execute_result_files.h"
#include "config_key.h"
#include "ini_file.h"
#include "log.h"
#include "process_control.h"
#include "string_util.h"
#include "time_util.h"

using namespace cmd_work;

namespace {
const uint32_t DEFAULT_MAX_CONCURRENT = 50;
const int32_t DEFAULT_TIMEOUT_SECOND = 60;
const int32_t DEFAULT_FINISH_KEEP_SECOND = 7200;
const int32_t DEFAULT_NOT_BEGIN_KEEP_SECOND = 300;
const int32_t DEFAULT_AUTO_DELETE_TEST_SECOND = 60;
const int32_t DEFAULT_RESEND_SECOND = 300;
const uint32_t DEFAULT_RESULT_SIZE = 16384;
const int EPOLL_SIZE_HINT = 10000;

}  // namespace

CCmdExecuteManager::CCmdExecuteManager()
    : tovr_lib::CThread(THREAD_STACK_SIZE),
      m_pReplySink(nullptr),
      m_pClock(&SystemClock()),
      m_nWorkMaxConcurrent(DEFAULT_MAX_CONCURRENT),
      m_nWorkDefaultTimeoutSecond(DEFAULT_TIMEOUT_SECOND),
      m_nFinishKeepSecondBeforeAutoDelete(DEFAULT_FINISH_KEEP_SECOND),
      m_nNotBeginKeepSecondBeforeAutoDelete(DEFAULT_NOT_BEGIN_KEEP_SECOND),
      m_nAutoDeleteTestSecond(DEFAULT_AUTO_DELETE_TEST_SECOND),
      m_nFinishSendResultDisSecondBeforeAutoDelete(DEFAULT_RESEND_SECOND),
      m_nWorkDefaultResultSize(DEFAULT_RESULT_SIZE),
      m_bPrintAgentInfo(false),
      m_lWorkAllCount(0),
      m_nWorkSysFailedCount(0),
      m_nWorkUserFailedCount(0),
      m_timeLastTaskEnd(0),
      m_nEpollFd(-1),
      m_timeStarted(0),
      m_startThread(*this)
{}

CCmdExecuteManager::~CCmdExecuteManager()
{
    m_startThread.Stop();
    m_nContinueRun = 0;
    WakeExecutor();
    tovr_lib::CThread::Stop();
    m_resultFilesWriter.Stop();
    FreeAllRes();
    if (m_nEpollFd >= 0) {
        close(m_nEpollFd);
    }
}

int CCmdExecuteManager::Start()
{
    tovr_lib::Log(tovr_lib::LOG_LEVEL_INFO, "CCmdExecuteManager::Start");
    LoadCfg();
    m_bPrintAgentInfo = false;
    tovr_lib::SetSignal(SIGCHLD, nullptr);
    // Made before the thread runs, so a work started by the agent core at
    // once has a set to register its pipes in.
    if (m_nEpollFd < 0) {
        int epfd = epoll_create(EPOLL_SIZE_HINT);
        if (epfd < 0) {
            int nErrno = errno;
            tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR, "CCmdExecuteManager::Run(epoll_create is error, errno: %d)",
                          nErrno);
            return nErrno;
        }
        fcntl(epfd, F_SETFD, FD_CLOEXEC);
        int nRet = WatchWakeEvent(epfd);
        if (nRet != 0) {
            tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR, "CCmdExecuteManager::Start(wake event is error, ret: %d)", nRet);
            close(epfd);
            return nRet;
        }
        m_nEpollFd = epfd;
    }
    // The clean-up period counts from the start, not from whenever the new
    // thread first looks at the clock.
    m_timeStarted = m_pClock->Now();
    int nRet = m_resultFilesWriter.Start();
    if (nRet == 0) {
        nRet = tovr_lib::CThread::Start();
    }
    return nRet != 0 ? nRet : m_startThread.Start();
}

int CCmdExecuteManager::Stop()
{
    tovr_lib::Log(tovr_lib::LOG_LEVEL_INFO, "CCmdExecuteManager::Stop");
    // Starts end first: a start in progress completes under the lock, and
    // none begins after the executor has freed its tables.
    m_startThread.Stop();
    // The run flag falls before the wake, so the woken executor leaves at once.
    m_nContinueRun = 0;
    WakeExecutor();
    const int nRet = tovr_lib::CThread::Stop();
    m_resultFilesWriter.Stop();
    return nRet;
}

void CCmdExecuteManager::ReloadCfg()
{
    tovr_lib::Log(tovr_lib::LOG_LEVEL_INFO, "CCmdExecuteManager::ReloadCfg");
    LoadCfg();
    WakeExecutor();  // a state dump asked for now is written now
}

void CCmdExecuteManager::LoadCfg()
{
    tovr_lib::CIniFile ini;
    if (ini.Load(m_strCfgFile) != 0) {
        return;
    }
    // Stored unsigned, so a negative number is a very large limit.
    m_nWorkMaxConcurrent = tovr_lib::ReadUInt32Key(ini, agent_key::TASK_MAX_CONCURRENT);
    m_nWorkDefaultTimeoutSecond = tovr_lib::ReadIntKey(ini, agent_key::TASK_DEFAULT_TIMEOUT_SECOND);
    m_nFinishKeepSecondBeforeAutoDelete =
        tovr_lib::ReadIntKey(ini, agent_key::TASK_FINISH_KEEP_SECOND_BEFORE_AUTO_DELETE);
    m_nNotBeginKeepSecondBeforeAutoDelete =
        tovr_lib::ReadIntKey(ini, agent_key::TASK_NOT_BEGIN_KEEP_SECOND_BEFORE_AUTO_DELETE);
    m_nAutoDeleteTestSecond = tovr_lib::ReadIntKey(ini, agent_key::TASK_AUTO_DELETE_TEST_SECOND);
    m_nFinishSendResultDisSecondBeforeAutoDelete =
        tovr_lib::ReadIntKey(ini, agent_key::TASK_FINISH_SEND_RESULT_DIS_SECOND_BEFORE_AUTO_DELETE);
    m_nWorkDefaultResultSize = tovr_lib::ReadUInt32Key(ini, agent_key::TASK_DEFAULT_RESULT_SIZE);
    m_bPrintAgentInfo = tovr_lib::ReadSwitchKey(ini, agent_key::PRINT_AGENT_INFO);
}

int CCmdExecuteManager::AddNewWork(uint32_t nWorkId, const CommonWork& commonWork)
{
    tovr_lib::CAutoLock guard(m_lock);
    ++m_lWorkAllCount;
    const uint32_t nMax = m_nWorkMaxConcurrent;
    if (m_mapWorkNotBegin.size() + m_mapWorkRunning.size() >= nMax) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CCmdExecuteManager::AddNewWork(we receive a new work, but it need wait for concurrent, now "
                      "concurrent size: %u, work id: %u, append: %d)",
                      nMax, nWorkId, commonWork.nAppend);
        return RET_TOO_MANY_WORKS;
    }
    const WorkMap* const tables[] = {&m_mapWorkNotBegin, &m_mapWorkRunning, &m_mapWorkFinish};
    for (int i = 0; i < 3; ++i) {
        if (tables[i]->count(nWorkId) != 0) {
            tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                          "CCmdExecuteManager::AddNewWork(work id is exist %d, work id: %u, append: %d)", i + 1,
                          nWorkId, commonWork.nAppend);
            return RET_WORK_ID_EXISTS;
        }
    }
    CommonWork* pTask = new (std::nothrow) CommonWork;
    if (pTask == nullptr) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR,
                      "CCmdExecuteManager::AddNewWork(new work is error, work id: %u, append: %d)", nWorkId,
                      commonWork.nAppend);
        return RET_NO_RECORD;
    }
    pTask->nWorkId = nWorkId;
    pTask->nCreateTime = m_pClock->Now();
    pTask->nAppend = commonWork.nAppend;
    pTask->nSrcServerIp = commonWork.nSrcServerIp;
    pTask->nSrcServerId = commonWork.nSrcServerId;
    pTask->nFlag = commonWork.nFlag;
    pTask->nTimeoutSecond = commonWork.nTimeoutSecond;
    pTask->nBufOutSize = commonWork.nBufOutSize;
    pTask->nBufErrSize = commonWork.nBufErrSize;
    pTask->strExecUser = commonWork.strExecUser;
    pTask->strCmd = commonWork.strCmd;
    m_mapWorkNotBegin[nWorkId] = pTask;

    if ((pTask->nFlag & FLAG_QUIET) == 0) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_INFO,
                      "CCmdExecuteManager::AddNewWork(add work is ok, work id: %u, append: %d, user: %s, timeout: %u, "
                      "cmd: %s)",
                      nWorkId, pTask->nAppend, pTask->strExecUser.c_str(), static_cast<uint32_t>(pTask->nTimeoutSecond),
                      CommandForLog(pTask->strCmd).c_str());
    }
    return 0;
}

void CCmdExecuteManager::SetWorkAction(uint32_t nWorkId, uint32_t nAction, const CmdReplyRoute& route)
{
    CmdStartRequest request = {};
    request.nWorkId = nWorkId;
    request.nAction = nAction;
    request.route = route;
    {
        tovr_lib::CAutoLock guard(m_lock);
        WorkMap::iterator it = m_mapWorkNotBegin.find(nWorkId);
        if (nAction == 1 && it != m_mapWorkNotBegin.end()) {
            CommonWork& task = *it->second;
            if (task.bDeleteOnStart) {
                request.bAfterDelete = true;
            } else {
                // Kept until this start has run; the latest request names
                // the work's reports, as a query does.
                ++task.nStartsPending;
                request.bCounted = true;
                task.nAppend = route.nAppend;
            }
        }
    }
    m_startThread.Post(request);
}

// Start thread: the whole of one set-action request.
void CCmdExecuteManager::RunStartRequest(const CmdStartRequest& request, cmd_spawn::CSpawnContext& context)
{
    TOVR_ASSERT_OWNER_THREAD(m_startThread.RunThread());
    StartPlan plan;
    int nRet;
    {
        tovr_lib::CAutoLock guard(m_lock);
        nRet = BeginStart(request, plan);
    }
    if (nRet == 0 && plan.bSpawn) {
        plan.result = cmd_spawn::SpawnCommand(plan.strUser, plan.strCmd, plan.fdOutWrite, plan.fdErrWrite, plan.nPid,
                                              plan.nExecErrno, plan.nErrno, &context);
        tovr_lib::CAutoLock guard(m_lock);
        nRet = EndStart(plan);
    }
    if (nRet != 0) {
        m_pReplySink->SendCmdToServerSetActionFailed(nRet, request.nWorkId, request.route);
    } else {
        m_pReplySink->SendCmdToServerSetActionOk(request.nWorkId, request.route);
    }
}

// m_lock held: checks the request and readies the work's buffers and pipes.
// 0 with plan.bSpawn when a child is to be made; 0 without it when the work
// runs or ran already; otherwise the failure code.
int CCmdExecuteManager::BeginStart(const CmdStartRequest& request, StartPlan& plan)
{
    TOVR_ASSERT_OWNER_THREAD(m_startThread.RunThread());
    const uint32_t nWorkId = request.nWorkId;
    plan.nWorkId = nWorkId;
    plan.nAppend = request.route.nAppend;
    plan.bSpawn = false;
    if (request.nAction != 1) {
        return RET_BAD_ACTION;
    }
    if (m_mapWorkRunning.count(nWorkId) != 0 || m_mapWorkFinish.count(nWorkId) != 0) {
        if (request.bCounted) {
            EndRedundantStart(nWorkId);
        }
        return 0;
    }
    WorkMap::iterator it = m_mapWorkNotBegin.find(nWorkId);
    if (it == m_mapWorkNotBegin.end()) {
        return RET_NO_SUCH_WORK;
    }
    CommonWork& task = *it->second;
    if (request.bAfterDelete) {
        return RET_NO_SUCH_WORK;
    }
    assert(task.nStartsPending > 0);
    if (task.strExecUser.empty()) {
        task.strExecUser = "root";
    }
    int nRet = PrepareWorkProcess(task);
    if (nRet != 0) {
        FailStart(it, nRet);
        return nRet;
    }
    plan.bSpawn = true;
    plan.strUser = task.strExecUser;
    plan.strCmd = task.strCmd;
    plan.fdOutWrite = task.nFdOut[1];
    plan.fdErrWrite = task.nFdErr[1];
    return 0;
}

// m_lock held: a start of a created work failed; the work stays created,
// unless a delete came while the start was pending and no other start is.
void CCmdExecuteManager::FailStart(WorkMap::iterator it, int nRet)
{
    TOVR_ASSERT_OWNER_THREAD(m_startThread.RunThread());
    CommonWork* pTask = it->second;
    pTask->nErrno = nRet;
    ++m_nWorkSysFailedCount;
    assert(pTask->nStartsPending > 0);
    if (--pTask->nStartsPending == 0 && pTask->bDeleteOnStart) {
        m_mapWorkNotBegin.erase(it);
        FreeCommonWork(pTask);
        m_timeLastTaskEnd = m_pClock->Now();
    }
}

// m_lock held: a counted start found its work started by an earlier one.
// The record is no longer kept for it, and a delete of the finished work
// that waited for it takes effect now.
void CCmdExecuteManager::EndRedundantStart(uint32_t nWorkId)
{
    TOVR_ASSERT_OWNER_THREAD(m_startThread.RunThread());
    WorkMap::iterator itRunning = m_mapWorkRunning.find(nWorkId);
    if (itRunning != m_mapWorkRunning.end()) {
        assert(itRunning->second->nStartsPending > 0);
        --itRunning->second->nStartsPending;
        return;
    }
    WorkMap::iterator it = m_mapWorkFinish.find(nWorkId);
    assert(it != m_mapWorkFinish.end() && it->second->nStartsPending > 0);
    CommonWork* pTask = it->second;
    if (--pTask->nStartsPending == 0 && pTask->bDeleteOnStart) {
        m_mapWorkFinish.erase(it);
        FreeCommonWork(pTask);
        m_timeLastTaskEnd = m_pClock->Now();
    }
}

// m_lock held, after the child was made (or not): the work runs, or its
// start failed, or it was deleted meanwhile.
int CCmdExecuteManager::EndStart(const StartPlan& plan)
{
    TOVR_ASSERT_OWNER_THREAD(m_startThread.RunThread());
    WorkMap::iterator it = m_mapWorkNotBegin.find(plan.nWorkId);
    assert(it != m_mapWorkNotBegin.end() && it->second->nStartsPending > 0);
    CommonWork& task = *it->second;
    int nRet = CompleteWorkProcess(task, plan);
    if (nRet != 0) {
        FailStart(it, nRet);
        return nRet;
    }
    if (task.nTimeoutSecond == 0) {
        task.nTimeoutSecond = m_nWorkDefaultTimeoutSecond;
    }
    // This start is done: a delete of the finished work may free it.
    --task.nStartsPending;
    // The result of this start replaces that of an earlier failed one.
    task.nErrno = 0;
    task.nBeginTime = m_pClock->Now();
    task.nStatus = STATUS_RUNNING;
    m_mapWorkNotBegin.erase(it);
    // The executor sleeps until the nearest time limit it knows: this one
    // may be nearer.
    WakeExecutor();
    m_mapWorkRunning[plan.nWorkId] = &task;
    WatchWork(task);
    if ((task.nFlag & FLAG_QUIET) == 0) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_INFO,
                      "CCmdExecuteManager::SetWorkActionPrivate(task was forked, work id: %u, pid: %d, append: %d, "
                      "fdOut: %d, fdErr: %d)",
                      plan.nWorkId, task.nPid, plan.nAppend, task.nFdOut[0], task.nFdErr[0]);
    }
    if (task.bDeleteOnStart) {
        MarkRunningWorkDeleted(task);
    }
    return 0;
}

void CCmdExecuteManager::Query(uint32_t nWorkId, int32_t nAppend)
{
    tovr_lib::CAutoLock guard(m_lock);
    for (WorkMap* pTable : {&m_mapWorkRunning, &m_mapWorkFinish, &m_mapWorkNotBegin}) {
        WorkMap::iterator it = pTable->find(nWorkId);
        if (it != pTable->end()) {
            it->second->nAppend = nAppend;
            ReportWork(*it->second);
            return;
        }
    }
    m_pReplySink->SendCmdToServerQueryFailed(RET_NO_SUCH_WORK, nWorkId);
}

int CCmdExecuteManager::DeleteWork(uint32_t& nFlag, uint32_t nWorkId)
{
    tovr_lib::CAutoLock guard(m_lock);
    struct {
        WorkMap* pTable;
        const char* pszWhat;
    } const idle[] = {{&m_mapWorkFinish, "finish"}, {&m_mapWorkNotBegin, "not begin"}};
    for (const auto& entry : idle) {
        WorkMap::iterator it = entry.pTable->find(nWorkId);
        if (it == entry.pTable->end()) {
            continue;
        }
        CommonWork* pTask = it->second;
        nFlag = pTask->nFlag;
        if ((pTask->nFlag & FLAG_QUIET) == 0) {
            tovr_lib::Log(tovr_lib::LOG_LEVEL_DEBUG,
                          "CCmdExecuteManager::DeleteWork(delete %s work, work id: %u, append: %d)", entry.pszWhat,
                          nWorkId, pTask->nAppend);
        }
        if (pTask->nStartsPending > 0) {
            // A start of it is pending: that start ends it as deleted.
            pTask->bDeleteOnStart = true;
            return 0;
        }
        entry.pTable->erase(it);
        FreeCommonWork(pTask);
        m_timeLastTaskEnd = m_pClock->Now();
        return 0;
    }

    WorkMap::iterator it = m_mapWorkRunning.find(nWorkId);
    if (it == m_mapWorkRunning.end()) {
        return RET_NO_SUCH_WORK;
    }
    CommonWork& task = *it->second;
    nFlag = task.nFlag;
    const bool bQuiet = (task.nFlag & FLAG_QUIET) != 0;
    if (task.nStatus == STATUS_RUNNING) {
        if (!bQuiet) {
            tovr_lib::Log(tovr_lib::LOG_LEVEL_INFO,
                          "CCmdExecuteManager::DeleteWork(delete running work, and we will wait it, work id: %u, pid: "
                          "%d, timeout: %u, append: %d)",
                          nWorkId, task.nPid, static_cast<uint32_t>(task.nTimeoutSecond), task.nAppend);
        }
        MarkRunningWorkDeleted(task);
        return 0;
    }
    if (task.nStatus == STATUS_FINISHED) {
        if (!bQuiet) {
            tovr_lib::Log(tovr_lib::LOG_LEVEL_INFO,
                          "CCmdExecuteManager::DeleteWork(delete running but killed work, and we will wait it again, "
                          "work id: %u, pid: %d, timeout: %u, append: %d)",
                          nWorkId, task.nPid, static_cast<uint32_t>(task.nTimeoutSecond), task.nAppend);
        }
        task.nStatus = STATUS_DELETED;
        return 0;
    }
    return RET_NO_SUCH_WORK;
}

// m_lock held: a running work deleted by the user is killed and waits to be
// reaped; it is not reported.
void CCmdExecuteManager::MarkRunningWorkDeleted(CommonWork& task)
{
    assert(task.nStatus == STATUS_RUNNING);
    CloseSelfPipe(task);
    // Only a buffer that holds the whole text gets it; a shorter one
    // keeps what the command wrote.
    if (task.nBufErrSize >= strlen(TEXT_DELETED)) {
        task.ReplaceStdErrWith(TEXT_DELETED);
    }
    task.nErrno = RET_DELETED_RUNNING;
    task.nExitCode = 0;
    task.nEndTime = m_pClock->Now();
    task.nStatus = STATUS_DELETED;
    task.bNeedWait = true;
    task.FinalizeOutput();
    ++m_nWorkSysFailedCount;
    KillWork(task);
}

// Executor thread, m_lock held.
void CCmdExecuteManager::AutoDeleteWork()
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    const time_t now = m_pClock->Now();
    const int32_t nResendSecond = m_nFinishSendResultDisSecondBeforeAutoDelete;
    const int32_t nFinishKeepSecond = m_nFinishKeepSecondBeforeAutoDelete;
    for (WorkMap::iterator it = m_mapWorkFinish.begin(); it != m_mapWorkFinish.end();) {
        CommonWork* pTask = it->second;
        if (pTask->nStatus == STATUS_DELETED) {
            it = m_mapWorkFinish.erase(it);
            FreeCommonWork(pTask);
            m_timeLastTaskEnd = now;
            continue;
        }
        const int32_t nElapsed = static_cast<int32_t>(now - pTask->nEndTime);
        const uint32_t nInterval = static_cast<uint32_t>(nElapsed / nResendSecond);
        bool bReported = false;
        if (nInterval != pTask->nNowReportResultCount) {
            ReportWork(*pTask);
            pTask->nNowReportResultCount = nInterval;
            bReported = true;
        }
        if (nElapsed < nFinishKeepSecond) {
            ++it;
            continue;
        }
        tovr_lib::Log(tovr_lib::LOG_LEVEL_INFO,
                      "CCmdExecuteManager::AutoDeleteWork(auto delete finish work, work id: %u, create time: %s, "
                      "begin time: %s, end time: %s)",
                      pTask->nWorkId, tovr_lib::ConvertUnixTimeToStr(pTask->nCreateTime).c_str(),
                      tovr_lib::ConvertUnixTimeToStr(pTask->nBeginTime).c_str(),
                      tovr_lib::ConvertUnixTimeToStr(pTask->nEndTime).c_str());
        if (!bReported) {
            ReportWork(*pTask);
        }
        it = m_mapWorkFinish.erase(it);
        FreeCommonWork(pTask);
        m_timeLastTaskEnd = now;
    }

    const int64_t nNotBeginKeepSecond = m_nNotBeginKeepSecondBeforeAutoDelete;
    for (WorkMap::iterator it = m_mapWorkNotBegin.begin(); it != m_mapWorkNotBegin.end();) {
        CommonWork* pTask = it->second;
        if (pTask->nStartsPending > 0 || static_cast<int64_t>(now - pTask->nCreateTime) < nNotBeginKeepSecond) {
            ++it;
            continue;
        }
        tovr_lib::Log(tovr_lib::LOG_LEVEL_INFO,
                      "CCmdExecuteManager::AutoDeleteWork(auto delete not begin work, work id: %u, create time: %s)",
                      pTask->nWorkId, tovr_lib::ConvertUnixTimeToStr(pTask->nCreateTime).c_str());
        it = m_mapWorkNotBegin.erase(it);
        FreeCommonWork(pTask);
        m_timeLastTaskEnd = now;
    }
}

void CCmdExecuteManager::FreePipeAndMemory(CommonWork& task)
{
    const int epfd = m_nEpollFd;
    CloseWatchedFd(epfd, task.nFdOut[0]);
    CloseWatchedFd(-1, task.nFdOut[1]);
    CloseWatchedFd(epfd, task.nFdErr[0]);
    CloseWatchedFd(-1, task.nFdErr[1]);
    ClosePidFd(task);
    task.pStdOut.reset();
    task.pStdErr.reset();
    task.nBufOutSize = 0;
    task.nBufErrSize = 0;
    task.nUsedOutSize = 0;
    task.nUsedErrSize = 0;
}

// m_lock held: sends the work's state; a finished work's output becomes the
// content of the result files, which their own thread writes.
void CCmdExecuteManager::ReportWork(CommonWork& task)
{
    m_pReplySink->SendCmdToServerQueryOk(task);
    if (task.nStatus == STATUS_FINISHED) {
        assert(task.bOutputFinal);
        ResultFilesContent content;
        content.nWorkId = task.nWorkId;
        content.pOut = task.pStdOut;
        content.nOut = task.pStdOut ? task.nUsedOutSize : 0;
        content.pErr = task.pStdErr;
        content.nErr = task.pStdErr ? task.nUsedErrSize : 0;
        m_resultFilesWriter.Post(std::move(content));
    }
}

void CCmdExecuteManager::FreeCommonWork(CommonWork* pTask)
{
    FreePipeAndMemory(*pTask);
    delete pTask;
}

void CCmdExecuteManager::FreeAllRes()
{
    tovr_lib::CAutoLock guard(m_lock);
    for (WorkMap* pTable : {&m_mapWorkNotBegin, &m_mapWorkRunning, &m_mapWorkFinish}) {
        for (auto& entry : *pTable) {
            FreeCommonWork(entry.second);
        }
        pTable->clear();
    }
}
