// CProcessCommon: decoding and dispatch of the work server's packets, the
// handlers of plain command requests and the command replies.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "agent_globals.h"
#include "log.h"
#include "process_common.h"
#include "util.h"

namespace {
// Status put into every query-failure reply built by SendCmdToServerQueryFailed; replies for works
// the executor knows carry the record's own nStatus instead.
const uint32_t WORK_STATUS_QUERY_FAILED = 4;

// Result files hold command output: readable by owner and group only.
void ReplaceFile(const char* pszPath, const char* pData, uint32_t nLen)
{
    // O_TRUNC empties an existing file before writing, so a shorter new result leaves no tail of
    // the previous one; the 0640 mode here applies only when the file is newly created and is also
    // reduced by the umask.
    int fd = open(pszPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (fd < 0) {
        return;
    }
    // fchmod forces 0640 even on a file that already existed with other bits, since open ignores
    // the mode then. If fchmod fails, nothing is written and the file stays truncated to empty.
    if (fchmod(fd, 0640) == 0) {
        // write may accept fewer bytes than asked, so each pass advances pData and shrinks nLen by
        // the count taken; e.g. 10000 bytes may go as 8192 then 1808. With nLen 0, as for a null
        // buffer, the loop never runs and the file is left empty.
        while (nLen > 0) {
            ssize_t n = write(fd, pData, nLen);
            // An error or zero return ends the loop; the bytes already written stay, so the file
            // can be shorter than the data.
            if (n <= 0) {
                break;
            }
            pData += n;
            nLen -= static_cast<uint32_t>(n);
        }
    }
    close(fd);
}
}  // namespace

// Decodes one packet from the raw buffer and hands its body to the handler chosen by choiceId; a
// parse failure or a packet without a body is logged and dropped with no reply.
void CProcessCommon::DealReq(const char* pData, uint32_t nLen)
{
    QuvPacket packet;
    size_t nUsed = 0;
    if (tovr_lib::ParseFromBuffer(packet, nUsed, pData, nLen) != 0 || packet.body == nullptr) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING, "CProcessCommon::DealReq(parse from buffer is error)");
        return;
    }
    // Kept in a member because every reply sent while this request is handled reads m_nNowAppend
    // to echo it back; it holds until the next packet overwrites it.
    m_nNowAppend = packet.append;
    // Each case dereferences the body member that matches choiceId, relying on the parser to fill
    // the member named by the id.
    Quv& body = *packet.body;
    switch (body.choiceId) {
    case Quv::reqWorkCmdCreateCid:
        ReqCmdCreate(*body.reqWorkCmdCreate);
        break;
    case Quv::reqWorkCmdSetActionCid:
        ReqCmdSetAction(*body.reqWorkCmdSetAction);
        break;
    case Quv::reqWorkCmdQueryCid:
        ReqCmdQuery(*body.reqWorkCmdQuery);
        break;
    case Quv::reqWorkCmdDeleteCid:
        ReqCmdDelete(*body.reqWorkCmdDelete);
        break;
    case Quv::rspWorkAgentHeartbeatCid:
        RspHeartbeat(*body.rspWorkAgentHeartbeat);
        break;
    case Quv::reqWorkAgentConnectNewServerCid:
        ReqConnectNewServer(*body.reqWorkAgentConnectNewServer);
        break;
    case Quv::reqWorkAgentInfoCid:
        ReqInfo();
        break;
    case Quv::rspWorkAgentGetNewWsCid:
        RspGetNewWs(*body.rspWorkAgentGetNewWs);
        break;
    case Quv::rspSessionKeyCid:
        DealRspSessionKey(*body.rspSessionKey);
        break;
    case Quv::reqWorkCmdCreateEncCid:
        ReqCmdCreateEnc(*body.reqWorkCmdCreateEnc);
        break;
    case Quv::reqWorkCmdSetActionEncCid:
        ReqCmdSetActionEnc(*body.reqWorkCmdSetActionEnc);
        break;
    case Quv::reqWorkFileSrcCreateCid:
        ReqFileSrcCreate(*body.reqWorkFileSrcCreate);
        break;
    case Quv::reqWorkFileSrcDeleteCid:
        ReqFileSrcDelete(*body.reqWorkFileSrcDelete);
        break;
    case Quv::reqWorkFileSrcCreateEncCid:
        ReqFileSrcCreateEnc(*body.reqWorkFileSrcCreateEnc);
        break;
    case Quv::reqWorkFileDstCreateCid:
        ReqFileDstCreate(*body.reqWorkFileDstCreate);
        break;
    case Quv::reqWorkFileDstCreate2Cid:
        ReqFileDstCreate2(*body.reqWorkFileDstCreate2);
        break;
    case Quv::reqWorkFileDstSetActionCid:
        ReqFileDstSetAction(*body.reqWorkFileDstSetAction);
        break;
    case Quv::reqWorkFileDstQueryCid:
        ReqFileDstQuery(*body.reqWorkFileDstQuery);
        break;
    case Quv::reqWorkFileDstDeleteCid:
        ReqFileDstDelete(*body.reqWorkFileDstDelete);
        break;
    case Quv::reqWorkFileDstCreateEncCid:
        ReqFileDstCreateEnc(*body.reqWorkFileDstCreateEnc);
        break;
    case Quv::reqWorkFileDstSetActionEncCid:
        ReqFileDstSetActionEnc(*body.reqWorkFileDstSetActionEnc);
        break;
    case Quv::reqWorkFileDstCreate2EncCid:
        ReqFileDstCreate2Enc(*body.reqWorkFileDstCreate2Enc);
        break;
    // Unknown ids get no reply; the whole decoded packet is logged at object-debug level.
    default:
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CProcessCommon::Run(we recevie a data, but we don't know it, the choiceid: %d)",
                      static_cast<int>(body.choiceId));
        tovr_lib::LogAsnObj(tovr_lib::LOG_LEVEL_OBJDBG, packet);
        break;
    }
}

