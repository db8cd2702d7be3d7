// CCmdExecuteManager: starting a work's process, the executor thread's loop
// and its wake-up, reading the pipes, reaping, time limits and killing.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "agent_globals.h"
#include "cmd_execute_manager.h"
#include "cmd_execute_process_tree.h"
#include "cmd_execute_spawner.h"
#include "log.h"

using namespace cmd_work;

namespace {
const int MAX_EVENTS = 20;
// A child without a process descriptor (an old kernel) is polled this often.
const int POLL_WITHOUT_PIDFD_MS = 20;
const useconds_t WAIT_RETRY_US = 50000;

// Epoll data: the work id in the low 32 bits; this bit marks the process
// descriptor, whose readiness means the child has ended.
const uint64_t EVENT_PIDFD_BIT = 1ULL << 32;
// The wake event's read end, which carries no work id.
const uint64_t EVENT_WAKE_BIT = 1ULL << 33;

// A pipe holds this much unless widened; a work whose result buffer is
// larger gets a wider pipe, up to WIDE_PIPE_MAX_SIZE, so a command with much
// output hands it over in a few large reads instead of waiting for the
// executor every 64 KiB. Pipe memory is taken only as the command writes.
const uint32_t DEFAULT_PIPE_SIZE = 64 * 1024;
const uint32_t WIDE_PIPE_MAX_SIZE = 1024 * 1024;

void WidenPipeFor(int fd, uint32_t nBufSize)
{
    if (nBufSize > DEFAULT_PIPE_SIZE) {
        // Only the speed-up is lost when the kernel refuses.
        fcntl(fd, F_SETPIPE_SZ, static_cast<int>(std::min(nBufSize, WIDE_PIPE_MAX_SIZE)));
    }
}

void SetNonBlocking(int fd)
{
    int nFlags = fcntl(fd, F_GETFL);
    if (nFlags >= 0) {
        fcntl(fd, F_SETFL, nFlags | O_NONBLOCK);
    }
}

int OpenPidFd(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}
}  // namespace

// Main thread, from Start, before the executor thread runs: a signal given
// before the executor first waits is still seen, the set being level-triggered.
// 0, -1 when no pipe can be made, else the errno of the failed step.
int CCmdExecuteManager::WatchWakeEvent(int epfd)
{
    int nRet = m_wakeEvent.Init();
    if (nRet != 0) {
        return nRet;
    }
    struct epoll_event event = {};
    event.events = EPOLLIN;
    event.data.u64 = EVENT_WAKE_BIT;
    return epoll_ctl(epfd, EPOLL_CTL_ADD, m_wakeEvent.GetReadableFd(), &event) == 0 ? 0 : errno;
}

// Any thread: the executor starts a pass at once.
void CCmdExecuteManager::WakeExecutor()
{
    m_wakeEvent.SetEvent();
}

