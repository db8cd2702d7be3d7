// Settings of the destination side of file transfer, read from the agent's
// configuration file by the manager at start and at every reload.
//
// Thread ownership: written by the manager's LoadCfg (start and the thread
// that runs a reload), read by the manager and every write thread without a
// lock; each value is an atomic word stored whole.
#ifndef QUV_FILE_TRANS_CLIENT_CONFIG_H
#define QUV_FILE_TRANS_CLIENT_CONFIG_H

#include <atomic>
#include <cstdint>

#include "ini_file.h"

extern std::atomic<int> g_nClientConnectSvrTimeoutSecond;
extern std::atomic<uint32_t> g_nMaxFileWriteThread;
extern std::atomic<uint32_t> g_nClientMaxConcurrent;
extern std::atomic<int> g_nClientThreadKeepTimeoutSecond;
extern std::atomic<int> g_nClientReGetTimeoutSecond;
extern std::atomic<int> g_nClientReGetFailedTimeoutSecond;
extern std::atomic<int> g_nClientRetryConnectSecond;
extern std::atomic<uint32_t> g_nGetSizePerReq;
extern std::atomic<uint32_t> g_nGetNumPerReq;
extern std::atomic<int> g_nClientFinishKeepSecondBeforeAutoDelete;
extern std::atomic<int> g_nClientNotBeginKeepSecondBeforeAutoDelete;
extern std::atomic<int> g_nMaxRecvSpeed;
extern std::atomic<bool> g_bEnableAutoAdjustSpeed;
extern std::atomic<bool> g_bEnablePreGet;
extern std::atomic<bool> g_bEnableMd5Check;
extern std::atomic<int> g_nPreGetPacketNum;
extern std::atomic<int> g_nFinishSendResultDisSecondBeforeAutoDelete;
// Bytes of blocks asked for and not yet written, across all works.
extern std::atomic<uint64_t> g_lClientWindowBudget;

// Reads the destination keys from a loaded file. The pool size is read only
// when bReadPoolSize is set, the pre-get count only at the first call of the
// process. Returns whether the file asks for a state dump (print_agent_info).
bool LoadFileTransClientSettings(const tovr_lib::CIniFile& ini, bool bReadPoolSize);

#endif
