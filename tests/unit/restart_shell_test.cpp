// The restart script's outcome: a failed restart is logged with its status,
// and a command whose program the shell cannot start is found beforehand.
#include "restart_shell.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include <gtest/gtest.h>

#include <string>

#include "log.h"
#include "temp_dir.h"

namespace {

using RestartShellTest = quv_test::TempDirTest;

TEST_F(RestartShellTest, FailedScriptIsLoggedWithItsExitStatus)
{
    const std::string strFails = PathOf("fails.sh");
    quv_test::WriteWholeFile(strFails, "#!/bin/sh\nexit 3\n");
    chmod(strFails.c_str(), 0755);
    const struct {
        std::string strShell;
        int nStatus;
    } cases[] = {
        {"true", 0},
        {strFails, 3},
        {PathOf("absent/restart.sh"), 127},
        {"kill -9 $$", 128 + 9},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.nStatus, RunRestartShellCommand(c.strShell)) << c.strShell;
        const std::string strOut = testing::internal::GetCapturedStdout();
        const std::string strLine = "):CProcessCommon::DealHeartbeatTimeout(the restart shell failed, exit status: " +
                                    std::to_string(c.nStatus) + ", shell: " + c.strShell + ")\n";
        if (c.nStatus == 0) {
            EXPECT_EQ(std::string::npos, strOut.find("restart shell")) << strOut;
        } else {
            EXPECT_EQ(0u, strOut.find("Error")) << strOut;
            EXPECT_NE(std::string::npos, strOut.find(strLine)) << strOut;
        }
    }
}

// The check looks the program up as the run does: it finds a problem exactly
// where the shell, started in the same working directory, ends with 126
// (found, not executable) or 127 (not found).
TEST_F(RestartShellTest, ProblemIsFoundWhereTheRunCannotStartTheProgram)
{
    quv_test::WriteWholeFile(PathOf("ok.sh"), "#!/bin/sh\nexit 0\n");
    chmod(PathOf("ok.sh").c_str(), 0755);
    quv_test::WriteWholeFile(PathOf("plain.sh"), "#!/bin/sh\nexit 0\n");
    chmod(PathOf("plain.sh").c_str(), 0644);
    const char* const kNoFile = "the restart command names no file";
    const char* const kNotExecutable = "the restart command names a file that is not executable";
    const struct {
        std::string strShell;
        const char* pszProblem;  // empty: none
        int nStatus;
    } cases[] = {
        {PathOf("ok.sh"), "", 0},
        {PathOf("absent.sh"), kNoFile, 127},
        {PathOf("plain.sh"), kNotExecutable, 126},
        {dir_, kNotExecutable, 126},
        {dir_ + "/", kNotExecutable, 126},
        {"./ok.sh --now", "", 0},  // from the working directory, with an argument
        {"  ../" + dir_.substr(dir_.rfind('/') + 1) + "/ok.sh", "", 0},
        {"./absent.sh", kNoFile, 127},
        {"./plain.sh", kNotExecutable, 126},
        {"ok.sh", "the restart command is not found on PATH", 127},  // no '/': PATH only
        {"true", "", 0},
        {"no-such-restart-command", "the restart command is not found on PATH", 127},
        {"exit 3", "", 3},            // the shell's own
        {"cd / && exit 4", "", 4},    // the shell's own
        {"kill -9 $$", "", 128 + 9},  // on PATH
        {"X=1 ./ok.sh", "", 0},       // the shell reads the word: not judged
    };
    char szCwd[PATH_MAX];
    ASSERT_NE(nullptr, getcwd(szCwd, sizeof(szCwd)));
    ASSERT_EQ(0, chdir(dir_.c_str()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.strShell);
        EXPECT_EQ(c.pszProblem, RestartShellProblem(c.strShell));
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.nStatus, RunRestartShellCommand(c.strShell + " 2>/dev/null"));
        testing::internal::GetCapturedStdout();
    }
    ASSERT_EQ(0, chdir(szCwd));
}

}  // namespace
