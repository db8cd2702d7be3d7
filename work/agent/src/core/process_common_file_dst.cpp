// CProcessCommon: the plain destination file requests and their early
// failure replies; the destination manager sends every later reply itself.
#include "agent_globals.h"
#include "file_trans_client_work.h"
#include "file_trans_work_codes.h"
#include "log.h"
#include "process_common.h"

// A failure reply carries the routing of the request it answers.
template <class Rsp, class Req>
void CProcessCommon::SendFileDstFailed(int nChoiceId, int nRet, const Req& req, const char* pszWho, bool bQuiet)
{
    // workId goes through int to unsigned, so a negative value logs as its two's-complement: -1
    // shows as 4294967295. The reply gets the same bits back as an int.
    const uint32_t nWorkId = static_cast<uint32_t>(static_cast<int>(req.workId));
    // A quiet failure is logged at debug level instead of warning. The reply is sent either way.
    tovr_lib::Log(bQuiet ? tovr_lib::LOG_LEVEL_DEBUG : tovr_lib::LOG_LEVEL_WARNING,
                  "CProcessCommon::%s(ret: %d, work id: %u, append: %d)", pszWho, nRet, nWorkId, m_nNowAppend);
    Rsp rsp;
    rsp.ret = nRet;
    rsp.workId = static_cast<int>(nWorkId);
    // The request's source server becomes the reply's destination, so the reply routes back to the
    // server that asked. The agent id comes from the global.
    rsp.routeDstServerIp = static_cast<int>(req.routeSrcServerIp);
    rsp.routeDstServerId = static_cast<int>(req.routeSrcServerId);
    rsp.routeSrcAgentId = static_cast<int>(g_nAgentId.load());
    SendToServer(rsp, nChoiceId, m_nNowAppend);
}

void CProcessCommon::ReqFileDstCreate(const ReqWorkFileDstCreate& req)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    const uint32_t nWorkId = static_cast<uint32_t>(static_cast<int>(req.workId));
    // A repeat of a work id already in m_mapCreatedWorkId gets no reply at all. ReqFileDstCreate2
    // and the source-side create use the same map, so an id created by any of them blocks the
    // others.
    if (m_mapCreatedWorkId.count(nWorkId) != 0) {
        return;
    }
    int nRet = m_fileTransClientManager.CreateTransClient(req, m_nNowAppend);
    if (nRet == 0) {
        // Only a successful create is remembered, so a failed id can be retried. The source-side
        // create records the id whatever its outcome.
        m_mapCreatedWorkId[nWorkId] = g_timeNow;
        return;
    }
    SendFileDstFailed<RspWorkFileDstCreate>(Quv::rspWorkFileDstCreateCid, nRet, req, "SendFileDstToServerCreateFailed",
                                            false);
}

void CProcessCommon::ReqFileDstCreate2(const ReqWorkFileDstCreate2& req)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    const uint32_t nWorkId = static_cast<uint32_t>(static_cast<int>(req.workId));
    if (m_mapCreatedWorkId.count(nWorkId) != 0) {
        return;
    }
    int nRet = m_fileTransClientManager.CreateTransClient2(req, m_nNowAppend);
    if (nRet == 0) {
        m_mapCreatedWorkId[nWorkId] = g_timeNow;
        return;
    }
    // These two return codes are still sent as failures, only logged quietly. Create2 answers with
    // the same reply type and choice id as ReqFileDstCreate.
    const bool bQuiet = nRet == file_work::RET_CACHE_COMPLETE || nRet == file_work::RET_IN_TRANSIT_DOWNLOAD;
    SendFileDstFailed<RspWorkFileDstCreate>(Quv::rspWorkFileDstCreateCid, nRet, req, "SendFileDstToServerCreate2Failed",
                                            bQuiet);
}

void CProcessCommon::ReqFileDstSetAction(const ReqWorkFileDstSetAction& req)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    // Set-action has no duplicate check: each request reaches the manager. On success nothing is
    // sent from here.
    int nRet = m_fileTransClientManager.SetActionWork(req, m_nNowAppend);
    if (nRet != 0) {
        SendFileDstFailed<RspWorkFileDstSetAction>(Quv::rspWorkFileDstSetActionCid, nRet, req,
                                                   "SendFileDstToServerSetActionFailed", false);
    }
}

void CProcessCommon::ReqFileDstQuery(const ReqWorkFileDstQuery& req)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    int nRet = m_fileTransClientManager.QueryWork(req, m_nNowAppend);
    if (nRet != 0) {
        // The other members of a failed query stay 0: status 4 says so.
        const uint32_t nWorkId = static_cast<uint32_t>(static_cast<int>(req.workId));
        // The query failure is built inline rather than through SendFileDstFailed because its
        // reply also needs the status member.
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CProcessCommon::SendFileDstToServerQueryFailed(ret: %d, work id: %u, append: %d)", nRet, nWorkId,
                      m_nNowAppend);
        RspWorkFileDstQuery rsp;
        rsp.ret = nRet;
        rsp.workId = static_cast<int>(nWorkId);
        rsp.status = static_cast<int>(file_client::STATUS_QUERY_FAILED);
        rsp.routeDstServerIp = static_cast<int>(req.routeSrcServerIp);
        rsp.routeDstServerId = static_cast<int>(req.routeSrcServerId);
        rsp.routeSrcAgentId = static_cast<int>(g_nAgentId.load());
        SendToServer(rsp, Quv::rspWorkFileDstQueryCid, m_nNowAppend);
    }
}

void CProcessCommon::ReqFileDstDelete(const ReqWorkFileDstDelete& req)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    const uint32_t nWorkId = static_cast<uint32_t>(static_cast<int>(req.workId));
    // Duplicate deletes are dropped without a reply. m_mapDeletedWorkId is also used by the
    // source-side delete, and only a successful delete is recorded.
    if (m_mapDeletedWorkId.count(nWorkId) != 0) {
        return;
    }
    int nRet = m_fileTransClientManager.DeleteWork(req, m_nNowAppend);
    if (nRet == 0) {
        m_mapDeletedWorkId[nWorkId] = g_timeNow;
        return;
    }
    SendFileDstFailed<RspWorkFileDstDelete>(Quv::rspWorkFileDstDeleteCid, nRet, req, "SendFileDstToServerDeleteFailed",
                                            false);
}
