// CFileWriteThread: replies to the work server, packets to source agents,
// the state dump section and the request objects' DoReq.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "agent_clock.h"
#include "agent_globals.h"
#include "file_trans_client_write_thread.h"
#include "lock.h"
#include "log.h"
#include "state_dump_file.h"
#include "string_util.h"
#include "time_util.h"

using namespace file_client;
using namespace file_work;

namespace {
// A relative path, resolved against the process's working directory.
const char* const FILE_CLIENT_INFO = "../log/file_client_info";

// Sections of all write threads go to one file, one at a time.
tovr_lib::CLock& DumpLock()
{
    // A function-local static, constructed on first use, which C++11 makes thread-safe. It is
    // shared by every write thread.
    static tovr_lib::CLock s_lock;
    return s_lock;
}
}  // namespace

// Encodes msg with the given append value and hands the bytes to the reporter. When the encoder
// returns null, nothing is sent and nothing is reported.
template <class T>
void CFileWriteThread::SendToServerMain(T& msg, int nAppend)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    uint32_t nLen = 0;
    const char* pData = m_encoder.Encode(nLen, msg, nAppend);
    if (pData != nullptr) {
        m_reporter.SendEncodedToServer(pData, nLen);
    }
}

// Packets to a source agent go to the connection m_nNowConnectId; a work
// without a connection sends nothing (its re-request follows the reconnect).
template <class T>
void CFileWriteThread::SendToServerFile(T& msg)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    if (m_nNowConnectId == 0) {
        return;
    }
    uint32_t nLen = 0;
    const char* pData = m_encoder.Encode(nLen, msg, 0);
    if (pData != nullptr) {
        // Queued on the shared send buffer for that connection at normal priority.
        m_sendDataBuffer.Push2(pData, nLen, static_cast<int>(m_nNowConnectId), tovr_lib::TOVR_DATA_NORMAL_PRI);
    }
}
// Explicit instantiation: the blocks file calls SendToServerFile with ReqWorkFileAgentGet, and the
// template is defined only here.
template void CFileWriteThread::SendToServerFile(ReqWorkFileAgentGet& msg);

// Create, set-action and delete replies share their shape.
template <class T>
void CFileWriteThread::SendSimpleReply(int nRet)
{
    // Fields come from the reply context (m_nNow*), so SetReplyContext must run before these
    // replies. The request's source route becomes the reply's destination route.
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    T rsp;
    rsp.ret = nRet;
    rsp.workId = static_cast<int>(m_nNowWorkId);
    rsp.routeDstServerIp = static_cast<int>(m_nNowRouteSrcServerIp);
    rsp.routeDstServerId = static_cast<int>(m_nNowRouteSrcServerId);
    rsp.routeSrcAgentId = static_cast<int>(g_nAgentId.load());
    SendToServerMain(rsp, m_nNowAppend);
}

void CFileWriteThread::SendFileDstToServerCreateOk()
{
    tovr_lib::Log(tovr_lib::LOG_LEVEL_DEBUG, "CFileWriteThread::SendFileDstToServerCreateOk(work id: %u, append: %d)",
                  m_nNowWorkId, m_nNowAppend);
    SendSimpleReply<RspWorkFileDstCreate>(0);
}

void CFileWriteThread::SendFileDstToServerCreateFailed(int nRet)
{
    // Cache-complete and in-transit results are logged at debug level only; the reply itself is
    // the same.
    const bool bQuiet = nRet == RET_CACHE_COMPLETE || nRet == RET_IN_TRANSIT_DOWNLOAD;
    tovr_lib::Log(bQuiet ? tovr_lib::LOG_LEVEL_DEBUG : tovr_lib::LOG_LEVEL_WARNING,
                  "CFileWriteThread::SendFileDstToServerCreateFailed(ret: %d, work id: %u, append: %d)", nRet,
                  m_nNowWorkId, m_nNowAppend);
    SendSimpleReply<RspWorkFileDstCreate>(nRet);
}

