// CCmdExecuteManager: the state dump "../log/cmd_info", written by the
// executor thread when a reload asked for it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "agent_globals.h"
#include "cmd_execute_manager.h"
#include "log.h"
#include "state_dump_file.h"
#include "time_util.h"

using namespace cmd_work;

namespace {
const char* const CMD_INFO_FILE = "../log/cmd_info";
const size_t MAX_DUMPED_CMD_CHARS = 100;

void DumpWork(FILE* pFile, int nNumber, const CommonWork& task)
{
    const std::string strCmd = CommandForLog(task.strCmd).substr(0, MAX_DUMPED_CMD_CHARS);
    fprintf(pFile, "+++++++++++++++++++++<A Work: %d>++++++++++++++++++++++\n", nNumber);
    fprintf(pFile, "nAppend: %u\n", static_cast<uint32_t>(task.nAppend));
    fprintf(pFile, "nSrcServerIp: %u\n", task.nSrcServerIp);
    fprintf(pFile, "nSrcServerId: %u\n", task.nSrcServerId);
    fprintf(pFile, "nErrno: %d\n", task.nErrno);
    fprintf(pFile, "nWorkId: %u\n", task.nWorkId);
    fprintf(pFile, "nStatus: %u\n", task.nStatus);
    fprintf(pFile, "nPid: %u\n", static_cast<uint32_t>(task.nPid));
    fprintf(pFile, "nFdOut[0]: %d\n", task.nFdOut[0]);
    fprintf(pFile, "nFdErr[0]: %d\n", task.nFdErr[0]);
    fprintf(pFile, "nCreateTime: %s\n", tovr_lib::ConvertUnixTimeToStr(task.nCreateTime).c_str());
    fprintf(pFile, "nBeginTime: %s\n", tovr_lib::ConvertUnixTimeToStr(task.nBeginTime).c_str());
    fprintf(pFile, "nEndTime: %s\n", tovr_lib::ConvertUnixTimeToStr(task.nEndTime).c_str());
    fprintf(pFile, "nExitCode: %d\n", task.nExitCode);
    fprintf(pFile, "bNeedWait: %s\n", task.bNeedWait ? "true" : "false");
    fprintf(pFile, "nNowReportResultCount: %u\n", task.nNowReportResultCount);
    fprintf(pFile, "nFlag: %u\n", task.nFlag);
    fprintf(pFile, "nTimeoutSecond: %d\n", task.nTimeoutSecond);
    fprintf(pFile, "nBufOutSize: %u\n", task.nBufOutSize);
    fprintf(pFile, "nBufErrSize: %u\n", task.nBufErrSize);
    fprintf(pFile, "strExecUser: %s\n", task.strExecUser.c_str());
    fprintf(pFile, "strCmd: %s\n", strCmd.c_str());
    fprintf(pFile, "nUsedOutSize: %u\n", task.nUsedOutSize);
    fprintf(pFile, "nUsedErrSize: %u\n", task.nUsedErrSize);
}

void DumpTable(FILE* pFile, const std::map<uint32_t, CommonWork*>& table)
{
    int nNumber = 0;
    for (const auto& entry : table) {
        DumpWork(pFile, ++nNumber, *entry.second);
    }
}
}  // namespace

void CCmdExecuteManager::PrintAgentInfo()
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    tovr_lib::CAutoLock guard(m_lock);
    FILE* pFile = OpenStateDumpFile(CMD_INFO_FILE, "CCmdExecuteManager");
    if (pFile == nullptr) {
        return;
    }
    fprintf(pFile,
            "===============================[Start Print Cmd Execute Info][Now Time: "
            "%s]=============================\n",
            tovr_lib::ConvertUnixTimeToStr(m_pClock->Now()).c_str());
    fprintf(pFile, "agent start time: %s\n\n\n", tovr_lib::ConvertUnixTimeToStr(g_nStartTime).c_str());
    fprintf(pFile, "===============================[Start] All Running Task[Start] =============================\n");
    fprintf(pFile, "last cmd task end time: %s\n", tovr_lib::ConvertUnixTimeToStr(m_timeLastTaskEnd).c_str());
    fprintf(pFile, "all work num: %llu\n", static_cast<unsigned long long>(m_lWorkAllCount));
    fprintf(pFile, "sys failed work num: %u\n", m_nWorkSysFailedCount);
    fprintf(pFile, "user failed work num: %u\n", m_nWorkUserFailedCount);
    fprintf(pFile, "m_mapWorkRunning.size: %u\n", static_cast<uint32_t>(m_mapWorkRunning.size()));
    DumpTable(pFile, m_mapWorkRunning);
    fprintf(pFile, "===============================[End] All Running Task [End] =============================\n");
    fprintf(pFile, "\n\n");
    fprintf(pFile, "===============================[Start] All Finish Task [Start] =============================\n");
    fprintf(pFile, "m_mapWorkFinish.size: %u\n", static_cast<uint32_t>(m_mapWorkFinish.size()));
    DumpTable(pFile, m_mapWorkFinish);
    fprintf(pFile, "===============================[End] All Finish Task [End] =============================\n");
    fprintf(pFile, "\n\n");
    fprintf(pFile, "===============================[Start] All Not Begin Task [Start] =============================\n");
    fprintf(pFile, "m_mapWorkNotBegin.size: %u\n", static_cast<uint32_t>(m_mapWorkNotBegin.size()));
    DumpTable(pFile, m_mapWorkNotBegin);
    fprintf(pFile, "===============================[End] All Not Begin Task [End] =============================\n");
    fprintf(pFile, "\n\n\n\n\n\n\n\n");
    fclose(pFile);
}
