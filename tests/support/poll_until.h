#ifndef QUV_TEST_SUPPORT_POLL_UNTIL_H
#define QUV_TEST_SUPPORT_POLL_UNTIL_H

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

namespace test_support {

// The deadline for a condition that needs nothing but the machine's time
// (megabytes moved over loopback, a thread scheduled, a child started): a
// sanitizer build on a crowded machine runs such work ten times and more
// slower than a quiet plain one. The wait ends once the condition holds, so
// only a fault waits the whole of it.
const int kMachineWorkDeadlineMs = 60000;

// Checks bDone until it holds or nTimeoutMs is over, nStepMs apart: for
// states a test can only look at from outside (a log line, a file, another
// process). The step only paces the looking; whether bDone held is returned.
template <class Pred>
bool PollUntil(Pred bDone, int nTimeoutMs, int nStepMs = 20)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    while (!bDone()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(nStepMs));
    }
    return true;
}

// Waits until the file at strPath holds exactly nSize bytes (a part file
// that has taken the blocks before one a peer holds back, say).
inline bool PollUntilFileSize(const std::string& strPath, off_t nSize, int nTimeoutMs)
{
    return PollUntil(
        [&] {
            struct stat st;
            return stat(strPath.c_str(), &st) == 0 && st.st_size == nSize;
        },
        nTimeoutMs);
}

// In a death test's body: waits for another thread (an engine's) to end the
// process, up to nTimeoutMs. The process's end cuts the wait short; when the
// wait runs out the body returns, and the death test fails on its status.
inline void AwaitEndOfProcess(int nTimeoutMs = 30000)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(nTimeoutMs));
}

}  // namespace test_support

#endif