void CFileWriteThread::SendFileDstToServerSetActionOk()
{
    tovr_lib::Log(tovr_lib::LOG_LEVEL_DEBUG,
                  "CFileWriteThread::SendFileDstToServerSetActionOk(work id: %u, append: %d)", m_nNowWorkId,
                  m_nNowAppend);
    SendSimpleReply<RspWorkFileDstSetAction>(0);
}

void CFileWriteThread::SendFileDstToServerSetActionFailed(int nRet)
{
    tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                  "CFileWriteThread::SendFileDstToServerSetActionFailed(ret: %d, work id: %u, append: %d)", nRet,
                  m_nNowWorkId, m_nNowAppend);
    SendSimpleReply<RspWorkFileDstSetAction>(nRet);
}

void CFileWriteThread::SendFileDstToServerDeleteOk()
{
    tovr_lib::Log(tovr_lib::LOG_LEVEL_DEBUG, "CFileWriteThread::SendFileDstToServerDeleteOk(work id: %u, append: %d)",
                  m_nNowWorkId, m_nNowAppend);
    SendSimpleReply<RspWorkFileDstDelete>(0);
}

void CFileWriteThread::SendFileDstToServerDeleteFailed(int nRet)
{
    tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                  "CFileWriteThread::SendFileDstToServerDeleteFailed(ret: %d, work id: %u, append: %d)", nRet,
                  m_nNowWorkId, m_nNowAppend);
    SendSimpleReply<RspWorkFileDstDelete>(nRet);
}

void CFileWriteThread::SendFileDstToServerQueryFailed(int nRet)
{
    tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                  "CFileWriteThread::SendFileDstToServerQueryFailed(ret: %d, work id: %u, append: %d)", nRet,
                  m_nNowWorkId, m_nNowAppend);
    // Carries no sizes or times, only the STATUS_QUERY_FAILED status and the reply context.
    RspWorkFileDstQuery rsp;
    rsp.ret = nRet;
    rsp.workId = static_cast<int>(m_nNowWorkId);
    rsp.status = static_cast<int>(STATUS_QUERY_FAILED);
    rsp.routeDstServerIp = static_cast<int>(m_nNowRouteSrcServerIp);
    rsp.routeDstServerId = static_cast<int>(m_nNowRouteSrcServerId);
    rsp.routeSrcAgentId = static_cast<int>(g_nAgentId.load());
    SendToServerMain(rsp, m_nNowAppend);
}

// The report of a work: its own id, append and routing.
void CFileWriteThread::SendFileDstToServerQueryOk(const FileTransClient& work)
{
    tovr_lib::Log(tovr_lib::LOG_LEVEL_DEBUG, "CFileWriteThread::SendFileDstToServerQueryOk(work id: %u, append: %d)",
                  work.nWorkId, work.nAppend);
    // Built from the work itself rather than the m_nNow context, so it does not depend on
    // SetReplyContext.
    RspWorkFileDstQuery rsp;
    // ret carries the work's own nErrno, and is 0 while no error was recorded.
    rsp.ret = work.nErrno;
    rsp.workId = static_cast<int>(work.nWorkId);
    rsp.status = static_cast<int>(work.nStatus);
    rsp.beginTime = static_cast<int>(work.nBeginTime);
    rsp.endTime = static_cast<int>(work.nEndTime);
    rsp.srcFile.ReSet(work.strSrcFile.data(), work.strSrcFile.size());
    // 64-bit sizes go as high and low halves cast to int, the reverse of Compose64 in the blocks
    // file.
    rsp.okSizeHigh = static_cast<int>(static_cast<uint32_t>(work.nNowPos >> 32));
    rsp.okSizeLow = static_cast<int>(static_cast<uint32_t>(work.nNowPos));
    rsp.totalSizeHigh = static_cast<int>(static_cast<uint32_t>(work.nTotalSize >> 32));
    rsp.totalSizeLow = static_cast<int>(static_cast<uint32_t>(work.nTotalSize));
    rsp.routeDstServerIp = static_cast<int>(work.nRouteSrcServerIp);
    rsp.routeDstServerId = static_cast<int>(work.nRouteSrcServerId);
    rsp.routeSrcAgentId = static_cast<int>(g_nAgentId.load());
    SendToServerMain(rsp, work.nAppend);
}

// ---- state dump ----