// Start thread, m_lock held: the user check, the result buffers and the
// pipes. On failure everything made so far is released, both capacities are
// 0 again, and the code (304, 305, 306) is returned.
int CCmdExecuteManager::PrepareWorkProcess(CommonWork& task)
{
    TOVR_ASSERT_OWNER_THREAD(m_startThread.RunThread());
    const uint32_t nWorkId = task.nWorkId;
    const int32_t nAppend = task.nAppend;
    if (!cmd_spawn::IsRunnableUser(task.strExecUser)) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR,
                      "CCmdExecuteManager::SetWorkActionPrivate(the user can not run a command on this host, work "
                      "id: %u, append: %d)",
                      nWorkId, nAppend);
        FreePipeAndMemory(task);
        return RET_FORK_FAILED;
    }

    struct {
        uint32_t nFlagOff;
        uint32_t& nSize;
        std::shared_ptr<CResultBuffer>& pBuf;
        const char* pszLine;
    } const buffers[] = {
        {FLAG_NO_STDOUT, task.nBufOutSize, task.pStdOut,
         "CCmdExecuteManager::SetWorkActionPrivate(malloc out buf is error, work id: %u, buf size: %u, append: %d)"},
        {FLAG_NO_STDERR, task.nBufErrSize, task.pStdErr,
         "CCmdExecuteManager::SetWorkActionPrivate(malloc err buf is error, work id: %u, buf size: %u, append: %d)"},
    };
    for (const auto& buffer : buffers) {
        if (task.nFlag & buffer.nFlagOff) {
            buffer.nSize = 0;
            continue;
        }
        if (buffer.nSize == 0) {
            buffer.nSize = m_nWorkDefaultResultSize;
        }
        if (buffer.nSize > MAX_RESULT_BUFFER_SIZE) {
            tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                          "CCmdExecuteManager::SetWorkActionPrivate(result buffer is larger than a report can carry, "
                          "we cap it, work id: %u, buf size: %u, cap: %u, append: %d)",
                          nWorkId, buffer.nSize, MAX_RESULT_BUFFER_SIZE, nAppend);
            buffer.nSize = MAX_RESULT_BUFFER_SIZE;
        }
        buffer.pBuf = CResultBuffer::Allocate(buffer.nSize);
        if (!buffer.pBuf) {
            tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR, buffer.pszLine, nWorkId, buffer.nSize, nAppend);
            FreePipeAndMemory(task);
            return RET_NO_RESULT_BUFFER;
        }
    }

    // Close-on-exec, so that no other process the agent starts holds a
    // write end and delays the end of file.
    if (pipe2(task.nFdOut, O_CLOEXEC) != 0) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR,
                      "CCmdExecuteManager::SetWorkActionPrivate(create pipe 1 is error, work id: %u, errno: %d, "
                      "append: %d)",
                      nWorkId, errno, nAppend);
        FreePipeAndMemory(task);
        return RET_PIPE_FAILED;
    }
    if (pipe2(task.nFdErr, O_CLOEXEC) != 0) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR,
                      "CCmdExecuteManager::SetWorkActionPrivate(create pipe 2 is error, work id: %u, errno: %d, "
                      "append: %d)",
                      nWorkId, errno, nAppend);
        FreePipeAndMemory(task);
        return RET_PIPE_FAILED;
    }
    WidenPipeFor(task.nFdOut[0], task.nBufOutSize);
    WidenPipeFor(task.nFdErr[0], task.nBufErrSize);

    return 0;
}

// Start thread, m_lock held, after the child was made without the lock:
// the parent's side of the start, or the release of a failed one (305).
int CCmdExecuteManager::CompleteWorkProcess(CommonWork& task, const StartPlan& plan)
{
    TOVR_ASSERT_OWNER_THREAD(m_startThread.RunThread());
    if (plan.result == cmd_spawn::SPAWN_FORK_FAILED) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR,
                      "CCmdExecuteManager::SetWorkActionPrivate(fork is error, work id: %u, errno: %d, append: %d)",
                      task.nWorkId, plan.nErrno, plan.nAppend);
        FreePipeAndMemory(task);
        return RET_FORK_FAILED;
    }
    if (plan.nExecErrno != 0) {
        // The child ends itself with SIGABRT and is reaped as killed by it.
        tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR,
                      "CCmdExecuteManager::SetWorkActionPrivate(execvp function returns, so we abort, work id: %u, "
                      "append: %d)",
                      task.nWorkId, plan.nAppend);
    }
    task.nPid = plan.nPid;
    CloseWatchedFd(-1, task.nFdOut[1]);
    CloseWatchedFd(-1, task.nFdErr[1]);
    SetNonBlocking(task.nFdOut[0]);
    SetNonBlocking(task.nFdErr[0]);
    task.nPidFd = OpenPidFd(plan.nPid);
    return 0;
}

// m_lock held: puts a started work's read ends and process descriptor into
// the epoll set, so its output and its end wake the executor at once.
void CCmdExecuteManager::WatchWork(CommonWork& task)
{
    const int epfd = m_nEpollFd;
    if (epfd < 0) {
        return;
    }
    struct {
        int fd;
        const char* pszLine;
    } const pipes[] = {
        {task.nFdOut[0], "CCmdExecuteManager::UpdateEpollFd(epoll_ctl add out fd is ok, fd: %d, work id: %u)"},
        {task.nFdErr[0], "CCmdExecuteManager::UpdateEpollFd(epoll_ctl add err fd is ok, fd: %d, work id: %u)"},
    };
    for (const auto& pipe : pipes) {
        if (pipe.fd < 0) {
            continue;
        }
        struct epoll_event event = {};
        event.events = EPOLLIN;
        event.data.u64 = task.nWorkId;
        if (epoll_ctl(epfd, EPOLL_CTL_ADD, pipe.fd, &event) != 0) {
            int nErrno = errno;
            tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR,
                          "CCmdExecuteManager::UpdateEpollFd(epoll_ctl add fd is error, errno: %d, fd: %d, work id: "
                          "%u)",
                          nErrno, pipe.fd, task.nWorkId);
            QuvFastExit(nErrno);
        }
        tovr_lib::Log(tovr_lib::LOG_LEVEL_DEBUG, pipe.pszLine, pipe.fd, task.nWorkId);
    }
    if (task.nPidFd >= 0) {
        struct epoll_event event = {};
        event.events = EPOLLIN;
        event.data.u64 = EVENT_PIDFD_BIT | task.nWorkId;
        if (epoll_ctl(epfd, EPOLL_CTL_ADD, task.nPidFd, &event) != 0) {
            // Only a quicker wake-up is lost: the pass still polls the child.
            close(task.nPidFd);
            task.nPidFd = -1;
        }
    }
}

