// The check of include directions between the libraries
// (scripts/check_layering.py): it accepts the tree as it is, and refuses an
// include planted against the direction of the libraries in each form that
// would build, naming the file and line, and a folder of the agent it does
// not know.
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace {

struct CheckOutcome {
    int nStatus;  // exit status, -1 when the check did not exit
    std::string strOutput;
};

CheckOutcome RunCheck(const std::string& strRoot)
{
    const std::string strCommand =
        std::string(QUV_PYTHON) + " " + QUV_SOURCE_DIR + "/scripts/check_layering.py " + strRoot + " 2>&1";
    CheckOutcome outcome{-1, std::string()};
    FILE* pPipe = popen(strCommand.c_str(), "r");
    if (pPipe == nullptr) {
        return outcome;
    }
    char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof(buf), pPipe)) > 0) {
        outcome.strOutput.append(buf, n);
    }
    const int nWait = pclose(pPipe);
    if (nWait != -1 && WIFEXITED(nWait)) {
        outcome.nStatus = WEXITSTATUS(nWait);
    }
    return outcome;
}

class LayeringCheckTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::string(QUV_PYTHON).empty()) {
            GTEST_SKIP() << "no python3 to run the check with";
        }
    }
};

TEST_F(LayeringCheckTest, AcceptsTheTree)
{
    const CheckOutcome outcome = RunCheck(QUV_SOURCE_DIR);
    EXPECT_EQ(0, outcome.nStatus) << outcome.strOutput;
}

TEST_F(LayeringCheckTest, RefusesAnIncludeAgainstTheDirectionInEveryForm)
{
    quv_test::TempDir dir("layering_check");
    ASSERT_FALSE(dir.Path().empty());
    for (const char* pszFolder : {"tovr_lib", "asn", "include", "work", "speed"}) {
        std::filesystem::copy(std::string(QUV_SOURCE_DIR) + "/" + pszFolder, dir.Path() + "/" + pszFolder,
                              std::filesystem::copy_options::recursive);
    }
    struct Case {
        const char* pszName;
        const char* pszFile;  // under the root
        std::string strInclude;
        bool bRefused;
    };
    const Case cases[] = {
        {"relative path, base into the core", "work/agent/src/base/agent_globals.cpp",
         "#include \"../core/process_common.h\"", true},
        {"in a header", "work/agent/src/base/agent_globals.h", "#include \"../core/pid_lock.h\"", true},
        {"angle brackets", "work/agent/src/base/packet_peek.cpp", "#include <../core/process_common.h>", true},
        {"path through the tree", "work/agent/src/base/packet_peek.cpp",
         "#include \"work/agent/src/core/process_common.h\"", true},
        {"absolute path", "work/agent/src/base/packet_peek.cpp",
         "#include \"" + dir.Path() + "/work/agent/src/core/pid_lock.h\"", true},
        {"by name alone", "work/agent/src/base/packet_peek.cpp", "#include \"process_common.h\"", true},
        {"one manager into another", "work/agent/src/file_source/file_trans_svr_manager.cpp",
         "#include \"../file_destination/file_trans_client_manager.h\"", true},
        {"executor into the transit cache", "work/agent/src/command/cmd_execute_work.cpp",
         "#include \"../transit_cache/file_trans_cache.h\"", true},
        {"foundation library into the agent", "tovr_lib/src/log.cpp",
         "#include \"../../work/agent/src/base/agent_globals.h\"", true},
        {"foundation library into the generated messages", "tovr_lib/src/log.cpp", "#include \"quv_pkt.h\"", true},
        {"encryption helpers into the foundation library", "include/quv_encrypt.cpp",
         "#include \"../tovr_lib/include/log.h\"", true},
        {"an include the check cannot follow", "work/agent/src/base/packet_peek.cpp", "#include QUV_HEADER", true},
        {"core into base, relative path", "work/agent/src/core/pid_lock.cpp", "#include \"../base/agent_globals.h\"",
         false},
        {"destination side into the transit cache, angle brackets",
         "work/agent/src/file_destination/file_trans_client_work.cpp", "#include <../transit_cache/file_trans_cache.h>",
         false},
        {"a system header", "work/agent/src/base/packet_peek.cpp", "#include <vector>", false},
    };
    // Every include planted at once, each at the end of its file: one run
    // of the check must name exactly the refused ones by file and line.
    std::map<std::string, std::string> planted;  // file -> its new content
    std::vector<std::string> where;              // "file:line: " of each case
    for (const Case& c : cases) {
        auto it = planted.find(c.pszFile);
        if (it == planted.end()) {
            it = planted.emplace(c.pszFile, quv_test::ReadWholeFile(dir.Path() + "/" + c.pszFile)).first;
            ASSERT_FALSE(it->second.empty()) << c.pszFile;
        }
        const size_t nLine = static_cast<size_t>(std::count(it->second.begin(), it->second.end(), '\n')) + 1;
        where.push_back(std::string(c.pszFile) + ":" + std::to_string(nLine) + ": ");
        it->second += c.strInclude + "\n";
    }
    for (const auto& file : planted) {
        quv_test::WriteWholeFile(dir.Path() + "/" + file.first, file.second);
    }
    // A new folder of the agent is a library the check must be told of.
    ASSERT_EQ(0, mkdir((dir.Path() + "/work/agent/src/new_part").c_str(), 0755));
    quv_test::WriteWholeFile(dir.Path() + "/work/agent/src/new_part/new_unit.cpp", "#include \"new_unit.h\"\n");

    const CheckOutcome outcome = RunCheck(dir.Path());
    EXPECT_EQ(1, outcome.nStatus) << outcome.strOutput;
    EXPECT_NE(std::string::npos, outcome.strOutput.find("work/agent/src/new_part/new_unit.cpp: ")) << outcome.strOutput;
    // One line per refused include, the new folder and the summary: nothing
    // else is named.
    const auto nRefused = std::count_if(std::begin(cases), std::end(cases), [](const Case& c) { return c.bRefused; });
    EXPECT_EQ(nRefused + 2, std::count(outcome.strOutput.begin(), outcome.strOutput.end(), '\n')) << outcome.strOutput;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const bool bNamed = outcome.strOutput.find(where[i]) != std::string::npos;
        EXPECT_EQ(cases[i].bRefused, bNamed) << cases[i].pszName << "\n" << outcome.strOutput;
    }
}

}  // namespace