namespace {
std::string TimeText(time_t t)
{
    return tovr_lib::ConvertUnixTimeToStr(t);
}

// Writes one labelled section per work. The times go through TimeText.
void DumpWork(FILE* f, int nNumber, const FileTransClient& w)
{
    fprintf(f, "+++++++++++++++++++++<A Work: %d>++++++++++++++++++++++\n", nNumber);
    fprintf(f, "nWorkId: %u\n", w.nWorkId);
    fprintf(f, "strSrcFile: %s\n", w.strSrcFile.c_str());
    fprintf(f, "strDstFile: %s\n", w.strDstFile.c_str());
    fprintf(f, "strDstPath: %s\n", w.strDstPath.c_str());
    fprintf(f, "vecSrcServerIp: %s\n", tovr_lib::JoinDataToStr(w.vecSrcServerIp, ",").c_str());
    fprintf(f, "nSrcServerPort: %hu\n", w.nSrcServerPort);
    fprintf(f, "nNowUseServerIp: %u\n", w.nNowUseServerIp);
    fprintf(f, "bConnectOk: %s\n", w.bConnectOk ? "true" : "false");
    fprintf(f, "bIsFirstMaster: %s\n", w.bIsFirstMaster ? "true" : "false");
    fprintf(f, "nSrcWorkId: %u\n", w.nSrcWorkId);
    fprintf(f, "nFlag: %u\n", w.nFlag);
    fprintf(f, "nTimeoutSecond: %d\n", w.nTimeoutSecond);
    fprintf(f, "nAppend: %u\n", static_cast<uint32_t>(w.nAppend));
    fprintf(f, "nRouteSrcServerIp: %u\n", w.nRouteSrcServerIp);
    fprintf(f, "nRouteSrcServerId: %u\n", w.nRouteSrcServerId);
    fprintf(f, "nConnectId: %u\n", w.nConnectId);
    fprintf(f, "nStatus: %u\n", w.nStatus);
    fprintf(f, "nRetryConnectCount: %u\n", w.nRetryConnectCount);
    fprintf(f, "nNowGetNum: %u\n", w.nNowGetNum);
    fprintf(f, "nNowAllGetNum: %u\n", w.nNowAllGetNum);
    fprintf(f, "nNowInGetNum: %u\n", w.nNowInGetNum);
    fprintf(f, "nNowGetSize: %u\n", w.nNowGetSize);
    fprintf(f, "lInGetSize: %llu\n", static_cast<unsigned long long>(w.lInGetSize));
    fprintf(f, "lStatSpeedSum: %llu\n", static_cast<unsigned long long>(w.lStatSpeedSum));
    fprintf(f, "nStatDataSize: %u\n", w.nStatDataSize);
    fprintf(f, "nStatPacketNum: %u\n", w.nStatPacketNum);
    fprintf(f, "nStatDealMSecond: %u\n", w.nStatDealMSecond);
    fprintf(f, "nStatDealDataSize: %u\n", w.nStatDealDataSize);
    fprintf(f, "nStatBeginTime: %s\n", TimeText(w.nStatBeginTime).c_str());
    fprintf(f, "nLastReqTime: %s\n", TimeText(w.nLastReqTime).c_str());
    fprintf(f, "nLastRspTime: %s\n", TimeText(w.nLastRspTime).c_str());
    fprintf(f, "nBeginTime: %s\n", TimeText(w.nBeginTime).c_str());
    fprintf(f, "nEndTime: %s\n", TimeText(w.nEndTime).c_str());
    fprintf(f, "nNowReportResultCount: %u\n", w.nNowReportResultCount);
    fprintf(f, "nErrno: %d\n", w.nErrno);
    fprintf(f, "nNowPos: %llu\n", static_cast<unsigned long long>(w.nNowPos));
    fprintf(f, "nTotalSize: %llu\n", static_cast<unsigned long long>(w.nTotalSize));
    fprintf(f, "nTransType: %s\n", w.TransTypeName());
    fprintf(f, "strCacheId: %s\n", w.strCacheId.c_str());
    fprintf(f, "nFirstSrcAgentId: %u\n", w.nFirstSrcAgentId);
    fprintf(f, "strFirstSrcFile: %s\n", w.strFirstSrcFile.c_str());
    fprintf(f, "tFileModify: %s\n", TimeText(w.tFileModify).c_str());
    fprintf(f, "lFileSize: %llu\n", static_cast<unsigned long long>(w.lFileSize));
}
}  // namespace