void CProcessCommon::ReqCmdCreate(const ReqWorkCmdCreate& req)
{
    // The request's routing is stored in members first because SendCmdReply reads the destination
    // from them, not from the request.
    m_nNowSrcServerIp = static_cast<uint32_t>(static_cast<int>(req.routeSrcServerIp));
    m_nNowSrcServerId = static_cast<uint32_t>(static_cast<int>(req.routeSrcServerId));
    const uint32_t nWorkId = static_cast<uint32_t>(static_cast<int>(req.workId));
    // A work id already created successfully is answered as ok again without adding it twice, so a
    // resent create gets the same reply; the map value is the g_timeNow of the first success.
    if (m_mapCreatedWorkId.count(nWorkId) != 0) {
        SendCmdToServerCreateOk(nWorkId);
        return;
    }
    CommonWork work;
    work.nAppend = m_nNowAppend;
    work.nSrcServerIp = m_nNowSrcServerIp;
    work.nSrcServerId = m_nNowSrcServerId;
    work.nFlag = static_cast<uint32_t>(static_cast<int>(req.flag));
    work.nTimeoutSecond = static_cast<int>(req.timeout);
    work.nBufOutSize = static_cast<uint32_t>(static_cast<int>(req.bufSize));
    // The request carries one buffer size, used for both standard output and standard error.
    work.nBufErrSize = work.nBufOutSize;
    work.strExecUser = OctsToString(req.execUser);
    work.strCmd = OctsToString(req.cmd);
    // Only a zero result marks the id created; any other code goes back as the reply's ret and
    // leaves the id free for a later create.
    int nRet = m_taskManager.AddNewWork(nWorkId, work);
    if (nRet == 0) {
        m_mapCreatedWorkId[nWorkId] = g_timeNow;
        SendCmdToServerCreateOk(nWorkId);
    } else {
        SendCmdToServerCreateFailed(nRet, nWorkId);
    }
}

void CProcessCommon::ReqCmdSetAction(const ReqWorkCmdSetAction& req)
{
    m_nNowSrcServerIp = static_cast<uint32_t>(static_cast<int>(req.routeSrcServerIp));
    m_nNowSrcServerId = static_cast<uint32_t>(static_cast<int>(req.routeSrcServerId));
    // No reply is sent from here; SetWorkAction receives the work id, the action and the append
    // value to tie any answer to this request.
    m_taskManager.SetWorkAction(static_cast<uint32_t>(static_cast<int>(req.workId)),
                                static_cast<uint32_t>(static_cast<int>(req.action)), m_nNowAppend);
}

void CProcessCommon::ReqCmdQuery(const ReqWorkCmdQuery& req)
{
    m_nNowSrcServerIp = static_cast<uint32_t>(static_cast<int>(req.routeSrcServerIp));
    m_nNowSrcServerId = static_cast<uint32_t>(static_cast<int>(req.routeSrcServerId));
    // The routing stored above is what SendCmdToServerQueryFailed reads when it answers a failed
    // query for this request.
    m_taskManager.Query(static_cast<uint32_t>(static_cast<int>(req.workId)), m_nNowAppend);
}