void CCmdExecuteManager::Run()
{
    const int epfd = m_nEpollFd;
    assert(epfd >= 0);
    CPeriodicTimer autoDeleteTimer(m_timeStarted);
    struct epoll_event events[MAX_EVENTS];
    std::vector<uint32_t> vecEnded;  // works whose process descriptor fired
    while (m_nContinueRun) {
        int nWaitMs;
        {
            tovr_lib::CAutoLock guard(m_lock);
            DealProcessFinish(vecEnded);
            vecEnded.clear();
            if (autoDeleteTimer.Due(m_pClock->Now(), m_nAutoDeleteTestSecond)) {
                AutoDeleteWork();
            }
            nWaitMs = NextPassWaitMilliSecond(autoDeleteTimer);
        }
        if (m_bPrintAgentInfo.exchange(false)) {
            PrintAgentInfo();
        }
        int nCount = epoll_wait(epfd, events, MAX_EVENTS, nWaitMs);
        if (nCount == 0) {
            continue;
        }
        if (nCount < 0) {
            int nErrno = errno;
            if (nErrno == EINTR) {
                continue;
            }
            tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR, "CCmdExecuteManager::Run(epoll_wait is error, errno: %d)", nErrno);
            QuvFastExit(nErrno);
        }
        tovr_lib::CAutoLock guard(m_lock);
        for (int i = 0; i < nCount; ++i) {
            DealEvent(events[i].data.u64, events[i].events, vecEnded);
        }
    }
    // Children still running are left alone: no kill, no reap, no report.
    FreeAllRes();
    m_nEpollFd = -1;
    close(epfd);
}

// Executor thread, m_lock held: how long the next wait may last. Output,
// ends of children and requests wake the executor themselves; only time
// limits, the clean-up and children without a process descriptor need a
// deadline.
int CCmdExecuteManager::NextPassWaitMilliSecond(const CPeriodicTimer& autoDeleteTimer) const
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    const int64_t nowMs = m_pClock->NowMilliSecond();
    int64_t nWait = autoDeleteTimer.MilliSecondsLeft(nowMs, m_nAutoDeleteTestSecond);
    for (const auto& entry : m_mapWorkRunning) {
        const CommonWork& task = *entry.second;
        if (task.nPidFd < 0) {
            nWait = std::min<int64_t>(nWait, POLL_WITHOUT_PIDFD_MS);
        }
        if (!task.bNeedWait) {
            const int64_t limit = static_cast<int64_t>(task.nBeginTime) + task.nTimeoutSecond;
            nWait = std::min(nWait, MilliSecondsUntil(nowMs, limit));
        }
    }
    return static_cast<int>(std::min<int64_t>(nWait, INT_MAX));
}

// Executor thread, m_lock held.
void CCmdExecuteManager::DealEvent(uint64_t nData, uint32_t nEvents, std::vector<uint32_t>& vecEnded)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    if (nData & EVENT_WAKE_BIT) {
        // Cleared before the pass it asks for, so a later signal wakes again.
        m_wakeEvent.ClearEvent();
        return;
    }
    if (nData & EVENT_PIDFD_BIT) {
        // The child ended: the next pass, which starts at once, reaps it.
        vecEnded.push_back(static_cast<uint32_t>(nData));
        return;
    }
    const uint32_t nWorkId = static_cast<uint32_t>(nData);
    WorkMap::iterator it = m_mapWorkRunning.find(nWorkId);
    if (it != m_mapWorkRunning.end()) {
        CommonWork& task = *it->second;
        if (nEvents & EPOLLIN) {
            tovr_lib::Log(tovr_lib::LOG_LEVEL_DEBUG,
                          "CCmdExecuteManager::Run(EPOLLIN, work id: %u, out fd: %d, err fd: %d)", nWorkId,
                          task.nFdOut[0], task.nFdErr[0]);
        } else {
            tovr_lib::Log(tovr_lib::LOG_LEVEL_LOWEST,
                          "CCmdExecuteManager::Run(epoll test fd is err, work id: %u, out fd: %d, err fd: %d, event: "
                          "%u)",
                          nWorkId, task.nFdOut[0], task.nFdErr[0], nEvents);
        }
        // A hang-up alone is one pipe's end of file: reading finds which
        // one and closes it, while the other stays open for the command.
        ReadBothPipes(task, false);
        return;
    }
    if (nEvents & EPOLLIN) {
        return;
    }
    int fdOut = -1;
    int fdErr = -1;
    WorkMap::iterator itFinish = m_mapWorkFinish.find(nWorkId);
    if (itFinish != m_mapWorkFinish.end()) {
        fdOut = itFinish->second->nFdOut[0];
        fdErr = itFinish->second->nFdErr[0];
        const int epfd = m_nEpollFd;
        for (int fd : {fdOut, fdErr}) {
            if (fd >= 0) {
                epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
            }
        }
    }
    tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                  "CCmdExecuteManager::Run(can not found work id in m_mapWorkRunning, work id: %u, out fd: %d, err fd: "
                  "%d, event: %u)",
                  nWorkId, fdOut, fdErr, nEvents);
}