FILE* OpenFileClientInfo(const char* pszWho)
{
    return OpenStateDumpFile(FILE_CLIENT_INFO, pszWho);
}

void CFileWriteThread::PrintAgentInfo()
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    // Held from open to fclose, so sections written by different write threads never interleave.
    // CAutoLock also releases it on the early return below.
    tovr_lib::CAutoLock lock(DumpLock());
    FILE* f = OpenFileClientInfo("CFileWriteThread");
    if (f == nullptr) {
        return;
    }
    fprintf(f, "===========================[Start][Now Time: %s] Write Thread Id: %d===========================\n",
            TimeText(AgentNow()).c_str(), m_nThreadId);
    fprintf(f, "last file client task end time: %s\n", TimeText(m_timeLastTaskEnd).c_str());
    fprintf(f, "all work num: %llu\n", static_cast<unsigned long long>(m_lWorkAllCount));
    fprintf(f, "failed work num: %u\n", m_nWorkFailedCount);
    fprintf(f, "all get file size: %llu\n", static_cast<unsigned long long>(m_lAllGetSize));
    fprintf(f, "m_mapWork.size: %u\n", static_cast<uint32_t>(m_mapWork.size()));
    int nNumber = 0;
    for (const auto& entry : m_mapWork) {
        const FileTransClient& work = entry.second;
        DumpWork(f, ++nNumber, work);
        // Only a master lists its slaves, taken from the master-slave list under its cache id.
        if (work.nTransType != TRANS_MASTER) {
            continue;
        }
        fprintf(f, "===========[Start] All Slave==========\n");
        int nSlave = 0;
        auto it = m_mapWorkMasterSlave.find(work.strCacheId);
        if (it != m_mapWorkMasterSlave.end()) {
            for (const FileTransClient* pSlave : it->second) {
                // The list can hold the master itself, and the master is skipped. The pointers are
                // stable because they point into std::map nodes.
                if (pSlave != &work) {
                    fprintf(f, "+++++++<A Slave: %d, Work Id: %u>+++++++\n", ++nSlave, pSlave->nWorkId);
                }
            }
        }
        fprintf(f, "===========[End] All Slave==========\n");
    }
    fprintf(f, "===========================[End] Write Thread Id: %d===========================\n\n\n\n\n\n\n",
            m_nThreadId);
    fclose(f);
}

// ---- requests ----

void CFileWriteReqCreate::DoReq()
{
    // The transit flag chooses the transit-cache create, CreateTransClient2.
    if (m_bTransit) {
        m_pWriteThread->CreateTransClient2(m_work);
    } else {
        m_pWriteThread->CreateTransClient(m_work);
    }
}
void CFileWriteReqSetAction::DoReq()
{
    m_pWriteThread->SetActionWork(m_ctx);
}
void CFileWriteReqQuery::DoReq()
{
    m_pWriteThread->QueryWork(m_ctx);
}
void CFileWriteReqDelete::DoReq()
{
    m_pWriteThread->DeleteWork(m_ctx);
}
void CFileWriteReqReceiveData::DoReq()
{
    m_pWriteThread->ReceiveFileData(*this);
}
// The order matters: the pool forgets the job first, so no pool thread still reads m_pData when it
// is freed. Only then is the received size returned to the engine for this connection.
CFileWriteReqReceiveData::~CFileWriteReqReceiveData()
{
    m_pool.Forget(m_job);  // no pool thread may still read the packet
    tovr_lib::CDataBufferSTLDeque::FreePopData(m_pData);
    m_engine.ReleaseReceived(m_nConnectId, m_nSize);
}
void CFileWriteReqNetConnectCallback::DoReq()
{
    m_pWriteThread->NetConnectCallback(m_nConnectId, m_nType);
}
void CFileWriteReqPrintAgentInfo::DoReq()
{
    m_pWriteThread->PrintAgentInfo();
}