void CProcessCommon::ReqCmdDelete(const ReqWorkCmdDelete& req)
{
    m_nNowSrcServerIp = static_cast<uint32_t>(static_cast<int>(req.routeSrcServerIp));
    m_nNowSrcServerId = static_cast<uint32_t>(static_cast<int>(req.routeSrcServerId));
    const uint32_t nWorkId = static_cast<uint32_t>(static_cast<int>(req.workId));
    // A work id already deleted is answered ok without calling DeleteWork again.
    if (m_mapDeletedWorkId.count(nWorkId) != 0) {
        SendCmdToServerDeleteOk(nWorkId);
        return;
    }
    // DeleteWork fills nFlag with the work's flag bits; when FLAG_NO_DELETE_REPLY is among them
    // the server gets no reply at all, even for a failure, and the id is not recorded as deleted.
    uint32_t nFlag = 0;
    int nRet = m_taskManager.DeleteWork(nFlag, nWorkId);
    if (nFlag & cmd_work::FLAG_NO_DELETE_REPLY) {
        return;
    }
    // Failures send DeleteWork's code and leave the id unrecorded, so a later delete of the same
    // id tries again.
    if (nRet != 0) {
        SendCmdToServerDeleteFailed(nRet, nWorkId);
        return;
    }
    m_mapDeletedWorkId[nWorkId] = g_timeNow;
    SendCmdToServerDeleteOk(nWorkId);
}

// Create, set-action and delete replies share their shape: ret, workId and the
// routing of the latest command request.
void CProcessCommon::SendCmdReply(int nChoiceId, int nRet, uint32_t nWorkId)
{
    // The destination is the source of the latest command request, stored by the Req handlers; a
    // reply sent after a newer request arrived therefore goes to that newer source.
    const int nAgentId = static_cast<int>(g_nAgentId.load());
    const int nDstIp = static_cast<int>(m_nNowSrcServerIp);
    const int nDstId = static_cast<int>(m_nNowSrcServerId);
    // One generic lambda fills all three reply types because they share these field names;
    // SendToServer encodes the message before the local rsp goes out of scope.
    auto fillAndSend = [&](auto& rsp) {
        rsp.ret = nRet;
        rsp.workId = static_cast<int>(nWorkId);
        rsp.routeDstServerIp = nDstIp;
        rsp.routeDstServerId = nDstId;
        rsp.routeSrcAgentId = nAgentId;
        SendToServer(rsp, nChoiceId, m_nNowAppend);
    };
    switch (nChoiceId) {
    case Quv::rspWorkCmdCreateCid: {
        RspWorkCmdCreate rsp;
        fillAndSend(rsp);
        break;
    }
    case Quv::rspWorkCmdSetActionCid: {
        RspWorkCmdSetAction rsp;
        fillAndSend(rsp);
        break;
    }
    case Quv::rspWorkCmdDeleteCid: {
        RspWorkCmdDelete rsp;
        fillAndSend(rsp);
        break;
    }
    // Any other id is a caller error: assert stops debug builds, and release builds send nothing.
    default:
        assert(!"not a command reply");
        break;
    }
}

// Each of these wrappers logs, at debug level for success and warning for failure, then sends
// through SendCmdReply with ret 0 for success or the caller's code unchanged.
void CProcessCommon::SendCmdToServerCreateOk(uint32_t nWorkId)
{
    tovr_lib::Log(tovr_lib::LOG_LEVEL_DEBUG, "CProcessCommon::SendCmdToServerCreateOk(work id: %u, append: %d)",
                  nWorkId, m_nNowAppend);
    SendCmdReply(Quv::rspWorkCmdCreateCid, 0, nWorkId);
}

void CProcessCommon::SendCmdToServerCreateFailed(int nRet, uint32_t nWorkId)
{
    tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                  "CProcessCommon::SendCmdToServerCreateFailed(ret: %d, work id: %u, append: %d)", nRet, nWorkId,
                  m_nNowAppend);
    SendCmdReply(Quv::rspWorkCmdCreateCid, nRet, nWorkId);
}

void CProcessCommon::SendCmdToServerSetActionOk(uint32_t nWorkId)
{
    tovr_lib::Log(tovr_lib::LOG_LEVEL_DEBUG, "CProcessCommon::SendCmdToServerSetActionOk(work id: %u, append: %d)",
                  nWorkId, m_nNowAppend);
    SendCmdReply(Quv::rspWorkCmdSetActionCid, 0, nWorkId);
}

void CProcessCommon::SendCmdToServerSetActionFailed(int nRet, uint32_t nWorkId)
{
    tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                  "CProcessCommon::SendCmdToServerSetActionFailed(ret: %d, work id: %u, append: %d)", nRet, nWorkId,
                  m_nNowAppend);
    SendCmdReply(Quv::rspWorkCmdSetActionCid, nRet, nWorkId);
}

