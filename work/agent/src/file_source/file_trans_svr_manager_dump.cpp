// CFileTransSvrManager: the state dump "../log/file_svr_info", written by the
// manager thread when a reload asked for it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "agent_clock.h"
#include "agent_globals.h"
#include "file_trans_svr_manager.h"
#include "log.h"
#include "state_dump_file.h"
#include "time_util.h"

// The path is relative, so the file lands relative to the process's working directory.
const char* const g_strFileTransSvrInfo = "../log/file_svr_info";

void CFileTransSvrManager::PrintAgentInfo()
{
    // The work maps below are read with no lock taken here, so the call must come from the owning
    // thread this assertion checks.
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    // Null when the file could not be opened; then nothing is written.
    FILE* pFile = OpenStateDumpFile(g_strFileTransSvrInfo, "CFileTransSvrManager");
    if (pFile == nullptr) {
        return;
    }
    // Every time in the dump goes through the same conversion, including those of works that never
    // received a request.
    auto timeText = [](time_t t) { return tovr_lib::ConvertUnixTimeToStr(t); };
    fprintf(pFile,
            "===============================[Start Print File Trans Svr Info][Now Time: %s] Read "
            "Thread=============================\n",
            timeText(AgentNow()).c_str());
    fprintf(pFile, "agent start time: %s\n", timeText(g_nStartTime).c_str());
    fprintf(pFile, "last file svr task end time: %s\n", timeText(m_timeLastTaskEnd).c_str());
    fprintf(pFile, "all work num: %llu\n", static_cast<unsigned long long>(m_lWorkAllCount.load()));
    fprintf(pFile, "all send file size: %llu\n", static_cast<unsigned long long>(g_lWorkTransmitSize.load()));
    fprintf(pFile, "m_mapWork.size: %u\n", static_cast<uint32_t>(m_mapWork.size()));
    // Works are numbered from 1 in the order m_mapWork iterates them.
    int nNumber = 0;
    for (const auto& entry : m_mapWork) {
        const FileTransSvr& work = entry.second;
        auto itPeer = m_mapConnectIdThreadId.find(work.nConnectId);
        // A work whose connection id has no entry in m_mapConnectIdThreadId is shown with thread
        // 0.
        const uint32_t nThreadId = itPeer != m_mapConnectIdThreadId.end() ? itPeer->second.nThreadIndex : 0;
        fprintf(pFile, "+++++++++++++++++++++<A Work: %d>++++++++++++++++++++++\n", ++nNumber);
        fprintf(pFile, "strSrcFile: %s\n", work.strSrcFile.c_str());
        fprintf(pFile, "strDstIp: %s\n", work.strDstIp.c_str());
        fprintf(pFile, "nFlag: %u\n", work.nFlag);
        fprintf(pFile, "nWorkId: %u\n", work.nWorkId);
        fprintf(pFile, "nConnectId: %u\n", work.nConnectId);
        fprintf(pFile, "nThreadId: %u\n", nThreadId);
        fprintf(pFile, "nLastReqTime: %s\n", timeText(work.nLastGetTime).c_str());
        fprintf(pFile, "nBeginTime: %s\n", timeText(work.nBeginTime).c_str());
        fprintf(pFile, "strCacheId: %s\n", work.strCacheId.c_str());
    }
    fprintf(pFile, "===============================[End] Read Thread=============================\n");
    fprintf(pFile, "\n\n\n\n\n\n\n\n");
    // Closing flushes what fprintf buffered; the dump is complete only after this.
    fclose(pFile);
}
