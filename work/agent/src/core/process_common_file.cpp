// CProcessCommon: handlers of the plain file-work requests and the failure
// replies that the core sends for them; the file managers send every other
// reply themselves.
#include "agent_globals.h"
#include "file_trans_work_codes.h"
#include "log.h"
#include "process_common.h"

namespace {
uint32_t U32(const AsnInt& value)
{
    return static_cast<uint32_t>(static_cast<int>(value));
}

// ret, workId and the routing of the request answered.
template <class Rsp, class Req>
void FillFileFailure(Rsp& rsp, int nRet, const Req& req)
{
    rsp.ret = nRet;
    rsp.workId = static_cast<int>(req.workId);
    rsp.routeDstServerIp = static_cast<int>(req.routeSrcServerIp);
    rsp.routeDstServerId = static_cast<int>(req.routeSrcServerId);
    rsp.routeSrcAgentId = static_cast<int>(g_nAgentId.load());
}
}  // namespace

// A registration is remembered whatever its outcome: a repeat gets no answer.
void CProcessCommon::ReqFileSrcCreate(const ReqWorkFileSrcCreate& req, const std::string& strMd5)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    const uint32_t nWorkId = U32(req.workId);
    if (m_mapCreatedWorkId.count(nWorkId) != 0) {
        return;
    }
    int nRet = m_fileTransSvrManager.CreateTransSvr(req, strMd5, m_nNowAppend);
    if (nRet != 0) {
        if (U32(req.flag) & file_work::FLAG_CREATE2_REPLY) {
            SendFileSrcToServerCreate2Failed(nRet, req);
        } else {
            SendFileSrcToServerCreateFailed(nRet, req);
        }
    }
    m_mapCreatedWorkId[nWorkId] = g_timeNow;
}

void CProcessCommon::ReqFileSrcDelete(const ReqWorkFileSrcDelete& req)
{
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    const uint32_t nWorkId = U32(req.workId);
    if (m_mapDeletedWorkId.count(nWorkId) != 0) {
        return;
    }
    int nRet = m_fileTransSvrManager.DeleteTransSvr(req, m_nNowAppend);
    if (nRet == 0) {
        m_mapDeletedWorkId[nWorkId] = g_timeNow;
    } else {
        SendFileSrcToServerDeleteFailed(nRet, req);
    }
}

// The failure replies share their shape: a log line naming the operation,
// then ret, workId and the request's routing.
template <class Rsp, class Req>
void CProcessCommon::SendFileFailure(const char* pszWho, int nChoiceId, int nRet, const Req& req)
{
    tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING, "CProcessCommon::%s(ret: %d, work id: %u, append: %d)", pszWho, nRet,
                  U32(req.workId), m_nNowAppend);
    Rsp rsp;
    FillFileFailure(rsp, nRet, req);
    SendToServer(rsp, nChoiceId, m_nNowAppend);
}

void CProcessCommon::SendFileSrcToServerCreateFailed(int nRet, const ReqWorkFileSrcCreate& req)
{
    SendFileFailure<RspWorkFileSrcCreate>("SendFileSrcToServerCreateFailed", Quv::rspWorkFileSrcCreateCid, nRet, req);
}

void CProcessCommon::SendFileSrcToServerCreate2Failed(int nRet, const ReqWorkFileSrcCreate& req)
{
    SendFileFailure<RspWorkFileSrcCreate2>("SendFileSrcToServerCreate2Failed", Quv::rspWorkFileSrcCreate2Cid, nRet,
                                           req);
}

void CProcessCommon::SendFileSrcToServerDeleteFailed(int nRet, const ReqWorkFileSrcDelete& req)
{
    SendFileFailure<RspWorkFileSrcDelete>("SendFileSrcToServerDeleteFailed", Quv::rspWorkFileSrcDeleteCid, nRet, req);
}
