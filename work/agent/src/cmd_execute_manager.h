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
//     DeleteWork; SetWorkAction forks the child under m_lock;
//   - the executor thread (Run) reaps, times out, cleans up and reads pipes;
//     it owns m_pipeReader and never holds m_lock during its epoll wait;
//   - the main thread calls SetCfgFile, SetWorkReporter, Start, Stop and
//     ReloadCfg; the settings are atomic words written whole by a reload;
//   - m_nEpollFd is made by Start and closed by Run on leaving its loop;
//     both threads add and remove descriptors (epoll_ctl is thread-safe).
//   - m_wakeEvent is made by Start and sits in the epoll set; any thread
//     signals it (WakeExecutor), the executor thread clears it. The executor
//     with no command running waits long, so whatever needs a pass sooner (the
//     first command started, a state dump, a stop) signals it.
#ifndef QUV_CMD_EXECUTE_MANAGER_H
#define QUV_CMD_EXECUTE_MANAGER_H

#include <atomic>
#include <cstdint>
#include <ctime>
#include <map>
#include <string>

#include "cmd_execute_pipe_reader.h"
#include "cmd_execute_work.h"
#include "event.h"
#include "lock.h"
#include "thread.h"
#include "work_reporter.h"

class CCmdExecuteManager : public tovr_lib::CThread {
public:
    static const uint32_t THREAD_STACK_SIZE = 1048576;

    CCmdExecuteManager();
    ~CCmdExecuteManager() override;

    int Start() override;
    int Stop() override;

    void SetCfgFile(const std::string& strCfgFile) { m_strCfgFile = strCfgFile; }
    void SetWorkReporter(CWorkReporter* pReporter) { m_pReporter = pReporter; }
    void ReloadCfg();

    // Registers a work in state created: 0, 301, 302 or 323.
    int AddNewWork(uint32_t nWorkId, const CommonWork& commonWork);
    // Starts a created work and sends the set-action reply itself.
    void SetWorkAction(uint32_t nWorkId, uint32_t nAction, int32_t nAppend);
    // Sends the work's state, or a failed query reply with 300.
    void Query(uint32_t nWorkId, int32_t nAppend);
    // 0 or 300; nFlag receives the work's flag bits when the work exists.
    int DeleteWork(uint32_t& nFlag, uint32_t nWorkId);

protected:
    void Run() override;

private:
    typedef std::map<uint32_t, CommonWork*> WorkMap;

    // table and life cycle (cmd_execute_manager.cpp)
    void LoadCfg();
    int SetWorkActionPrivate(uint32_t nWorkId, uint32_t nAction, int32_t nAppend);
    void AutoDeleteWork();
    void FreePipeAndMemory(CommonWork& task);
    void FreeCommonWork(CommonWork* pTask);
    void FreeAllRes();

    // processes and output (cmd_execute_manager_process.cpp)
    int WatchWakeEvent(int epfd);
    void WakeExecutor();
    int StartWorkProcess(CommonWork& task);
    void WatchWork(CommonWork& task);
    void DealProcessFinish();
    WorkMap::iterator MoveToFinish(WorkMap::iterator it);
    void DealEvent(uint64_t nData, uint32_t nEvents);
    void ReadBothPipes(CommonWork& task);
    void CloseSelfPipe(CommonWork& task);
    void ClosePidFd(CommonWork& task);
    void KillWork(CommonWork& task);

    // state dump (cmd_execute_manager_dump.cpp)
    void PrintAgentInfo();

    std::string m_strCfgFile;
    CWorkReporter* m_pReporter;
    tovr_lib::CLock m_lock;
    WorkMap m_mapWorkNotBegin;
    WorkMap m_mapWorkRunning;
    WorkMap m_mapWorkFinish;

    std::atomic<uint32_t> m_nWorkMaxConcurrent;
    std::atomic<int32_t> m_nWorkDefaultTimeoutSecond;
    std::atomic<int32_t> m_nFinishKeepSecondBeforeAutoDelete;
    std::atomic<int32_t> m_nNotBeginKeepSecondBeforeAutoDelete;
    std::atomic<int32_t> m_nAutoDeleteTestSecond;
    std::atomic<int32_t> m_nFinishSendResultDisSecondBeforeAutoDelete;
    std::atomic<uint32_t> m_nWorkDefaultResultSize;
    std::atomic<bool> m_bPrintAgentInfo;

    uint64_t m_lWorkAllCount;
    uint32_t m_nWorkSysFailedCount;
    uint32_t m_nWorkUserFailedCount;
    time_t m_timeLastTaskEnd;

    std::atomic<int> m_nEpollFd;
    tovr_lib::CEvent m_wakeEvent;
    CCmdPipeReader m_pipeReader;  // executor thread only
};

#endif
