// The reading of a declared key: the value the system's reader gives, the
// key's fall-back rule, and one warning form with the file and line for every
// value outside the key's kind or range.
#include "config_key.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ini_check.h"
#include "temp_dir.h"

namespace {

using tovr_lib::ConfigFallback;
using tovr_lib::ConfigKey;
using tovr_lib::ConfigKind;
using tovr_lib::ConfigRead;

// A check of the kind that a program adds: the value used names the check,
// and a text of odd length is refused.
std::string CheckEvenLength(tovr_lib::ConfigReading& reading)
{
    const bool bEven = reading.strValue.size() % 2 == 0;
    reading.strValue = "checked " + reading.strValue;
    reading.strUsed = reading.strValue;
    return bEven ? std::string() : "the value has an odd length";
}

// The value the key's typed reader returns, as text.
std::string ReadTyped(const tovr_lib::CIniFile& ini, const ConfigKey& key)
{
    switch (key.read) {
    case ConfigRead::Int:
        return std::to_string(tovr_lib::ReadIntKey(ini, key));
    case ConfigRead::UInt32:
        return std::to_string(tovr_lib::ReadUInt32Key(ini, key));
    case ConfigRead::UInt16:
        return std::to_string(tovr_lib::ReadUInt16Key(ini, key));
    case ConfigRead::UInt64:
        return std::to_string(tovr_lib::ReadUInt64Key(ini, key));
    case ConfigRead::SwitchNumber:
    case ConfigRead::SwitchText:
        return tovr_lib::ReadSwitchKey(ini, key) ? "1" : "0";
    case ConfigRead::Text:
        return tovr_lib::ReadTextKey(ini, key);
    }
    return "?";
}

struct Case {
    const char* pszValue;  // the text after "k = ", or null: the key is absent
    ConfigKey key;
    const char* pszUsed;
    const char* pszProblem;  // what CheckValue tells, or null: nothing
};

class ConfigKeyTest : public quv_test::TempDirTest {};

TEST_F(ConfigKeyTest, ReadersUseTheValueOfTheRuleAndTellEveryValueOutsideTheKind)
{
    const ConfigKey seconds = tovr_lib::SecondsOrDefault("k", "50");
    const ConfigKey anySeconds =
        tovr_lib::NumberKey("k", ConfigKind::Seconds, ConfigRead::Int, 1, INT_MAX, "3600", ConfigFallback::None);
    const ConfigKey count = tovr_lib::CountOrDefault("k", "5");
    const ConfigKey port =
        tovr_lib::NumberKey("k", ConfigKind::Port, ConfigRead::UInt16, 1, UINT16_MAX, "", ConfigFallback::None);
    const ConfigKey size =
        tovr_lib::NumberKey("k", ConfigKind::Size, ConfigRead::UInt64, 1, UINT64_MAX, "7", ConfigFallback::Zero);
    const ConfigKey speed =
        tovr_lib::NumberKey("k", ConfigKind::Size, ConfigRead::Int, 0, INT_MAX, "0", ConfigFallback::None)
            .NegativeGives(13107200);
    const ConfigKey pool =
        tovr_lib::NumberKey("k", ConfigKind::Count, ConfigRead::Int, 1, 256, "4", ConfigFallback::BelowMin)
            .LowerAboveMax();
    const ConfigKey numberSwitch = tovr_lib::SwitchKey("k", ConfigRead::SwitchNumber, "");
    const ConfigKey textSwitch = tovr_lib::SwitchKey("k", ConfigRead::SwitchText, "1");
    const ConfigKey command = tovr_lib::TextKey("k", ConfigKind::Path, "dflt", false, ConfigFallback::Empty);
    const ConfigKey neededPath = tovr_lib::TextKey("k", ConfigKind::Path, "", true);
    const ConfigKey level = tovr_lib::NameKey("k", "A|B", "B");
    const ConfigKey address = tovr_lib::TextKey("k", ConfigKind::Address, "", false);
    const ConfigKey checked = tovr_lib::TextKey("k", ConfigKind::Interface, "", false).Checked(CheckEvenLength);
    const std::vector<Case> cases = {
        {"60", seconds, "60", nullptr},
        {"+7", seconds, "7", nullptr},
        {"-5", seconds, "50", "the value is negative, the default is used"},
        {"0", seconds, "50", "the value is below 1, the default is used"},
        {"12abc", seconds, "12", "the value is not a whole number"},
        {"0x10", seconds, "50", "the value is not a whole number, the default is used"},
        {"99999999999", seconds, "2147483647", "the value is above 2147483647"},
        {"", seconds, "50", nullptr},  // empty reads 0, which gives the default anyway
        {nullptr, seconds, "50", nullptr},
        {"", anySeconds, "0", "the value is empty"},
        {"-5", anySeconds, "-5", "the value is negative"},
        {"-1", count, "4294967295", "the value is negative"},
        {"0", count, "5", "the value is below 1, the default is used"},
        {"70000", port, "4464", "the value is above 65535"},
        {"0", port, "0", "the value is below 1"},
        {"", port, "0", "the value is empty"},
        {nullptr, port, "0", "the key is missing"},
        {"4294967296", size, "4294967296", nullptr},
        {"-1", size, "18446744073709551615", "the value is negative"},
        {"99999999999999999999999", size, "18446744073709551615", "the value is above 18446744073709551615"},
        {"-1", speed, "13107200", "the value is negative"},
        {"1000", pool, "256", "the value is above 256"},
        {"0", pool, "4", "the value is below 1, the default is used"},
        {"1", numberSwitch, "1", nullptr},
        {"2", numberSwitch, "1", "the value is neither 0 nor 1, a number other than 0 is on"},
        {"yes", numberSwitch, "0", "the value is neither 0 nor 1, a number other than 0 is on"},
        {"yes", textSwitch, "1", "the value is neither 0 nor 1, anything but 0 is on"},
        {"", textSwitch, "1", nullptr},
        {"0", textSwitch, "0", nullptr},
        {"", command, "dflt", nullptr},
        {"a b", command, "a b", nullptr},
        {"", neededPath, "", "the value is empty"},
        {nullptr, neededPath, "", "the key is missing"},
        {"A", level, "A", nullptr},
        {"C", level, "B", "the value is none of A, B, the default is used"},
        {"A|B", level, "B", "the value is none of A, B, the default is used"},
        {"1.2.3", address, "1.2.3", "the value is not a dotted IPv4 address"},
        {"", address, "", nullptr},
        {"ab", checked, "checked ab", nullptr},
        {"abc", checked, "checked abc", "the value has an odd length"},
        {"", checked, "", nullptr},  // nothing to check
    };
    const std::string path = PathOf("config");
    for (const Case& c : cases) {
        const std::string line = c.pszValue != nullptr ? std::string("k = ") + c.pszValue : std::string();
        SCOPED_TRACE(c.pszValue != nullptr ? line : "absent");
        quv_test::WriteWholeFile(path, "# first line\n" + line + "\n");
        tovr_lib::CIniFile ini;
        ASSERT_EQ(0, ini.Load(path));
        tovr_lib::IniBeginCheckRound();
        testing::internal::CaptureStdout();  // the log
        const std::string typed = ReadTyped(ini, c.key);
        const std::string out = testing::internal::GetCapturedStdout();

        EXPECT_EQ(c.pszUsed, typed);
        EXPECT_EQ(c.pszUsed, tovr_lib::EvaluateKey(ini, c.key).strUsed);
        EXPECT_EQ(c.pszUsed, tovr_lib::IniUsedValues()["k"]) << "the value in use is noted";
        if (c.pszProblem == nullptr) {
            EXPECT_EQ("", out);
            continue;
        }
        const std::string where = c.pszValue != nullptr ? "line: 2, key: k, value: " + std::string(c.pszValue)
                                                        : std::string("line: 0, key: k, value: ");
        EXPECT_EQ(0u, out.find("Warning")) << out;
        EXPECT_NE(std::string::npos, out.find(std::string("):CIniFile::CheckValue(") + c.pszProblem +
                                              ", file: " + path + ", " + where + ", used: " + c.pszUsed + ")\n"))
            << out;
    }
}

}  // namespace
