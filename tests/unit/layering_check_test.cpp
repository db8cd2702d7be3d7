// The check of include directions between the libraries
// (scripts/check_layering.py): it accepts the tree as it is, and refuses an
// include planted against the direction of the libraries in each form that
// would build, naming the file and line, and a folder of the agent it does
// not know. It reads a file as the compiler does: comments and joined lines
// hide no include, and a header of any suffix is checked like any other.
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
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

struct Case {
    const char* pszName;
    const char* pszFile;  // under the root; made when missing
    std::string strInclude;
    bool bRefused;
};

// The lines of a planted text before the line its directive starts on (its
// first "#" or "%:"), where the check must name it.
size_t LinesBeforeTheDirective(const std::string& strPlanted)
{
    const std::string strBefore = strPlanted.substr(0, std::min(strPlanted.find('#'), strPlanted.find("%:")));
    return static_cast<size_t>(std::count(strBefore.begin(), strBefore.end(), '\n'));
}

class LayeringCheckTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::string(QUV_PYTHON).empty()) {
            GTEST_SKIP() << "no python3 to run the check with";
        }
    }

    // A copy of the checked folders of the tree under the test's directory.
    void CopyTheTree()
    {
        ASSERT_FALSE(m_dir.Path().empty());
        for (const char* pszFolder : {"tovr_lib", "asn", "include", "work", "speed"}) {
            std::filesystem::copy(std::string(QUV_SOURCE_DIR) + "/" + pszFolder, m_dir.Path() + "/" + pszFolder,
                                  std::filesystem::copy_options::recursive);
        }
    }

    // Plants every case at once, each at the end of its file, and keeps
    // "file:line: " of each, where the check must name a refused one.
    void Plant(const std::vector<Case>& cases)
    {
        std::map<std::string, std::string> planted;  // file -> its new content
        for (const Case& c : cases) {
            auto it = planted.find(c.pszFile);
            if (it == planted.end()) {
                it = planted.emplace(c.pszFile, quv_test::ReadWholeFile(m_dir.Path() + "/" + c.pszFile)).first;
            }
            const size_t nLine = static_cast<size_t>(std::count(it->second.begin(), it->second.end(), '\n')) + 1 +
                                 LinesBeforeTheDirective(c.strInclude);
            m_where.push_back(std::string(c.pszFile) + ":" + std::to_string(nLine) + ": ");
            it->second += c.strInclude + "\n";
        }
        for (const auto& file : planted) {
            quv_test::WriteWholeFile(m_dir.Path() + "/" + file.first, file.second);
        }
    }

    // One run of the check names exactly the refused cases, and besides
    // them only the lines counted in nOtherLines (the summary included).
    void ExpectExactlyTheRefusedNamed(const std::vector<Case>& cases, const CheckOutcome& outcome, long nOtherLines)
    {
        EXPECT_EQ(1, outcome.nStatus) << outcome.strOutput;
        const auto nRefused = std::count_if(cases.begin(), cases.end(), [](const Case& c) { return c.bRefused; });
        EXPECT_EQ(nRefused + nOtherLines, std::count(outcome.strOutput.begin(), outcome.strOutput.end(), '\n'))
            << outcome.strOutput;
        for (size_t i = 0; i < cases.size(); ++i) {
            const bool bNamed = outcome.strOutput.find(m_where[i]) != std::string::npos;
            EXPECT_EQ(cases[i].bRefused, bNamed) << cases[i].pszName << "\n" << outcome.strOutput;
        }
    }

    quv_test::TempDir m_dir{"layering_check"};
    std::vector<std::string> m_where;  // "file:line: " of each planted case
};

TEST_F(LayeringCheckTest, AcceptsTheTree)
{
    const CheckOutcome outcome = RunCheck(QUV_SOURCE_DIR);
    EXPECT_EQ(0, outcome.nStatus) << outcome.strOutput;
}

