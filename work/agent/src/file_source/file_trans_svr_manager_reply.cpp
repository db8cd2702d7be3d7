// CFileTransSvrManager: replies to the work server, encoded in the manager's
// own buffer and queued through the agent core's reporting interface. All
// carry the append and routing of the request being handled.
#include "agent_globals.h"
#include "file_trans_svr_manager.h"
#include "log.h"

// Fills in the work id and routing of the request being handled, encodes into the manager's
// encoder and passes the bytes to the reporter; when encoding fails nothing is sent.
template <class T>
void CFileTransSvrManager::SendToServerMain(T& elem)
{
    // m_encoder and the m_nNow fields are owned by the manager thread, so only that thread may
    // send.
    TOVR_ASSERT_OWNER_THREAD(RunThread());
    elem.workId = static_cast<int>(m_nNowWorkId);
    // The source server of the request becomes the destination of the reply.
    elem.routeDstServerIp = static_cast<int>(m_nNowRouteSrcServerIp);
    elem.routeDstServerId = static_cast<int>(m_nNowRouteSrcServerId);
    elem.routeSrcAgentId = static_cast<int>(g_nAgentId.load());
    uint32_t nLen = 0;
    const char* pData = m_encoder.Encode(nLen, elem, m_nNowAppend);
    if (pData != nullptr) {
        m_pReporter->SendEncodedToServer(pData, nLen);
    }
}

// These two names are the pszSender values that appear in the failure logs.
const char* const CFileTransSvrManager::MANAGER_NAME = "CFileTransSvrManager";
const char* const CFileTransSvrManager::CORE_NAME = "CProcessCommon";

// The failure replies differ only in their type and name.
template <class T>
void CFileTransSvrManager::SendFailed(const char* pszSender, const char* pszWho, int nRet)
{
    // Every failure reply is logged at warning level with its code, work id and append.
    tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING, "%s::%s(ret: %d, work id: %u, append: %d)", pszSender, pszWho, nRet,
                  m_nNowWorkId, m_nNowAppend);
    T rsp;
    rsp.ret = nRet;
    SendToServerMain(rsp);
}

void CFileTransSvrManager::SendFileSrcToServerCreateOk(uint32_t nServerIp, uint16_t nServerPort)
{
    tovr_lib::Log(tovr_lib::LOG_LEVEL_DEBUG,
                  "CFileTransSvrManager::SendFileSrcToServerCreateOk(work id: %u, append: %d)", m_nNowWorkId,
                  m_nNowAppend);
    RspWorkFileSrcCreate rsp;
    rsp.ret = 0;
    rsp.srcServerIp = static_cast<int>(nServerIp);
    rsp.srcServerPort = nServerPort;
    SendToServerMain(rsp);
}

void CFileTransSvrManager::SendFileSrcToServerCreateFailed(int nRet, const char* pszSender)
{
    SendFailed<RspWorkFileSrcCreate>(pszSender, "SendFileSrcToServerCreateFailed", nRet);
}

void CFileTransSvrManager::SendFileSrcToServerCreate2Ok(const std::vector<uint32_t>& vecBindEth, uint16_t nServerPort,
                                                        time_t tFileModify, uint64_t lFileSize)
{
    tovr_lib::Log(tovr_lib::LOG_LEVEL_DEBUG,
                  "CFileTransSvrManager::SendFileSrcToServerCreate2Ok(work id: %u, append: %d)", m_nNowWorkId,
                  m_nNowAppend);
    RspWorkFileSrcCreate2 rsp;
    rsp.ret = 0;
    // One entry per bound address, in the order of vecBindEth.
    for (uint32_t nIp : vecBindEth) {
        *rsp.srcServerIp.Append() = static_cast<int>(nIp);
    }
    rsp.srcServerPort = nServerPort;
    rsp.modifyTime = static_cast<int>(tFileModify);
    // The 64-bit size goes out as two 32-bit halves: 5368709120 bytes gives high 1 and low
    // 1073741824.
    rsp.totalSizeHigh = static_cast<int>(static_cast<uint32_t>(lFileSize >> 32));
    rsp.totalSizeLow = static_cast<int>(static_cast<uint32_t>(lFileSize));
    SendToServerMain(rsp);
}

void CFileTransSvrManager::SendFileSrcToServerCreate2Failed(int nRet, const char* pszSender)
{
    SendFailed<RspWorkFileSrcCreate2>(pszSender, "SendFileSrcToServerCreate2Failed", nRet);
}

void CFileTransSvrManager::SendFileSrcToServerDeleteOk()
{
    tovr_lib::Log(tovr_lib::LOG_LEVEL_DEBUG,
                  "CFileTransSvrManager::SendFileSrcToServerDeleteOk(work id: %u, append: %d)", m_nNowWorkId,
                  m_nNowAppend);
    RspWorkFileSrcDelete rsp;
    rsp.ret = 0;
    SendToServerMain(rsp);
}

void CFileTransSvrManager::SendFileSrcToServerDeleteFailed(int nRet)
{
    // Delete failures always name the manager as their sender.
    SendFailed<RspWorkFileSrcDelete>(MANAGER_NAME, "SendFileSrcToServerDeleteFailed", nRet);
}
