// The one way the library ends the process on a fatal error: a primitive that
// fails (a mutex, a queue event, a receive buffer that cannot grow), an
// engine's epoll set that breaks, a pid-file lock that cannot be set up.
//
// By default it is exit() with the given status. A program whose threads may
// still run at that moment installs its own way to end, one that runs no
// static destructors under them (ExitAtOnce, or one of its own), so that a
// fatal error on an engine thread ends the process as the program's own fatal
// path does.
//
// Thread ownership: the hook is one atomic word, installed by the main thread
// before it starts any other; FatalExit may be called from any thread.
#ifndef TOVR_FATAL_EXIT_H
#define TOVR_FATAL_EXIT_H

namespace tovr_lib {

// Ends the process with nStatus; must not return.
using FatalExitHook = void (*)(int nStatus);

// Installs pHook as the way FatalExit ends the process; null restores exit().
void SetFatalExitHook(FatalExitHook pHook);

[[noreturn]] void FatalExit(int nStatus);

// A hook for a program whose threads may still run: flushes standard output
// (a program's last words are often there) and ends the process at once,
// without exit handlers or static destructors.
[[noreturn]] void ExitAtOnce(int nStatus);

}  // namespace tovr_lib

#endif
