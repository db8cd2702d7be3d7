// Every key of the agent's configuration file, each declared once with its
// kind, its range, its default and its fall-back rule (config_key.h). Every
// part of the agent reads its keys through these declarations, at start and
// at every reload, so that a key cannot be read without its rule and every
// value outside its kind is told alike.
//
// Constant data: shared by every thread.
#ifndef QUV_AGENT_CONFIG_KEYS_H
#define QUV_AGENT_CONFIG_KEYS_H

#include <cstddef>
#include <cstdint>

#include "config_key.h"

namespace agent_key {

// More threads of a pool than any host's disks and cores keep busy: past it
// a pool only adds stacks (1 MiB each) and switching.
const int64_t MAX_POOL_THREADS = 256;
// Connection timings are handed on in milliseconds in 32 bits.
const int64_t MAX_TIMING_SECOND = UINT32_MAX / 1000;

// Start-up and reload (main thread).
extern const tovr_lib::ConfigKey SERVER_IP;
extern const tovr_lib::ConfigKey SERVER_PORT;
extern const tovr_lib::ConfigKey SERVER_SLAVE_IP;
extern const tovr_lib::ConfigKey SERVER_SLAVE_PORT;
extern const tovr_lib::ConfigKey CONNECT_FAILED_SECOND_SWITCH;
extern const tovr_lib::ConfigKey CONNECT_TIMEOUT_SECOND;
extern const tovr_lib::ConfigKey CONNECT_FAILED_SLEEP_SECOND;
extern const tovr_lib::ConfigKey PID_FILE;
extern const tovr_lib::ConfigKey LOG_FILE;
extern const tovr_lib::ConfigKey LOG_FILE_MAX_NUM;
extern const tovr_lib::ConfigKey LOG_FILE_MAX_SIZE;
extern const tovr_lib::ConfigKey LOG_LEVEL;
extern const tovr_lib::ConfigKey AGENT_ID;
extern const tovr_lib::ConfigKey NEED_EXIT;
extern const tovr_lib::ConfigKey NEED_GET_NEW_WS;
extern const tovr_lib::ConfigKey NET_RECV_PACKET_MAX_SIZE;

// The agent core.
extern const tovr_lib::ConfigKey HEARTBEAT_SECOND;
extern const tovr_lib::ConfigKey SERVER_HEARTBEAT_RESPOND_SECOND;
extern const tovr_lib::ConfigKey SERVER_HEARTBEAT_FAILED_TIMES_TO_EXIT;
extern const tovr_lib::ConfigKey ASN_BUFFER_AUTO_ADJUST_SECOND;
extern const tovr_lib::ConfigKey WORK_HISTORY_KEEP_SECOND;
extern const tovr_lib::ConfigKey RESTART_SHELL;
extern const tovr_lib::ConfigKey PUBLIC_KEY_VERSION;
extern const tovr_lib::ConfigKey SESSION_KEY_UPDATE_SECOND;

// Command works.
extern const tovr_lib::ConfigKey TASK_MAX_CONCURRENT;
extern const tovr_lib::ConfigKey TASK_DEFAULT_TIMEOUT_SECOND;
extern const tovr_lib::ConfigKey TASK_FINISH_KEEP_SECOND_BEFORE_AUTO_DELETE;
extern const tovr_lib::ConfigKey TASK_NOT_BEGIN_KEEP_SECOND_BEFORE_AUTO_DELETE;
extern const tovr_lib::ConfigKey TASK_AUTO_DELETE_TEST_SECOND;
extern const tovr_lib::ConfigKey TASK_FINISH_SEND_RESULT_DIS_SECOND_BEFORE_AUTO_DELETE;
extern const tovr_lib::ConfigKey TASK_DEFAULT_RESULT_SIZE;
extern const tovr_lib::ConfigKey PRINT_AGENT_INFO;

// File transfer, both sides.
extern const tovr_lib::ConfigKey FILE_TRANS_ENABLE_SPEED;

// File transfer, source side.
extern const tovr_lib::ConfigKey FILE_TRANS_SVR_BIND_ETH;
extern const tovr_lib::ConfigKey FILE_TRANS_SVR_BIND_IP;
extern const tovr_lib::ConfigKey FILE_TRANS_SVR_BEGIN_BIND_PORT;
extern const tovr_lib::ConfigKey FILE_TRANS_SVR_MAX_FILE_READ_THREAD;
extern const tovr_lib::ConfigKey FILE_TRANS_SVR_CHECK_MD5_MAX_SIZE;
extern const tovr_lib::ConfigKey FILE_TRANS_SVR_MAX_CONCURRENT;
extern const tovr_lib::ConfigKey FILE_TRANS_SVR_THREAD_KEEP_TIMEOUT_SECOND;
extern const tovr_lib::ConfigKey FILE_TRANS_SVR_NOT_GET_KEEP_SECOND_BEFORE_AUTO_DELETE;
extern const tovr_lib::ConfigKey FILE_TRANS_SVR_MAX_SEND_SPEED;
extern const tovr_lib::ConfigKey FILE_TRANS_SVR_ENABLE_MD5_CALC;
extern const tovr_lib::ConfigKey FILE_TRANS_SVR_MAX_CONNECT;
extern const tovr_lib::ConfigKey FILE_TRANS_SVR_NO_REQ_CLOSE_SECOND;
extern const tovr_lib::ConfigKey FILE_TRANS_SVR_NO_READ_CLOSE_SECOND;
extern const tovr_lib::ConfigKey FILE_TRANS_SVR_WINDOW_BUDGET_MB;

// File transfer, destination side.
extern const tovr_lib::ConfigKey FILE_TRANS_CLIENT_MAX_FILE_WRITE_THREAD;
extern const tovr_lib::ConfigKey FILE_TRANS_CLIENT_MAX_CONCURRENT;
extern const tovr_lib::ConfigKey FILE_TRANS_CLIENT_THREAD_KEEP_TIMEOUT_SECOND;
extern const tovr_lib::ConfigKey FILE_TRANS_CLIENT_REGET_TIMEOUT_SECOND;
extern const tovr_lib::ConfigKey FILE_TRANS_CLIENT_REGET_FAILED_TIMEOUT_SECOND;
extern const tovr_lib::ConfigKey FILE_TRANS_CLIENT_RETRY_CONNECT_SECOND;
extern const tovr_lib::ConfigKey FILE_TRANS_CLIENT_GET_SIZE_PER_REQ;
extern const tovr_lib::ConfigKey FILE_TRANS_CLIENT_GET_NUM_PER_REQ;
extern const tovr_lib::ConfigKey FILE_TRANS_CLIENT_FINISH_KEEP_SECOND_BEFORE_AUTO_DELETE;
extern const tovr_lib::ConfigKey FILE_TRANS_CLIENT_NOT_BEGIN_KEEP_SECOND_BEFORE_AUTO_DELETE;
extern const tovr_lib::ConfigKey FILE_TRANS_CLIENT_MAX_RECV_SPEED;
extern const tovr_lib::ConfigKey FILE_TRANS_CLIENT_ENABLE_AUTO_ADJUST_SPEED;
extern const tovr_lib::ConfigKey FILE_TRANS_CLIENT_ENABLE_PRE_GET;
extern const tovr_lib::ConfigKey FILE_TRANS_CLIENT_ENABLE_MD5_CHECK;
extern const tovr_lib::ConfigKey FILE_TRANS_CLIENT_PRE_GET_PACKET_NUM;
extern const tovr_lib::ConfigKey FILE_TRANS_CLIENT_WINDOW_BUDGET_MB;

// The transit cache.
extern const tovr_lib::ConfigKey CACHE_DIR;
extern const tovr_lib::ConfigKey CACHE_EXPIRE_SECOND;
extern const tovr_lib::ConfigKey CACHE_MAX_SIZE;

// Every key above, in the order of etc/config.example.
extern const tovr_lib::ConfigKey* const ALL[];
extern const size_t ALL_COUNT;

}  // namespace agent_key

#endif
