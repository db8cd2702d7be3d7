// CCmdExecuteManager: the command executor. It holds every command work by
// id from its create request until it is forgotten, starts the work's shell
// process, captures its output, enforces its time limit, reports its result
// through the agent core, repeats the report and forgets the work.
//
// A work's way through the three tables:
//
//   AddNewWork ──► NotBegin ──start──► Running ──reap──► Finish ──► freed
//                     │  (failed start stays)  │ time-out / delete:     ▲
//                     │                        │ SIGKILL, reap later ───┘
//                     └── delete / clean-up ──► freed     delete / clean-up
//
// Thread ownership:
//   - m_lock guards the three tables, every record in them, the counters and
//     m_timeLastTaskEnd; every operation that touches them holds it for its
//     whole length. It is taken before the agent core's lock (the reply
//     operations), never after.
//   - the agent core thread calls AddNewWork, SetWorkAction, Query and
//     DeleteWork; SetWorkAction only posts the start to m_startThread;
//   - the start thread (RunStartRequest) prepares a start under m_lock, makes
//     the child without it (a record with a start pending is not freed
//     meanwhile, see CommonWork::nStartsPending), completes the start under m_lock and
//     sends the set-action reply after releasing it;
//   - the executor thread (Run) reaps, times out, cleans up and reads pipes;
//     it owns m_pipeReader and never holds m_lock during its epoll wait;
//   - m_resultFilesWriter's thread writes the result files from the final
//     output it is given, which it shares with the record;
//   - the main thread calls SetCfgFile, SetReplySink, SetClock, Start, Stop and
//     ReloadCfg; the settings are atomic words written whole by a reload;
//   - m_nEpollFd is made by Start and closed by Run on leaving its loop;
//     both threads add and remove descriptors (epoll_ctl is thread-safe).
//   - the methods of the executor thread and of the start thread check the
//     calling thread at their top (TOVR_ASSERT_OWNER_THREAD, every build);
//   - m_wakeEvent is made by Start and sits in the epoll set; any thread
//     signals it (WakeExecutor), the executor thread clears it. The executor
//     sleeps until the nearest time limit or clean-up is due, or a pipe or a
//     child's process descriptor fires; whatever needs a pass sooner (a
//     command started, a state dump, a stop) signals the event.
#ifndef QUV_CMD_EXECUTE_MANAGER_H
#define QUV_CMD_EXECUTE_MANAGER_H

#include <atomic>
#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "agent_clock.h"
#include "cmd_execute_pipe_reader.h"
#include "cmd_execute_reply_sink.h"
#include "cmd_execute_result_files.h"
#include "cmd_execute_spawner.h"
#include "cmd_execute_start_thread.h"
#include "cmd_execute_work.h"
#include "event.h"
#include "lock.h"
#include "thread.h"

class CCmdExecuteManager : public tovr_lib::CThread, private ICmdStartRunner {
public:
    static const uint32_t THREAD_STACK_SIZE = 1048576;

    CCmdExecuteManager();
    ~CCmdExecuteManager() override;

    int Start() override;
    int Stop() override;

    void SetCfgFile(const std::string& strCfgFile) { m_strCfgFile = strCfgFile; }
    void SetReplySink(ICmdReplySink* pReplySink) { m_pReplySink = pReplySink; }
    // Before Start: the time source (tests drive it; see agent_clock.h).
    void SetClock(const IClock& clock) { m_pClock = &clock; }
    // Any thread: the executor makes a pass at once (and sees a moved clock).
    void Wake() { WakeExecutor(); }
    void ReloadCfg();

    // Registers a work in state created: 0, 301, 302 or 323.
    int AddNewWork(uint32_t nWorkId, const CommonWork& commonWork) EXCLUDES(m_lock);
    // Starts a created work on the start thread, which sends the set-action
    // reply itself to the given route once the start is done.
    void SetWorkAction(uint32_t nWorkId, uint32_t nAction, const CmdReplyRoute& route) EXCLUDES(m_lock);
    // Sends the work's state, or a failed query reply with 300.
    void Query(uint32_t nWorkId, int32_t nAppend) EXCLUDES(m_lock);
    // 0 or 300; nFlag receives the work's flag bits when the work exists.
    int DeleteWork(uint32_t& nFlag, uint32_t nWorkId) EXCLUDES(m_lock);

protected:
    void Run() override;

private:
    typedef std::map<uint32_t, CommonWork*> WorkMap;