void CCmdExecuteManager::ReadBothPipes(CommonWork& task, bool bToEnd)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    const int epfd = m_nEpollFd;
    auto drain = bToEnd ? &CCmdPipeReader::DrainToEnd : &CCmdPipeReader::Drain;
    if (task.nFdOut[0] >= 0) {
        (m_pipeReader.*drain)(epfd, task.nFdOut[0], DataOf(task.pStdOut), task.nUsedOutSize, task.nBufOutSize);
    }
    if (task.nFdErr[0] >= 0) {
        (m_pipeReader.*drain)(epfd, task.nFdErr[0], DataOf(task.pStdErr), task.nUsedErrSize, task.nBufErrSize);
    }
}

void CCmdExecuteManager::CloseSelfPipe(CommonWork& task)
{
    const int epfd = m_nEpollFd;
    CloseWatchedFd(epfd, task.nFdOut[0]);
    CloseWatchedFd(epfd, task.nFdErr[0]);
}

void CCmdExecuteManager::ClosePidFd(CommonWork& task)
{
    CloseWatchedFd(m_nEpollFd, task.nPidFd);
}

// m_lock held; the child is not reaped yet, so its pid and group are ours.
void CCmdExecuteManager::KillWork(CommonWork& task)
{
    assert(task.nPid > 0);
    cmd_process_tree::KillTree(task.nPid);
}

// m_lock held: a reaped (or unwaitable) work leaves the running table with
// every descriptor closed; returns the next running work.
CCmdExecuteManager::WorkMap::iterator CCmdExecuteManager::MoveToFinish(WorkMap::iterator it)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    CommonWork* pTask = it->second;
    assert(pTask->nFdOut[0] < 0 && pTask->nFdErr[0] < 0 && pTask->nPidFd < 0);
    assert(pTask->nStatus == STATUS_FINISHED || pTask->nStatus == STATUS_DELETED);
    m_mapWorkFinish[pTask->nWorkId] = pTask;
    return m_mapWorkRunning.erase(it);
}

// Executor thread, m_lock held: reaps the children that ended (those whose
// process descriptor fired, and those without one) and enforces time limits.
void CCmdExecuteManager::DealProcessFinish(const std::vector<uint32_t>& vecEnded)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    const time_t now = m_pClock->Now();
    for (WorkMap::iterator it = m_mapWorkRunning.begin(); it != m_mapWorkRunning.end();) {
        CommonWork& task = *it->second;
        // A child whose descriptor has not fired is still running: no wait.
        const bool bMayHaveEnded =
            task.nPidFd < 0 || std::find(vecEnded.begin(), vecEnded.end(), task.nWorkId) != vecEnded.end();
        int nStatus = 0;
        const pid_t nRet = bMayHaveEnded ? waitpid(task.nPid, &nStatus, WNOHANG) : 0;
        if (nRet < 0) {
            const int nErrno = errno;
            if (nErrno == EINTR) {
                usleep(WAIT_RETRY_US);
                continue;
            }
            tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR,
                          "CCmdExecuteManager::DealProcessFinish(waitpid is error, work id: %u, pid: %d, errno: %d, we "
                          "clear this work)",
                          task.nWorkId, task.nPid, nErrno);
            ClosePidFd(task);
            EndByExecutor(task, TEXT_WAIT_ERROR, RET_WAIT_FAILED, now);
            it = MoveToFinish(it);
        } else if (nRet == 0) {
            CheckStillRunning(task, bMayHaveEnded, now);
            ++it;
        } else {
            FinishReaped(task, nStatus, now);
            it = MoveToFinish(it);
        }
    }
}

