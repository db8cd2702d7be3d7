// CTest label: threaded
// A fatal error of the library ends the process through the installed hook,
// on whichever thread it happens and with the library's own status; without
// a hook it ends through exit(), exit handlers included.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "data_buffer_stl_deque.h"
#include "fatal_exit.h"
#include "network_server_tovr.h"
#include "poll_until.h"

namespace {

using namespace tovr_lib;

[[noreturn]] void TellingHook(int nStatus)
{
    char text[64];
    const int nLen = snprintf(text, sizeof(text), "fatal hook ended with %d\n", nStatus);
    (void)!write(STDERR_FILENO, text, static_cast<size_t>(nLen));
    _exit(nStatus);
}

TEST(FatalExitDeathTest, EngineThreadEndsThroughTheHook)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            SetFatalExitHook(TellingHook);
            CDataBufferSTLDeque revQueue(false, 0);
            CDataBufferSTLDeque sendQueue(false, 0);
            CNetworkServerTovr server(revQueue, sendQueue, 4096);
            server.Start();  // no listening socket: fatal on the engine thread
            test_support::AwaitEndOfProcess();
        },
        testing::ExitedWithCode(255), "fatal hook ended with 255");
}

TEST(FatalExitDeathTest, WithoutAHookTheProcessExits)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            atexit([] { fputs("exit handlers ran\n", stderr); });
            FatalExit(7);
        },
        testing::ExitedWithCode(7), "exit handlers ran");
}

// The hook a program installs while its threads run: what it printed reaches
// standard output, and no exit handler or static destructor runs.
TEST(FatalExitDeathTest, ExitAtOnceFlushesStandardOutputAndRunsNoExitHandler)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // Standard output into the pipe the death test reads, fully buffered.
            dup2(STDERR_FILENO, STDOUT_FILENO);
            static char buffer[4096];
            setvbuf(stdout, buffer, _IOFBF, sizeof(buffer));
            atexit([] { fputs("exit handlers ran\n", stderr); });
            SetFatalExitHook(ExitAtOnce);
            fputs("last status line", stdout);
            FatalExit(3);
        },
        testing::ExitedWithCode(3),
        testing::AllOf(testing::HasSubstr("last status line"), testing::Not(testing::HasSubstr("exit handlers ran"))));
}

}  // namespace