TEST_F(LayeringCheckTest, RefusesAnIncludeAgainstTheDirectionInEveryForm)
{
    ASSERT_NO_FATAL_FAILURE(CopyTheTree());
    const std::vector<Case> cases = {
        {"relative path, base into the core", "work/agent/src/base/agent_globals.cpp",
         "#include \"../core/process_common.h\"", true},
        {"in a header", "work/agent/src/base/agent_globals.h", "#include \"../core/pid_lock.h\"", true},
        {"angle brackets", "work/agent/src/base/packet_peek.cpp", "#include <../core/process_common.h>", true},
        {"path through the tree", "work/agent/src/base/packet_peek.cpp",
         "#include \"work/agent/src/core/process_common.h\"", true},
        {"absolute path", "work/agent/src/base/packet_peek.cpp",
         "#include \"" + m_dir.Path() + "/work/agent/src/core/pid_lock.h\"", true},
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
    Plant(cases);
    // A new folder of the agent is a library the check must be told of.
    ASSERT_EQ(0, mkdir((m_dir.Path() + "/work/agent/src/new_part").c_str(), 0755));
    quv_test::WriteWholeFile(m_dir.Path() + "/work/agent/src/new_part/new_unit.cpp", "#include \"new_unit.h\"\n");

    const CheckOutcome outcome = RunCheck(m_dir.Path());
    EXPECT_NE(std::string::npos, outcome.strOutput.find("work/agent/src/new_part/new_unit.cpp: ")) << outcome.strOutput;
    ExpectExactlyTheRefusedNamed(cases, outcome, 2);
}

// What the compiler takes for an include, the check takes too: after a
// comment, with a comment inside, over joined lines, with "#" as its digraph,
// in a header of any suffix or none. What it takes for none (an include in a
// comment or a string literal) stays accepted.
TEST_F(LayeringCheckTest, ReadsEveryFileAsTheCompilerDoes)
{
    ASSERT_NO_FATAL_FAILURE(CopyTheTree());
    const char* const pszBase = "work/agent/src/base/packet_peek.cpp";
    const std::vector<Case> cases = {
        {"after a block comment", pszBase, "/* x */ #include \"../core/pid_lock.h\"", true},
        {"after an empty block comment", pszBase, "/**/#include \"../core/pid_lock.h\"", true},
        {"after a block comment over two lines", pszBase,
         "/* a note\n   over two lines */ #include \"../core/pid_lock.h\"", true},
        {"a comment between # and include", pszBase, "# /* x */ include <../core/process_common.h>", true},
        {"a comment before the name", pszBase, "#include /* x */ \"../core/pid_lock.h\"", true},
        {"a trailing comment", pszBase, "#include \"../core/pid_lock.h\" // why", true},
        {"over joined lines", pszBase, "#inc\\\nlude \"../core/pid_lock.h\"", true},
        {"the digraph of #", pszBase, "%:include \"../core/pid_lock.h\"", true},
        {"include_next", pszBase, "#include_next \"../core/pid_lock.h\"", true},
        {"import", pszBase, "#import \"../core/pid_lock.h\"", true},
        {"after a comment opener in a string literal", pszBase,
         "static const char* const kOpen = \"/*\";\n#include \"../core/pid_lock.h\"", true},
        {"in a header of another suffix", "work/agent/src/base/agent_extra.hh", "#include \"../core/pid_lock.h\"",
         true},
        {"in a header without a suffix", "work/agent/src/base/agent_extra", "#include <../core/process_common.h>",
         true},
        {"in an included file of any suffix", "work/agent/src/base/agent_extra.ipp",
         "/* x */ #include \"../core/pid_lock.h\"", true},
        {"that header, included by base", pszBase, "#include \"agent_extra.hh\"", false},
        {"in a line comment", pszBase, "// #include \"../core/pid_lock.h\"", false},
        {"in a block comment", pszBase, "/* #include \"../core/pid_lock.h\" */", false},
        {"on a line of a block comment", pszBase, "/*\n#include \"../core/pid_lock.h\"\n*/", false},
        {"on a line a line comment takes in", pszBase, "// a note \\\n#include \"../core/pid_lock.h\"", false},
        {"in a raw string literal", pszBase,
         "static const char* const kText = R\"x(\n#include \"../core/pid_lock.h\"\n)x\";", false},
        {"core into base after a comment", "work/agent/src/core/pid_lock.cpp",
         "/* x */ #include \"../base/agent_globals.h\"", false},
    };
    Plant(cases);

    const CheckOutcome outcome = RunCheck(m_dir.Path());
    ExpectExactlyTheRefusedNamed(cases, outcome, 1);
}

}  // namespace
