// Settings of the destination side: defaults and the rules of each key.
#include "file_trans_client_config.h"

#include <string>

#include "file_trans_work_codes.h"
#include "log.h"

std::atomic<int> g_nClientConnectSvrTimeoutSecond(5);
std::atomic<uint32_t> g_nMaxFileWriteThread(4);
std::atomic<uint32_t> g_nClientMaxConcurrent(100);
std::atomic<int> g_nClientThreadKeepTimeoutSecond(600);
std::atomic<int> g_nClientReGetTimeoutSecond(30);
std::atomic<int> g_nClientReGetFailedTimeoutSecond(95);
std::atomic<int> g_nClientRetryConnectSecond(21);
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
std::atomic<bool> s_bPreGetNumRead(false);

int ReadInt(const tovr_lib::CIniFile& ini, const char* pszKey, const char* pszDefault = "")
{
    return ini.GetInt(pszKey, pszDefault);
}

// A value below 1 gives the default.
int ReadPositive(const tovr_lib::CIniFile& ini, const char* pszKey, int nDefault)
{
    return ini.GetIntAtLeast(pszKey, 1, nDefault);
}

// A value of 0 gives the default.
uint32_t ReadNonZero(const tovr_lib::CIniFile& ini, const char* pszKey, uint32_t nDefault)
{
    return ini.GetUInt32(pszKey, nDefault);
}

// A value of 0 gives the default; one above what a source serves (334) is
// lowered to that bound.
uint32_t ReadNonZeroAtMost(const tovr_lib::CIniFile& ini, const char* pszKey, uint32_t nDefault, uint32_t nMax)
{
    uint32_t n = ReadNonZero(ini, pszKey, nDefault);
    if (n <= nMax) {
        return n;
    }
    tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                  "CFileTransClientManager::LoadCfg(%s is above what a file svr serves, we use %u, value: %u)", pszKey,
                  nMax, n);
    return nMax;
}

// True unless the value is exactly "0".
bool ReadSwitch(const tovr_lib::CIniFile& ini, const char* pszKey)
{
    return ini.GetSwitch(pszKey, true);
}
}  // namespace

bool LoadFileTransClientSettings(const tovr_lib::CIniFile& ini, bool bReadPoolSize)
{
    g_nClientConnectSvrTimeoutSecond = ReadInt(ini, "connect_timeout_second", "10");
    if (bReadPoolSize) {
        g_nMaxFileWriteThread = static_cast<uint32_t>(ReadPositive(ini, "file_trans_client_max_file_write_thread", 4));
    }
    g_nClientMaxConcurrent = ReadNonZero(ini, "file_trans_client_max_concurrent", 100);
    g_nClientThreadKeepTimeoutSecond = ReadPositive(ini, "file_trans_client_thread_keep_timeout_second", 600);
    g_nClientReGetTimeoutSecond = ReadPositive(ini, "file_trans_client_reget_timeout_second", 30);
    g_nClientReGetFailedTimeoutSecond = ReadPositive(ini, "file_trans_client_reget_failed_timeout_second", 95);
    g_nClientRetryConnectSecond = ReadPositive(ini, "file_trans_client_retry_connect_second", 21);
    g_nGetSizePerReq = ReadNonZeroAtMost(ini, "file_trans_client_get_size_per_req", 524288, file_work::MAX_GET_SIZE);
    g_nGetNumPerReq = ReadNonZeroAtMost(ini, "file_trans_client_get_num_per_req", 4, file_work::MAX_GET_NUM);
    g_nClientFinishKeepSecondBeforeAutoDelete =
        ReadPositive(ini, "file_trans_client_finish_keep_second_before_auto_delete", 86400);
    g_nClientNotBeginKeepSecondBeforeAutoDelete =
        ReadPositive(ini, "file_trans_client_not_begin_keep_second_before_auto_delete", 600);
    // Read also while switched off, so that the key counts as known.
    const int nSpeed = ini.GetIntNonNegative("file_trans_client_max_recv_speed", 13107200);
    g_nMaxRecvSpeed = ReadInt(ini, "file_trans_enable_speed", "0") != 0 ? nSpeed : 0;
    g_bEnableAutoAdjustSpeed = ReadSwitch(ini, "file_trans_client_enable_auto_adjust_speed");
    g_bEnablePreGet = ReadSwitch(ini, "file_trans_client_enable_pre_get");
    g_bEnableMd5Check = ReadSwitch(ini, "file_trans_client_enable_md5_check");
    if (!s_bPreGetNumRead.exchange(true)) {
        g_nPreGetPacketNum = ReadPositive(ini, "file_trans_client_pre_get_packet_num", 3);
    }
    bool bPrint = ReadInt(ini, "print_agent_info") != 0;
    g_nFinishSendResultDisSecondBeforeAutoDelete =
        ReadPositive(ini, "task_finish_send_result_dis_second_before_auto_delete", 300);
    g_lClientWindowBudget = 1048576ULL * ReadNonZero(ini, "file_trans_client_window_budget_mb", 256);
    return bPrint;
}