void CProcessCommon::SendCmdToServerDeleteOk(uint32_t nWorkId)
{
    tovr_lib::Log(tovr_lib::LOG_LEVEL_DEBUG, "CProcessCommon::SendCmdToServerDeleteOk(work id: %u, append: %d)",
                  nWorkId, m_nNowAppend);
    SendCmdReply(Quv::rspWorkCmdDeleteCid, 0, nWorkId);
}

void CProcessCommon::SendCmdToServerDeleteFailed(int nRet, uint32_t nWorkId)
{
    tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                  "CProcessCommon::SendCmdToServerDeleteFailed(ret: %d, work id: %u, append: %d)", nRet, nWorkId,
                  m_nNowAppend);
    SendCmdReply(Quv::rspWorkCmdDeleteCid, nRet, nWorkId);
}

void CProcessCommon::SendCmdToServerQueryFailed(int nRet, uint32_t nWorkId)
{
    tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                  "CProcessCommon::SendCmdToServerQueryFailed(ret: %d, work id: %u, append: %d)", nRet, nWorkId,
                  m_nNowAppend);
    // Built here rather than through SendCmdReply because the query reply also carries a status;
    // its begin and end times, exit code and output are left as a default-constructed
    // RspWorkCmdQuery holds them.
    RspWorkCmdQuery rsp;
    rsp.ret = nRet;
    rsp.workId = static_cast<int>(nWorkId);
    rsp.status = static_cast<int>(WORK_STATUS_QUERY_FAILED);
    rsp.routeDstServerIp = static_cast<int>(m_nNowSrcServerIp);
    rsp.routeDstServerId = static_cast<int>(m_nNowSrcServerId);
    rsp.routeSrcAgentId = static_cast<int>(g_nAgentId.load());
    SendToServer(rsp, Quv::rspWorkCmdQueryCid, m_nNowAppend);
}

// Called from the executor's thread too: reads only the given record.
void CProcessCommon::SendCmdToServerQueryOk(const CommonWork& task)
{
    // Routing and append come from the task record, not from the m_nNow members, so a reply raised
    // outside request handling reaches the server recorded for this work even after other requests
    // changed those members.
    tovr_lib::Log(tovr_lib::LOG_LEVEL_DEBUG, "CProcessCommon::SendCmdToServerQueryOk(work id: %u, append: %d)",
                  task.nWorkId, task.nAppend);
    // End time and exit code are reported only for a finished work; for any other status both go
    // out as 0.
    const bool bFinished = task.nStatus == cmd_work::STATUS_FINISHED;
    RspWorkCmdQuery rsp;
    rsp.ret = task.nErrno;
    rsp.workId = static_cast<int>(task.nWorkId);
    rsp.status = static_cast<int>(task.nStatus);
    rsp.beginTime = static_cast<int>(task.nCreateTime);
    rsp.endTime = bFinished ? static_cast<int>(task.nEndTime) : 0;
    rsp.exitCode = bFinished ? task.nExitCode : 0;
    // Output is attached only when a buffer exists and holds bytes; ReSet receives the used size,
    // so the reply carries nUsedOutSize bytes, not the buffer's capacity.
    if (task.pStdOut != nullptr && task.nUsedOutSize > 0) {
        rsp.stdOut.ReSet(task.pStdOut, task.nUsedOutSize);
    }
    if (task.pStdErr != nullptr && task.nUsedErrSize > 0) {
        rsp.stdErr.ReSet(task.pStdErr, task.nUsedErrSize);
    }
    rsp.routeDstServerIp = static_cast<int>(task.nSrcServerIp);
    rsp.routeDstServerId = static_cast<int>(task.nSrcServerId);
    rsp.routeSrcAgentId = static_cast<int>(g_nAgentId.load());
    SendToServer(rsp, Quv::rspWorkCmdQueryCid, task.nAppend);
    // The result files are rewritten only after a finished work was reported, so they hold the
    // latest finished work's output.
    if (bFinished) {
        WriteLastResultFiles(task);
    }
}

void CProcessCommon::WriteLastResultFiles(const CommonWork& task)
{
    // The paths are relative, so they resolve against the process's working directory; a null
    // buffer passes length 0, which leaves the file truncated to empty.
    ReplaceFile("../log/last_out", task.pStdOut, task.pStdOut != nullptr ? task.nUsedOutSize : 0);
    ReplaceFile("../log/last_err", task.pStdErr, task.pStdErr != nullptr ? task.nUsedErrSize : 0);
}
