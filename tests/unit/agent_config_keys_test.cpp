// Every key of the agent's configuration against the values an operator
// writes by mistake: each is told with the file and the line, the text given
// and the value used, and the value used is the one of the key's rule. A
// value the agent cannot run with (an empty pid_file, an agent_id that gives
// no id, public_key_version 0) is told at ERROR by its reader instead, which
// then ends the agent; here it is the reading that is judged.
#include "agent_config_keys.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "ini_check.h"
#include "temp_dir.h"

namespace {

// The value used for one written value, and whether it is told.
struct Cell {
    // The text EvaluateKey must put in reading.strUsed for one written value. It is compared as
    // text.
    const char* pszUsed;
    // Whether TellReading must print a CIniFile::CheckValue line for this value. A Q cell expects
    // no such line at all.
    bool bTold;
};
// A cell whose value is told. For example, "12abc" read as 12 must be reported with the used value
// "12".
Cell T(const char* pszUsed)
{
    return {pszUsed, true};
}
// A cell whose value is used without a report. For example, an empty heartbeat_second quietly
// takes 50.
Cell Q(const char* pszUsed)
{
    return {pszUsed, false};
}

// The written values every key is tried with, in this order: a negative number, trailing letters,
// nothing, a hex prefix, 2^32, and a number far past 64 bits. In the rows, -5 on a 32-bit unsigned
// key shows up as 4294967291 (2^32 − 5), and on a port as 65531 (65536 − 5).
const char* const kForms[] = {"-5", "12abc", "", "0x10", "4294967296", "99999999999999999999999"};
// Six forms. Each row must have exactly this many cells (checked below).
const size_t kFormCount = sizeof(kForms) / sizeof(kForms[0]);

// The expectations for one key: its name and one cell per form.
struct Row {
    const char* pszKey;
    std::vector<Cell> cells;  // one per form, in the order of kForms
};

// TempDirTest supplies PathOf, so each test writes its config file in its own directory.
class AgentConfigKeysTest : public quv_test::TempDirTest {};

// Each key is tried with each form in a file of its own. Both the value EvaluateKey picks and the
// log line TellReading prints are checked against the table.
TEST_F(AgentConfigKeysTest, EveryKeyTellsEveryBadFormWithTheValueItUses)
{
    // Texts that are no interface: the agent_id and bind rows do not depend
    // on the host's interfaces.
    const std::vector<Row> rows = {
        {"server_ip", {T("-5"), T("12abc"), T(""), T("0x10"), T("4294967296"), T("99999999999999999999999")}},
        {"server_port", {T("65531"), T("12"), T("0"), T("0"), T("65535"), T("65535")}},
        {"server_slave_ip", {T("-5"), T("12abc"), Q(""), T("0x10"), T("4294967296"), T("99999999999999999999999")}},
        {"server_slave_port", {T("65531"), T("12"), Q("0"), T("0"), T("65535"), T("65535")}},
        {"connect_failed_second_switch", {T("0"), T("12"), T("0"), T("0"), T("4294967"), T("4294967")}},
        {"connect_timeout_second", {T("0"), T("12"), T("0"), T("0"), T("4294967"), T("4294967")}},
        {"connect_failed_sleep_second", {T("0"), T("12"), T("0"), T("0"), T("4294967"), T("4294967")}},
        {"pid_file", {Q("-5"), Q("12abc"), T(""), Q("0x10"), Q("4294967296"), Q("99999999999999999999999")}},
        {"log_file", {Q("-5"), Q("12abc"), Q(""), Q("0x10"), Q("4294967296"), Q("99999999999999999999999")}},
        {"log_file_max_num", {T("4294967291"), T("12"), T("0"), T("0"), T("2147483647"), T("2147483647")}},
        {"log_file_max_size", {T("4294967291"), T("12"), T("0"), T("0"), T("2147483647"), T("2147483647")}},
        {"log_level", {T("INFO"), T("INFO"), T("INFO"), T("INFO"), T("INFO"), T("INFO")}},
        {"agent_id", {T("4294967291"), T("12"), T(""), T("0"), T("2147483647"), T("2147483647")}},
        {"need_exit", {T("1"), T("1"), Q("0"), T("0"), T("1"), T("1")}},
        {"need_get_new_ws", {T("1"), T("1"), Q("0"), T("0"), T("1"), T("1")}},
        {"net_recv_packet_max_size", {T("4294967291"), T("12"), Q("0"), T("0"), T("2147483647"), T("2147483647")}},
        {"heartbeat_second", {T("50"), T("12"), Q("50"), T("50"), T("2147483647"), T("2147483647")}},
        {"server_heartbeat_respond_second", {T("300"), T("12"), Q("300"), T("300"), T("2147483647"), T("2147483647")}},
        {"server_heartbeat_failed_times_to_exit",
         {T("4294967291"), T("12"), Q("5"), T("5"), T("2147483647"), T("2147483647")}},
        {"asn_buffer_auto_adjust_second", {T("7200"), T("12"), Q("7200"), T("7200"), T("2147483647"), T("2147483647")}},
        {"work_history_keep_second", {T("4294967291"), T("12"), Q("600"), T("600"), T("2147483647"), T("2147483647")}},
        {"restart_shell",
         {Q("-5"), Q("12abc"), Q("../tools/op/restart.sh"), Q("0x10"), Q("4294967296"), Q("99999999999999999999999")}},
        {"public_key_version", {T("4294967291"), T("12"), T("0"), T("0"), T("2147483647"), T("2147483647")}},
        {"session_key_update_second", {T("-5"), T("12"), T("0"), T("0"), T("2147483647"), T("2147483647")}},
        {"task_max_concurrent", {T("4294967291"), T("12"), Q("50"), T("50"), T("2147483647"), T("2147483647")}},
        {"task_default_timeout_second", {T("60"), T("12"), Q("60"), T("60"), T("2147483647"), T("2147483647")}},
        {"task_finish_keep_second_before_auto_delete",
         {T("7200"), T("12"), Q("7200"), T("7200"), T("2147483647"), T("2147483647")}},
        {"task_not_begin_keep_second_before_auto_delete",
         {T("300"), T("12"), Q("300"), T("300"), T("2147483647"), T("2147483647")}},
        {"task_auto_delete_test_second", {T("60"), T("12"), Q("60"), T("60"), T("2147483647"), T("2147483647")}},
        {"task_finish_send_result_dis_second_before_auto_delete",
         {T("300"), T("12"), Q("300"), T("300"), T("2147483647"), T("2147483647")}},
        {"task_default_result_size",
         {T("4294967291"), T("12"), Q("16384"), T("16384"), T("2147483647"), T("2147483647")}},
        {"print_agent_info", {T("1"), T("1"), Q("0"), T("0"), T("1"), T("1")}},
        {"file_trans_enable_speed", {T("1"), T("1"), Q("0"), T("0"), T("1"), T("1")}},
        {"file_trans_svr_bind_eth", {T("none"), T("none"), T(""), T("none"), T("none"), T("none")}},
        {"file_trans_svr_bind_ip",
         {T("-5"), T("12abc"), Q(""), T("0x10"), T("4294967296"), T("99999999999999999999999")}},
        {"file_trans_svr_begin_bind_port", {T("65531"), T("12"), Q("65010"), T("65010"), T("65535"), T("65535")}},
        {"file_trans_svr_max_file_read_thread", {T("4"), T("12"), Q("4"), T("4"), T("256"), T("256")}},
        {"file_trans_svr_check_md5_max_size",
         {T("4294967295"), T("12"), Q("0"), T("0"), T("4294967295"), T("4294967295")}},
        {"file_trans_svr_max_concurrent",
         {T("4294967291"), T("12"), Q("100"), T("100"), T("2147483647"), T("2147483647")}},
        {"file_trans_svr_thread_keep_timeout_second",
         {T("600"), T("12"), Q("600"), T("600"), T("2147483647"), T("2147483647")}},
        {"file_trans_svr_not_get_keep_second_before_auto_delete",
         {T("600"), T("12"), Q("600"), T("600"), T("2147483647"), T("2147483647")}},
        {"file_trans_svr_max_send_speed", {T("13107200"), T("12"), Q("0"), T("0"), T("2147483647"), T("2147483647")}},
        {"file_trans_svr_enable_md5_calc", {T("1"), T("1"), Q("1"), T("1"), T("1"), T("1")}},
        {"file_trans_svr_max_connect",
         {T("4294967291"), T("12"), Q("1024"), T("1024"), T("2147483647"), T("2147483647")}},
        {"file_trans_svr_no_req_close_second", {T("30"), T("12"), Q("30"), T("30"), T("2147483647"), T("2147483647")}},
        {"file_trans_svr_no_read_close_second", {T("30"), T("12"), Q("30"), T("30"), T("2147483647"), T("2147483647")}},
        {"file_trans_svr_window_budget_mb",
         {T("4294967291"), T("12"), Q("256"), T("256"), T("2147483647"), T("2147483647")}},
        {"file_trans_client_max_file_write_thread", {T("4"), T("12"), Q("4"), T("4"), T("256"), T("256")}},
        {"file_trans_client_max_concurrent",
         {T("4294967291"), T("12"), Q("100"), T("100"), T("2147483647"), T("2147483647")}},
        {"file_trans_client_thread_keep_timeout_second",
         {T("600"), T("12"), Q("600"), T("600"), T("2147483647"), T("2147483647")}},
        {"file_trans_client_reget_timeout_second",
         {T("30"), T("12"), Q("30"), T("30"), T("2147483647"), T("2147483647")}},
        {"file_trans_client_reget_failed_timeout_second",
         {T("95"), T("12"), Q("95"), T("95"), T("2147483647"), T("2147483647")}},
        {"file_trans_client_retry_connect_second",
         {T("21"), T("12"), Q("21"), T("21"), T("2147483647"), T("2147483647")}},
        {"file_trans_client_get_size_per_req",
         {T("16777216"), T("12"), Q("524288"), T("524288"), T("16777216"), T("16777216")}},
        {"file_trans_client_get_num_per_req", {T("64"), T("12"), Q("4"), T("4"), T("64"), T("64")}},
        {"file_trans_client_finish_keep_second_before_auto_delete",
         {T("86400"), T("12"), Q("86400"), T("86400"), T("2147483647"), T("2147483647")}},
        {"file_trans_client_not_begin_keep_second_before_auto_delete",
         {T("600"), T("12"), Q("600"), T("600"), T("2147483647"), T("2147483647")}},
        {"file_trans_client_max_recv_speed",
         {T("13107200"), T("12"), Q("0"), T("0"), T("2147483647"), T("2147483647")}},
        {"file_trans_client_enable_auto_adjust_speed", {T("1"), T("1"), Q("1"), T("1"), T("1"), T("1")}},
        {"file_trans_client_enable_pre_get", {T("1"), T("1"), Q("1"), T("1"), T("1"), T("1")}},
        {"file_trans_client_enable_md5_check", {T("1"), T("1"), Q("1"), T("1"), T("1"), T("1")}},
        {"file_trans_client_pre_get_packet_num", {T("3"), T("12"), Q("3"), T("3"), T("64"), T("64")}},
        {"file_trans_client_window_budget_mb",
         {T("4294967291"), T("12"), Q("256"), T("256"), T("2147483647"), T("2147483647")}},
        {"cache_dir", {Q("-5"), Q("12abc"), Q(""), Q("0x10"), Q("4294967296"), Q("99999999999999999999999")}},
        {"cache_expire_second", {T("-5"), T("12"), Q("604800"), T("604800"), T("2147483647"), T("2147483647")}},
        {"cache_max_size",
         {T("18446744073709551611"), T("12"), Q("4294967296"), T("4294967296"), Q("4294967296"),
          T("18446744073709551615")}},
    };
    // The names declared in agent_key::ALL. Comparing them with the table's names makes a key
    // added without a row, or a row without a key, fail here.
    std::set<std::string> setDeclared;
    for (size_t i = 0; i < agent_key::ALL_COUNT; ++i) {
        setDeclared.insert(agent_key::ALL[i]->pszName);
    }
    std::set<std::string> setInTable;
    for (const Row& row : rows) {
        setInTable.insert(row.pszKey);
    }
    // An ASSERT, because the indexed loop below relies on the rows and the declarations covering
    // the same keys.
    ASSERT_EQ(setDeclared, setInTable) << "a row for every declared key";
    // Set equality cannot see a name declared twice, since the set folds it into one entry. The
    // smaller set size against ALL_COUNT catches that.
    EXPECT_EQ(setDeclared.size(), agent_key::ALL_COUNT) << "a key declared twice";

    // One file, rewritten for every key and form.
    const std::string path = PathOf("config");
    for (size_t i = 0; i < agent_key::ALL_COUNT; ++i) {
        const tovr_lib::ConfigKey& key = *agent_key::ALL[i];
        // Rows are taken by position, not looked up by name. The table must therefore follow the
        // order of the declarations, which the next line checks.
        const Row& row = rows[i];
        ASSERT_STREQ(key.pszName, row.pszKey) << "rows in the order of the declarations";
        ASSERT_EQ(kFormCount, row.cells.size()) << key.pszName;
        for (size_t f = 0; f < kFormCount; ++f) {
            // Labels every failure below with "key = form", for example "server_port = -5".
            SCOPED_TRACE(std::string(key.pszName) + " = " + kForms[f]);
            quv_test::WriteWholeFile(path, std::string("# first line\n") + key.pszName + " = " + kForms[f] + "\n");
            tovr_lib::CIniFile ini;
            // A fresh CIniFile for each form, so nothing read from an earlier form is left over.
            ASSERT_EQ(0, ini.Load(path));
            tovr_lib::IniBeginCheckRound();
            // The log is written to stdout, so capture covers only the evaluation and the report
            // of this one key.
            testing::internal::CaptureStdout();  // the log
            // EvaluateKey decides the value; TellReading is the step that prints. The test judges
            // both.
            const tovr_lib::ConfigReading reading = tovr_lib::EvaluateKey(ini, key);
            tovr_lib::TellReading(ini, key, reading);
            const std::string out = testing::internal::GetCapturedStdout();

            const Cell& cell = row.cells[f];
            // EXPECT_EQ between a const char* and a std::string compares the text, not the
            // pointers.
            EXPECT_EQ(cell.pszUsed, reading.strUsed);
            // The expected end of the report line. For server_port with "-5" it ends ", key:
            // server_port, value: -5, used: 65531)" followed by a newline.
            const std::string told = ", file: " + path + ", line: 2, key: " + key.pszName + ", value: " + kForms[f] +
                                     ", used: " + cell.pszUsed + ")\n";
            // The report is recognised by this marker. The tail is searched only after it, so a
            // match elsewhere in the log does not count.
            const size_t nAt = out.find("):CIniFile::CheckValue(");
            // An untold cell must produce no CheckValue line. `continue` skips the tail check,
            // which would otherwise fail.
            if (!cell.bTold) {
                EXPECT_EQ(std::string::npos, nAt) << out;
                continue;
            }
            EXPECT_NE(std::string::npos, nAt) << out;
            // The tail must follow the marker, which pins the file, line, key, written value and
            // used value of this one report.
            EXPECT_NE(std::string::npos, out.find(told, nAt)) << out;
        }
    }
}

}  // namespace
