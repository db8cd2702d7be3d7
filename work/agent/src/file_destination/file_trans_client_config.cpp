// Settings of the destination side: defaults and the rules of each key.
#include "file_trans_client_config.h"

#include "agent_config_keys.h"
#include "config_key.h"

// These defaults hold until the first load. Each later load overwrites every value, except the
// pool size and pre-get count when those are skipped.
std::atomic<int> g_nClientConnectSvrTimeoutSecond(5);
std::atomic<uint32_t> g_nMaxFileWriteThread(4);
std::atomic<uint32_t> g_nClientMaxConcurrent(100);
std::atomic<int> g_nClientThreadKeepTimeoutSecond(600);
std::atomic<int> g_nClientReGetTimeoutSecond(30);
std::atomic<int> g_nClientReGetFailedTimeoutSecond(95);
std::atomic<int> g_nClientRetryConnectSecond(21);
// 524288 bytes is 512 KiB per request.
std::atomic<uint32_t> g_nGetSizePerReq(524288);
std::atomic<uint32_t> g_nGetNumPerReq(4);
std::atomic<int> g_nClientFinishKeepSecondBeforeAutoDelete(86400);
std::atomic<int> g_nClientNotBeginKeepSecondBeforeAutoDelete(600);
std::atomic<int> g_nMaxRecvSpeed(13107200);
std::atomic<bool> g_bEnableAutoAdjustSpeed(true);
std::atomic<bool> g_bEnablePreGet(true);
std::atomic<bool> g_bEnableMd5Check(true);
std::atomic<int> g_nPreGetPacketNum(3);
std::atomic<int> g_nFinishSendResultDisSecondBeforeAutoDelete(300);
std::atomic<uint64_t> g_lClientWindowBudget(256ULL * 1048576);

namespace {
// Set by the first load of the process. The pre-get count is read from the file only while this is
// still false.
std::atomic<bool> s_bPreGetNumRead(false);
const uint64_t MIB = 1048576;
}  // namespace

// Each global is stored separately, so during a reload a reader may see some new values and some
// old ones at once.
bool LoadFileTransClientSettings(const tovr_lib::CIniFile& ini, bool bReadPoolSize)
{
    using tovr_lib::ReadIntKey;
    using tovr_lib::ReadSwitchKey;
    using tovr_lib::ReadUInt32Key;
    g_nClientConnectSvrTimeoutSecond = ReadIntKey(ini, agent_key::CONNECT_TIMEOUT_SECOND);
    // Without bReadPoolSize the thread count keeps its previous value, which is 4 before any load.
    if (bReadPoolSize) {
        g_nMaxFileWriteThread =
            static_cast<uint32_t>(ReadIntKey(ini, agent_key::FILE_TRANS_CLIENT_MAX_FILE_WRITE_THREAD));
    }
    g_nClientMaxConcurrent = ReadUInt32Key(ini, agent_key::FILE_TRANS_CLIENT_MAX_CONCURRENT);
    g_nClientThreadKeepTimeoutSecond = ReadIntKey(ini, agent_key::FILE_TRANS_CLIENT_THREAD_KEEP_TIMEOUT_SECOND);
    g_nClientReGetTimeoutSecond = ReadIntKey(ini, agent_key::FILE_TRANS_CLIENT_REGET_TIMEOUT_SECOND);
    g_nClientReGetFailedTimeoutSecond = ReadIntKey(ini, agent_key::FILE_TRANS_CLIENT_REGET_FAILED_TIMEOUT_SECOND);
    g_nClientRetryConnectSecond = ReadIntKey(ini, agent_key::FILE_TRANS_CLIENT_RETRY_CONNECT_SECOND);
    g_nGetSizePerReq = ReadUInt32Key(ini, agent_key::FILE_TRANS_CLIENT_GET_SIZE_PER_REQ);
    g_nGetNumPerReq = ReadUInt32Key(ini, agent_key::FILE_TRANS_CLIENT_GET_NUM_PER_REQ);
    g_nClientFinishKeepSecondBeforeAutoDelete =
        ReadIntKey(ini, agent_key::FILE_TRANS_CLIENT_FINISH_KEEP_SECOND_BEFORE_AUTO_DELETE);
    g_nClientNotBeginKeepSecondBeforeAutoDelete =
        ReadIntKey(ini, agent_key::FILE_TRANS_CLIENT_NOT_BEGIN_KEEP_SECOND_BEFORE_AUTO_DELETE);
    // Read also while switched off, so that the key counts as known.
    const int nSpeed = ReadIntKey(ini, agent_key::FILE_TRANS_CLIENT_MAX_RECV_SPEED);
    // With the switch off, 0 is stored whatever the key says: a key of 1048576 still gives 0.
    g_nMaxRecvSpeed = ReadSwitchKey(ini, agent_key::FILE_TRANS_ENABLE_SPEED) ? nSpeed : 0;
    g_bEnableAutoAdjustSpeed = ReadSwitchKey(ini, agent_key::FILE_TRANS_CLIENT_ENABLE_AUTO_ADJUST_SPEED);
    g_bEnablePreGet = ReadSwitchKey(ini, agent_key::FILE_TRANS_CLIENT_ENABLE_PRE_GET);
    g_bEnableMd5Check = ReadSwitchKey(ini, agent_key::FILE_TRANS_CLIENT_ENABLE_MD5_CHECK);
    // exchange returns the old flag and sets it in one step, so only one call, even among
    // concurrent ones, sees false and reads the key.
    if (!s_bPreGetNumRead.exchange(true)) {
        g_nPreGetPacketNum = ReadIntKey(ini, agent_key::FILE_TRANS_CLIENT_PRE_GET_PACKET_NUM);
    }
    // The print switch is not kept in a global. It reaches the caller only through the return
    // value.
    const bool bPrint = ReadSwitchKey(ini, agent_key::PRINT_AGENT_INFO);
    g_nFinishSendResultDisSecondBeforeAutoDelete =
        ReadIntKey(ini, agent_key::TASK_FINISH_SEND_RESULT_DIS_SECOND_BEFORE_AUTO_DELETE);
    // MIB is 64-bit, so the product cannot overflow 32 bits: a key of 8192 gives 8589934592 bytes.
    g_lClientWindowBudget = MIB * ReadUInt32Key(ini, agent_key::FILE_TRANS_CLIENT_WINDOW_BUDGET_MB);
    return bPrint;
}