// m_lock held: the executor ends a work itself (its time ran out, or its
// child cannot be waited for): pText replaces its standard error, nRet is
// its result, and it is reported at once.
void CCmdExecuteManager::EndByExecutor(CommonWork& task, const char* pText, int nRet, time_t now)
{
    CloseSelfPipe(task);
    task.ReplaceStdErrWith(pText);
    task.nErrno = nRet;
    task.nExitCode = 0;
    task.nEndTime = now;
    task.nStatus = STATUS_FINISHED;
    task.FinalizeOutput();
    ReportWork(task);
    ++m_nWorkSysFailedCount;
}

// m_lock held: a child that has not ended; past its time it is killed and
// stays in the running table until it is reaped.
void CCmdExecuteManager::CheckStillRunning(CommonWork& task, bool bMayHaveEnded, time_t now)
{
    if (task.bNeedWait) {
        if (bMayHaveEnded) {
            tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                          "CCmdExecuteManager::DealProcessFinish(the kill signal is send to process, but it is "
                          "not exit now, we wait it again, work id: %u, pid: %d)",
                          task.nWorkId, task.nPid);
        }
        return;
    }
    if (static_cast<int64_t>(now) - static_cast<int64_t>(task.nBeginTime) < task.nTimeoutSecond) {
        return;
    }
    tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                  "CCmdExecuteManager::DealProcessFinish(work is timeout, we kill it, and wait it, work "
                  "id: %u, pid: %d, timeout: %u)",
                  task.nWorkId, task.nPid, static_cast<uint32_t>(task.nTimeoutSecond));
    KillWork(task);
    task.bNeedWait = true;
    EndByExecutor(task, TEXT_TIMEOUT, RET_TIMEOUT, now);
}

// m_lock held: a reaped child. One the executor killed was reported when it
// killed it; any other is read to its end and reported with how it ended.
void CCmdExecuteManager::FinishReaped(CommonWork& task, int nWaitStatus, time_t now)
{
    task.nEndTime = now;
    const int nSeconds = static_cast<int>(task.nEndTime - task.nBeginTime);
    if (task.bNeedWait) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CCmdExecuteManager::DealProcessFinish(work was killed ok, work id: %u, pid: %d, time: %ds)",
                      task.nWorkId, task.nPid, nSeconds);
        CloseSelfPipe(task);
        ClosePidFd(task);
        return;
    }
    ReadBothPipes(task, true);
    CloseSelfPipe(task);
    ClosePidFd(task);
    task.FinalizeOutput();
    task.nStatus = STATUS_FINISHED;
    RecordHowItEnded(task, nWaitStatus, nSeconds);
    ReportWork(task);
}

// m_lock held: the exit status or signal of a reaped child, and the counter
// of the failure it was.
void CCmdExecuteManager::RecordHowItEnded(CommonWork& task, int nWaitStatus, int nSeconds)
{
    const bool bQuiet = (task.nFlag & FLAG_QUIET) != 0;
    if (WIFEXITED(nWaitStatus)) {
        task.nExitCode = WEXITSTATUS(nWaitStatus);
        if (!bQuiet) {
            tovr_lib::Log(tovr_lib::LOG_LEVEL_INFO,
                          "CCmdExecuteManager::DealProcessFinish(work is normal finish, work id: %u, pid: %d, "
                          "nExitCode: %d, time: %ds)",
                          task.nWorkId, task.nPid, task.nExitCode, nSeconds);
        }
    } else if (WIFSIGNALED(nWaitStatus)) {
        task.nExitCode = WTERMSIG(nWaitStatus);
        if (!bQuiet) {
            tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                          "CCmdExecuteManager::DealProcessFinish(work was killed by signal, work id: %u, pid: %d, "
                          "signal no: %d, time: %ds)",
                          task.nWorkId, task.nPid, task.nExitCode, nSeconds);
        }
    } else {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CCmdExecuteManager::DealProcessFinish(the work is end, but we do not know what happened, "
                      "work id: %u, pid: %d, status: %d, time: %ds)",
                      task.nWorkId, task.nPid, nWaitStatus, nSeconds);
        task.nErrno = RET_UNKNOWN_END;
        task.nExitCode = 0;
        ++m_nWorkSysFailedCount;
        return;
    }
    if (task.nExitCode != 0) {
        ++m_nWorkUserFailedCount;
    }
}