    // table and life cycle (cmd_execute_manager.cpp)
    void LoadCfg();
    void RunStartRequest(const CmdStartRequest& request, cmd_spawn::CSpawnContext& context) override EXCLUDES(m_lock);
    // One start as the start thread carries it across the unlocked spawn.
    struct StartPlan {
        uint32_t nWorkId = 0;
        int32_t nAppend = 0;
        bool bSpawn = false;
        std::string strUser;
        std::string strCmd;
        int fdOutWrite = -1;
        int fdErrWrite = -1;
        cmd_spawn::SpawnResult result = cmd_spawn::SPAWN_FORK_FAILED;
        pid_t nPid = 0;
        int nExecErrno = 0;
        int nErrno = 0;
    };
    int BeginStart(const CmdStartRequest& request, StartPlan& plan) REQUIRES(m_lock);
    int EndStart(const StartPlan& plan) REQUIRES(m_lock);
    void FailStart(WorkMap::iterator it, int nRet) REQUIRES(m_lock);
    void EndRedundantStart(uint32_t nWorkId) REQUIRES(m_lock);
    void MarkRunningWorkDeleted(CommonWork& task) REQUIRES(m_lock);
    void AutoDeleteWork() REQUIRES(m_lock);
    void FreePipeAndMemory(CommonWork& task) REQUIRES(m_lock);
    void ReportWork(CommonWork& task) REQUIRES(m_lock);
    void FreeCommonWork(CommonWork* pTask) REQUIRES(m_lock);
    void FreeAllRes() EXCLUDES(m_lock);

    // processes and output (cmd_execute_manager_process.cpp)
    int WatchWakeEvent(int epfd);
    void WakeExecutor();
    int PrepareWorkProcess(CommonWork& task) REQUIRES(m_lock);
    int CompleteWorkProcess(CommonWork& task, const StartPlan& plan) REQUIRES(m_lock);
    void WatchWork(CommonWork& task) REQUIRES(m_lock);
    void DealProcessFinish(const std::vector<uint32_t>& vecEnded) REQUIRES(m_lock);
    void EndByExecutor(CommonWork& task, const char* pText, int nRet, time_t now) REQUIRES(m_lock);
    void CheckStillRunning(CommonWork& task, bool bMayHaveEnded, time_t now) REQUIRES(m_lock);
    void FinishReaped(CommonWork& task, int nWaitStatus, time_t now) REQUIRES(m_lock);
    void RecordHowItEnded(CommonWork& task, int nWaitStatus, int nSeconds) REQUIRES(m_lock);
    int NextPassWaitMilliSecond(const CPeriodicTimer& autoDeleteTimer) const REQUIRES(m_lock);
    WorkMap::iterator MoveToFinish(WorkMap::iterator it) REQUIRES(m_lock);
    void DealEvent(uint64_t nData, uint32_t nEvents, std::vector<uint32_t>& vecEnded) REQUIRES(m_lock);
    // bToEnd: at the reap, everything left is read, not one pass's share.
    void ReadBothPipes(CommonWork& task, bool bToEnd) REQUIRES(m_lock);
    void CloseSelfPipe(CommonWork& task) REQUIRES(m_lock);
    void ClosePidFd(CommonWork& task) REQUIRES(m_lock);
    void KillWork(CommonWork& task) REQUIRES(m_lock);

    // state dump (cmd_execute_manager_dump.cpp)
    void PrintAgentInfo() EXCLUDES(m_lock);

    std::string m_strCfgFile;
    ICmdReplySink* m_pReplySink;
    const IClock* m_pClock;
    tovr_lib::CLock m_lock;
    WorkMap m_mapWorkNotBegin GUARDED_BY(m_lock);
    WorkMap m_mapWorkRunning GUARDED_BY(m_lock);
    WorkMap m_mapWorkFinish GUARDED_BY(m_lock);

    std::atomic<uint32_t> m_nWorkMaxConcurrent;
    std::atomic<int32_t> m_nWorkDefaultTimeoutSecond;
    std::atomic<int32_t> m_nFinishKeepSecondBeforeAutoDelete;
    std::atomic<int32_t> m_nNotBeginKeepSecondBeforeAutoDelete;
    std::atomic<int32_t> m_nAutoDeleteTestSecond;
    std::atomic<int32_t> m_nFinishSendResultDisSecondBeforeAutoDelete;
    std::atomic<uint32_t> m_nWorkDefaultResultSize;
    std::atomic<bool> m_bPrintAgentInfo;

    uint64_t m_lWorkAllCount GUARDED_BY(m_lock);
    uint32_t m_nWorkSysFailedCount GUARDED_BY(m_lock);
    uint32_t m_nWorkUserFailedCount GUARDED_BY(m_lock);
    time_t m_timeLastTaskEnd GUARDED_BY(m_lock);

    std::atomic<int> m_nEpollFd;
    time_t m_timeStarted;  // written by Start before the thread exists
    tovr_lib::CEvent m_wakeEvent;
    CCmdPipeReader m_pipeReader;  // executor thread only
    CCmdStartThread m_startThread;
    CResultFilesWriter m_resultFilesWriter;
};

#endif
