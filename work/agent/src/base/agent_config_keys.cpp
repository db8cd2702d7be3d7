/*
 * Defines each configuration key of the agent in namespace agent_key. A key records its name, its
 * kind, how its text is read (signed, an unsigned width, or a switch given as number or text), its
 * allowed range, its default text, and what becomes of values outside the range. Local builders
 * fix the shapes shared by several keys (timings, thread pools, speed limits, MiB budgets), so a
 * key's rules follow from the builder that makes it. ALL gathers the address of every key so the
 * whole set can be walked.
 */
#include "agent_config_keys.h"

#include "agent_id.h"
#include "bind_address.h"
#include "file_trans_work_codes.h"

namespace agent_key {

using tovr_lib::ConfigFallback;
using tovr_lib::ConfigKey;
using tovr_lib::ConfigKind;
using tovr_lib::ConfigRead;
using tovr_lib::CountOrDefault;
using tovr_lib::NameKey;
using tovr_lib::NumberKey;
using tovr_lib::SecondsOrDefault;
using tovr_lib::SwitchKey;
using tovr_lib::TextKey;

namespace {

// A receive or send limit: 0 is none, a negative number gives 12.5 MiB/s.
const int64_t NEGATIVE_SPEED_GIVES = 13107200;

// Seconds handed on in milliseconds: a negative number is 0 ms and a number
// past 32 bits of milliseconds their most.
constexpr ConfigKey TimingKey(const char* pszName, const char* pszDefault)
{
    // The range starts at 0 and the fallback is None, so a configured 0 stays 0 rather than
    // becoming the default. For example, -5 becomes 0, and a value above MAX_TIMING_SECOND becomes
    // MAX_TIMING_SECOND.
    return NumberKey(pszName, ConfigKind::Seconds, ConfigRead::Int, 0, MAX_TIMING_SECOND, pszDefault,
                     ConfigFallback::None)
        .NegativeGives(0)
        .LowerAboveMax();
}

// A pool of threads: below 1 the default, above MAX_POOL_THREADS that bound.
constexpr ConfigKey PoolKey(const char* pszName, const char* pszDefault)
{
    // The text is read as a signed int, so a negative value falls below the minimum of 1 and
    // BelowMin gives the default. For the two pool keys below, 0 or -3 becomes 4.
    return NumberKey(pszName, ConfigKind::Count, ConfigRead::Int, 1, MAX_POOL_THREADS, pszDefault,
                     ConfigFallback::BelowMin)
        .LowerAboveMax();
}

constexpr ConfigKey SpeedKey(const char* pszName)
{
    // Every speed key has the default "0", meaning no limit. A negative value becomes 13107200
    // bytes, which is 12.5 × 1048576. Values from 1 to INT_MAX are kept.
    return NumberKey(pszName, ConfigKind::Size, ConfigRead::Int, 0, INT_MAX, "0", ConfigFallback::None)
        .NegativeGives(NEGATIVE_SPEED_GIVES);
}

// A size in MiB kept unsigned; 0 gives the default.
constexpr ConfigKey MebibytesOrDefault(const char* pszName, const char* pszDefault)
{
    // Read as UInt32, so a value cannot be negative. The minimum of 1 with the Zero fallback turns
    // 0 into the default, for example 256 for both window budgets.
    return NumberKey(pszName, ConfigKind::Size, ConfigRead::UInt32, 1, INT_MAX, pszDefault, ConfigFallback::Zero);
}

}  // namespace

// The default text is empty, so no address is assumed.
const ConfigKey SERVER_IP = TextKey("server_ip", ConfigKind::Address, "", true);
// The range starts at 1, so port 0 lies outside it, and no fallback replaces it.
const ConfigKey SERVER_PORT =
    NumberKey("server_port", ConfigKind::Port, ConfigRead::UInt16, 1, UINT16_MAX, "", ConfigFallback::None);
const ConfigKey SERVER_SLAVE_IP = TextKey("server_slave_ip", ConfigKind::Address, "", false);
// 0 is no port of a slave; told where a slave is configured.
const ConfigKey SERVER_SLAVE_PORT =
    NumberKey("server_slave_port", ConfigKind::Port, ConfigRead::UInt16, 0, UINT16_MAX, "", ConfigFallback::None);
// All three connect timings are built by TimingKey, so each is bounded to 0..MAX_TIMING_SECOND and
// a negative value is 0.
const ConfigKey CONNECT_FAILED_SECOND_SWITCH = TimingKey("connect_failed_second_switch", "600");
const ConfigKey CONNECT_TIMEOUT_SECOND = TimingKey("connect_timeout_second", "10");
const ConfigKey CONNECT_FAILED_SLEEP_SECOND = TimingKey("connect_failed_sleep_second", "10");
const ConfigKey PID_FILE = TextKey("pid_file", ConfigKind::Path, "", true);
const ConfigKey LOG_FILE = TextKey("log_file", ConfigKind::Path, "", false);
// Unsigned: -1 keeps 4294967295 files.
const ConfigKey LOG_FILE_MAX_NUM =
    NumberKey("log_file_max_num", ConfigKind::Count, ConfigRead::UInt32, 0, INT_MAX, "10", ConfigFallback::None);
const ConfigKey LOG_FILE_MAX_SIZE =
    NumberKey("log_file_max_size", ConfigKind::Size, ConfigRead::UInt32, 0, INT_MAX, "10", ConfigFallback::None);
// The bar-separated text lists the accepted level names, and the default INFO is one of them.
const ConfigKey LOG_LEVEL = NameKey("log_level", "ALL|LOWEST|OBJDBG|DEBUG|INFO|WARNING|ERROR|NONE", "INFO");
// CheckAgentId comes from agent_id.h and is attached to this key's value.
const ConfigKey AGENT_ID = TextKey("agent_id", ConfigKind::Interface, "", true).Checked(CheckAgentId);
// Switches read as numbers with an empty default, unlike the SwitchText keys further down, which
// default to "1".
const ConfigKey NEED_EXIT = SwitchKey("need_exit", ConfigRead::SwitchNumber, "");
const ConfigKey NEED_GET_NEW_WS = SwitchKey("need_get_new_ws", ConfigRead::SwitchNumber, "");
// The default "0" lies inside the range 0..INT_MAX, so it is kept as given.
const ConfigKey NET_RECV_PACKET_MAX_SIZE =
    NumberKey("net_recv_packet_max_size", ConfigKind::Size, ConfigRead::UInt32, 0, INT_MAX, "0", ConfigFallback::None);

// The three heartbeat keys use the tovr_lib builders SecondsOrDefault and CountOrDefault, as do
// the other OrDefault keys below.
const ConfigKey HEARTBEAT_SECOND = SecondsOrDefault("heartbeat_second", "50");
const ConfigKey SERVER_HEARTBEAT_RESPOND_SECOND = SecondsOrDefault("server_heartbeat_respond_second", "300");
const ConfigKey SERVER_HEARTBEAT_FAILED_TIMES_TO_EXIT = CountOrDefault("server_heartbeat_failed_times_to_exit", "5");
const ConfigKey ASN_BUFFER_AUTO_ADJUST_SECOND = SecondsOrDefault("asn_buffer_auto_adjust_second", "7200");
// Unsigned with a minimum of 1 and the Zero fallback, so a configured 0 gives 600.
const ConfigKey WORK_HISTORY_KEEP_SECOND = NumberKey("work_history_keep_second", ConfigKind::Seconds,
                                                     ConfigRead::UInt32, 1, INT_MAX, "600", ConfigFallback::Zero);
// The default is a relative path, so the file it names depends on the agent's working directory.
const ConfigKey RESTART_SHELL =
    TextKey("restart_shell", ConfigKind::Path, "../tools/op/restart.sh", false, ConfigFallback::Empty);
// 0 is refused: the agent ends.
const ConfigKey PUBLIC_KEY_VERSION =
    NumberKey("public_key_version", ConfigKind::Number, ConfigRead::UInt32, 1, INT_MAX, "", ConfigFallback::None);
// Any value is used.
const ConfigKey SESSION_KEY_UPDATE_SECOND = NumberKey("session_key_update_second", ConfigKind::Seconds, ConfigRead::Int,
                                                      1, INT_MAX, "3600", ConfigFallback::None);

// The task keys below are seconds or counts built by the tovr_lib OrDefault builders, apart from
// TASK_DEFAULT_RESULT_SIZE.
const ConfigKey TASK_MAX_CONCURRENT = CountOrDefault("task_max_concurrent", "50");
const ConfigKey TASK_DEFAULT_TIMEOUT_SECOND = SecondsOrDefault("task_default_timeout_second", "60");
const ConfigKey TASK_FINISH_KEEP_SECOND_BEFORE_AUTO_DELETE =
    SecondsOrDefault("task_finish_keep_second_before_auto_delete", "7200");
const ConfigKey TASK_NOT_BEGIN_KEEP_SECOND_BEFORE_AUTO_DELETE =
    SecondsOrDefault("task_not_begin_keep_second_before_auto_delete", "300");
const ConfigKey TASK_AUTO_DELETE_TEST_SECOND = SecondsOrDefault("task_auto_delete_test_second", "60");
const ConfigKey TASK_FINISH_SEND_RESULT_DIS_SECOND_BEFORE_AUTO_DELETE =
    SecondsOrDefault("task_finish_send_result_dis_second_before_auto_delete", "300");
// Unsigned with a minimum of 1 and the Zero fallback, so 0 gives 16384 bytes.
const ConfigKey TASK_DEFAULT_RESULT_SIZE = NumberKey("task_default_result_size", ConfigKind::Size, ConfigRead::UInt32,
                                                     1, INT_MAX, "16384", ConfigFallback::Zero);
const ConfigKey PRINT_AGENT_INFO = SwitchKey("print_agent_info", ConfigRead::SwitchNumber, "");

// A switch read as a number and off by default ("0").
const ConfigKey FILE_TRANS_ENABLE_SPEED = SwitchKey("file_trans_enable_speed", ConfigRead::SwitchNumber, "0");

// The default is a bar-separated list of two interface names. CheckBindEth from bind_address.h is
// attached to the value.
const ConfigKey FILE_TRANS_SVR_BIND_ETH =
    TextKey("file_trans_svr_bind_eth", ConfigKind::Interface, "eth1|eth0", true).Checked(CheckBindEth);
// Empty by default. CheckBindIp from bind_address.h is attached to the value.
const ConfigKey FILE_TRANS_SVR_BIND_IP =
    TextKey("file_trans_svr_bind_ip", ConfigKind::Interface, "", false).Checked(CheckBindIp);
// Unsigned 16-bit from 1 with the Zero fallback, so 0 gives 65010.
const ConfigKey FILE_TRANS_SVR_BEGIN_BIND_PORT =
    NumberKey("file_trans_svr_begin_bind_port", ConfigKind::Port, ConfigRead::UInt16, 1, UINT16_MAX, "65010",
              ConfigFallback::Zero);
// Built by PoolKey: below 1 it gives 4, and above MAX_POOL_THREADS it is lowered to that bound.
const ConfigKey FILE_TRANS_SVR_MAX_FILE_READ_THREAD = PoolKey("file_trans_svr_max_file_read_thread", "4");
// 0 is no bound; one past 32 bits is lowered to 4294967295.
const ConfigKey FILE_TRANS_SVR_CHECK_MD5_MAX_SIZE =
    NumberKey("file_trans_svr_check_md5_max_size", ConfigKind::Size, ConfigRead::UInt64, 0, UINT32_MAX, "0",
              ConfigFallback::None)
        .LowerAboveMax();
const ConfigKey FILE_TRANS_SVR_MAX_CONCURRENT = CountOrDefault("file_trans_svr_max_concurrent", "100");
const ConfigKey FILE_TRANS_SVR_THREAD_KEEP_TIMEOUT_SECOND =
    SecondsOrDefault("file_trans_svr_thread_keep_timeout_second", "600");
const ConfigKey FILE_TRANS_SVR_NOT_GET_KEEP_SECOND_BEFORE_AUTO_DELETE =
    SecondsOrDefault("file_trans_svr_not_get_keep_second_before_auto_delete", "600");
// Built by SpeedKey: 0 means no send limit, and a negative value gives 13107200 bytes.
const ConfigKey FILE_TRANS_SVR_MAX_SEND_SPEED = SpeedKey("file_trans_svr_max_send_speed");
// A switch read as text, on by default ("1").
const ConfigKey FILE_TRANS_SVR_ENABLE_MD5_CALC =
    SwitchKey("file_trans_svr_enable_md5_calc", ConfigRead::SwitchText, "1");
const ConfigKey FILE_TRANS_SVR_MAX_CONNECT = CountOrDefault("file_trans_svr_max_connect", "1024");
const ConfigKey FILE_TRANS_SVR_NO_REQ_CLOSE_SECOND = SecondsOrDefault("file_trans_svr_no_req_close_second", "30");
const ConfigKey FILE_TRANS_SVR_NO_READ_CLOSE_SECOND = SecondsOrDefault("file_trans_svr_no_read_close_second", "30");
// Built by MebibytesOrDefault, so 0 gives 256.
const ConfigKey FILE_TRANS_SVR_WINDOW_BUDGET_MB = MebibytesOrDefault("file_trans_svr_window_budget_mb", "256");

// Built by PoolKey like the read pool above: below 1 it gives 4.
const ConfigKey FILE_TRANS_CLIENT_MAX_FILE_WRITE_THREAD = PoolKey("file_trans_client_max_file_write_thread", "4");
const ConfigKey FILE_TRANS_CLIENT_MAX_CONCURRENT = CountOrDefault("file_trans_client_max_concurrent", "100");
const ConfigKey FILE_TRANS_CLIENT_THREAD_KEEP_TIMEOUT_SECOND =
    SecondsOrDefault("file_trans_client_thread_keep_timeout_second", "600");
// The reget, failed-reget and retry-connect timings are all built by SecondsOrDefault, with
// defaults of 30, 95 and 21.
const ConfigKey FILE_TRANS_CLIENT_REGET_TIMEOUT_SECOND =
    SecondsOrDefault("file_trans_client_reget_timeout_second", "30");
const ConfigKey FILE_TRANS_CLIENT_REGET_FAILED_TIMEOUT_SECOND =
    SecondsOrDefault("file_trans_client_reget_failed_timeout_second", "95");
const ConfigKey FILE_TRANS_CLIENT_RETRY_CONNECT_SECOND =
    SecondsOrDefault("file_trans_client_retry_connect_second", "21");
// A source refuses more than these (334): a larger value is lowered to them.
const ConfigKey FILE_TRANS_CLIENT_GET_SIZE_PER_REQ =
    NumberKey("file_trans_client_get_size_per_req", ConfigKind::Size, ConfigRead::UInt32, 1, file_work::MAX_GET_SIZE,
              "524288", ConfigFallback::Zero)
        .LowerAboveMax();
// Unsigned with the Zero fallback and LowerAboveMax: 0 gives 4, and a value past
// file_work::MAX_GET_NUM becomes MAX_GET_NUM.
const ConfigKey FILE_TRANS_CLIENT_GET_NUM_PER_REQ =
    NumberKey("file_trans_client_get_num_per_req", ConfigKind::Count, ConfigRead::UInt32, 1, file_work::MAX_GET_NUM,
              "4", ConfigFallback::Zero)
        .LowerAboveMax();
// The default of 86400 seconds is one day.
const ConfigKey FILE_TRANS_CLIENT_FINISH_KEEP_SECOND_BEFORE_AUTO_DELETE =
    SecondsOrDefault("file_trans_client_finish_keep_second_before_auto_delete", "86400");
const ConfigKey FILE_TRANS_CLIENT_NOT_BEGIN_KEEP_SECOND_BEFORE_AUTO_DELETE =
    SecondsOrDefault("file_trans_client_not_begin_keep_second_before_auto_delete", "600");
// Built by SpeedKey: 0 means no receive limit.
const ConfigKey FILE_TRANS_CLIENT_MAX_RECV_SPEED = SpeedKey("file_trans_client_max_recv_speed");
const ConfigKey FILE_TRANS_CLIENT_ENABLE_AUTO_ADJUST_SPEED =
    SwitchKey("file_trans_client_enable_auto_adjust_speed", ConfigRead::SwitchText, "1");
// Like the other SwitchText keys, pre-get and MD5 check are on by default ("1").
const ConfigKey FILE_TRANS_CLIENT_ENABLE_PRE_GET =
    SwitchKey("file_trans_client_enable_pre_get", ConfigRead::SwitchText, "1");
const ConfigKey FILE_TRANS_CLIENT_ENABLE_MD5_CHECK =
    SwitchKey("file_trans_client_enable_md5_check", ConfigRead::SwitchText, "1");
// Blocks still to come of a request, which holds at most MAX_GET_NUM.
const ConfigKey FILE_TRANS_CLIENT_PRE_GET_PACKET_NUM =
    NumberKey("file_trans_client_pre_get_packet_num", ConfigKind::Count, ConfigRead::Int, 1, file_work::MAX_GET_NUM,
              "3", ConfigFallback::BelowMin)
        .LowerAboveMax();
// Built by MebibytesOrDefault, so 0 gives 256.
const ConfigKey FILE_TRANS_CLIENT_WINDOW_BUDGET_MB = MebibytesOrDefault("file_trans_client_window_budget_mb", "256");

// The default directory text ends in a slash.
const ConfigKey CACHE_DIR = TextKey("cache_dir", ConfigKind::Path, "/data/quv_cache/", false);
// 0 gives the default; a negative number is used (every complete file expires).
const ConfigKey CACHE_EXPIRE_SECOND =
    NumberKey("cache_expire_second", ConfigKind::Seconds, ConfigRead::Int, 1, INT_MAX, "604800", ConfigFallback::Zero);
// Read as UInt64 with a minimum of 1 and the Zero fallback, so 0 gives the default of 4294967296
// bytes, which is 4 × 1024³.
const ConfigKey CACHE_MAX_SIZE = NumberKey("cache_max_size", ConfigKind::Size, ConfigRead::UInt64, 1, UINT64_MAX,
                                           "4294967296", ConfigFallback::Zero);

// Every key defined above appears here once, in the same order. A new key must also be added here,
// or anything that walks ALL will miss it.
const ConfigKey* const ALL[] = {
    &SERVER_IP,
    &SERVER_PORT,
    &SERVER_SLAVE_IP,
    &SERVER_SLAVE_PORT,
    &CONNECT_FAILED_SECOND_SWITCH,
    &CONNECT_TIMEOUT_SECOND,
    &CONNECT_FAILED_SLEEP_SECOND,
    &PID_FILE,
    &LOG_FILE,
    &LOG_FILE_MAX_NUM,
    &LOG_FILE_MAX_SIZE,
    &LOG_LEVEL,
    &AGENT_ID,
    &NEED_EXIT,
    &NEED_GET_NEW_WS,
    &NET_RECV_PACKET_MAX_SIZE,
    &HEARTBEAT_SECOND,
    &SERVER_HEARTBEAT_RESPOND_SECOND,
    &SERVER_HEARTBEAT_FAILED_TIMES_TO_EXIT,
    &ASN_BUFFER_AUTO_ADJUST_SECOND,
    &WORK_HISTORY_KEEP_SECOND,
    &RESTART_SHELL,
    &PUBLIC_KEY_VERSION,
    &SESSION_KEY_UPDATE_SECOND,
    &TASK_MAX_CONCURRENT,
    &TASK_DEFAULT_TIMEOUT_SECOND,
    &TASK_FINISH_KEEP_SECOND_BEFORE_AUTO_DELETE,
    &TASK_NOT_BEGIN_KEEP_SECOND_BEFORE_AUTO_DELETE,
    &TASK_AUTO_DELETE_TEST_SECOND,
    &TASK_FINISH_SEND_RESULT_DIS_SECOND_BEFORE_AUTO_DELETE,
    &TASK_DEFAULT_RESULT_SIZE,
    &PRINT_AGENT_INFO,
    &FILE_TRANS_ENABLE_SPEED,
    &FILE_TRANS_SVR_BIND_ETH,
    &FILE_TRANS_SVR_BIND_IP,
    &FILE_TRANS_SVR_BEGIN_BIND_PORT,
    &FILE_TRANS_SVR_MAX_FILE_READ_THREAD,
    &FILE_TRANS_SVR_CHECK_MD5_MAX_SIZE,
    &FILE_TRANS_SVR_MAX_CONCURRENT,
    &FILE_TRANS_SVR_THREAD_KEEP_TIMEOUT_SECOND,
    &FILE_TRANS_SVR_NOT_GET_KEEP_SECOND_BEFORE_AUTO_DELETE,
    &FILE_TRANS_SVR_MAX_SEND_SPEED,
    &FILE_TRANS_SVR_ENABLE_MD5_CALC,
    &FILE_TRANS_SVR_MAX_CONNECT,
    &FILE_TRANS_SVR_NO_REQ_CLOSE_SECOND,
    &FILE_TRANS_SVR_NO_READ_CLOSE_SECOND,
    &FILE_TRANS_SVR_WINDOW_BUDGET_MB,
    &FILE_TRANS_CLIENT_MAX_FILE_WRITE_THREAD,
    &FILE_TRANS_CLIENT_MAX_CONCURRENT,
    &FILE_TRANS_CLIENT_THREAD_KEEP_TIMEOUT_SECOND,
    &FILE_TRANS_CLIENT_REGET_TIMEOUT_SECOND,
    &FILE_TRANS_CLIENT_REGET_FAILED_TIMEOUT_SECOND,
    &FILE_TRANS_CLIENT_RETRY_CONNECT_SECOND,
    &FILE_TRANS_CLIENT_GET_SIZE_PER_REQ,
    &FILE_TRANS_CLIENT_GET_NUM_PER_REQ,
    &FILE_TRANS_CLIENT_FINISH_KEEP_SECOND_BEFORE_AUTO_DELETE,
    &FILE_TRANS_CLIENT_NOT_BEGIN_KEEP_SECOND_BEFORE_AUTO_DELETE,
    &FILE_TRANS_CLIENT_MAX_RECV_SPEED,
    &FILE_TRANS_CLIENT_ENABLE_AUTO_ADJUST_SPEED,
    &FILE_TRANS_CLIENT_ENABLE_PRE_GET,
    &FILE_TRANS_CLIENT_ENABLE_MD5_CHECK,
    &FILE_TRANS_CLIENT_PRE_GET_PACKET_NUM,
    &FILE_TRANS_CLIENT_WINDOW_BUDGET_MB,
    &CACHE_DIR,
    &CACHE_EXPIRE_SECOND,
    &CACHE_MAX_SIZE,
};
// Derived from the array's size, so the count follows the list without being kept by hand.
const size_t ALL_COUNT = sizeof(ALL) / sizeof(ALL[0]);

}  // namespace agent_key
