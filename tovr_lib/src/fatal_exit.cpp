#include "fatal_exit.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace tovr_lib {

namespace {
std::atomic<FatalExitHook> g_pFatalExitHook(nullptr);
}  // namespace

void SetFatalExitHook(FatalExitHook pHook)
{
    g_pFatalExitHook.store(pHook);
}

void FatalExit(int nStatus)
{
    const FatalExitHook pHook = g_pFatalExitHook.load();
    if (pHook == nullptr) {
        exit(nStatus);
    }
    pHook(nStatus);
    // A hook that returns all the same: end without destructors, as it meant to.
    _exit(nStatus);
}

void ExitAtOnce(int nStatus)
{
    fflush(stdout);
    _exit(nStatus);
}

}  // namespace tovr_lib
