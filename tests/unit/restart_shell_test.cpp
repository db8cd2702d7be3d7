// The restart script's outcome: a failed restart is logged with its status.
#include "restart_shell.h"

#include <sys/stat.h>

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

}  // namespace
