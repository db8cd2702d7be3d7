// Starting a work's command in a child process.
//
// Everything the child needs (the argument vector, the environment, the
// descriptor bound) is built before the child is made, so that between its
// start and exec the child makes raw system calls only and never waits on a
// lock that another agent thread held at that moment.
//
// The child leads a process group of its own, keeps only descriptors 0, 1
// and 2, starts with default signal actions, an empty signal mask and the
// umask 022, and runs "/bin/sh -c <command>" as root or, for another user,
// "/bin/su <user> /bin/sh -c <command>".
//
// SpawnCommand is callable from any thread; a CSpawnContext belongs to the
// one thread that passes it.
#ifndef QUV_CMD_EXECUTE_SPAWNER_H
#define QUV_CMD_EXECUTE_SPAWNER_H

#include <sys/types.h>

#include <string>

namespace cmd_spawn {

extern const char* const SHELL_PATH;
extern const char* const SU_PATH;

// Whether the command may run as this user: "root", or the name of an
// account of the host that cannot be read as an option of "su".
bool IsRunnableUser(const std::string& strUser);

enum SpawnResult {
    SPAWN_OK = 0,
    SPAWN_FORK_FAILED,
};

// What repeated starts on one thread share: the child's stack, mapped once,
// and the signals whose action the child must reset (those with a handler or
// ignored), read once when the context is made. The agent sets its signal
// actions at start-up, before the executor makes its context; a handler
// installed later is not reset in children started through the context.
class CSpawnContext {
public:
    CSpawnContext();
    ~CSpawnContext();
    CSpawnContext(const CSpawnContext&) = delete;
    CSpawnContext& operator=(const CSpawnContext&) = delete;

    // False when the stack could not be mapped (SpawnCommand then maps one).
    bool HasStack() const { return m_pStack != nullptr; }

private:
    friend SpawnResult SpawnCommand(const std::string&, const std::string&, int, int, pid_t&, int&, int&,
                                    CSpawnContext*);
    void* m_pStack;
    int m_nSignals;
    int m_signals[64];
};

// Starts the command in a child process with fdOutWrite as its standard
// output and fdErrWrite as its standard error, and returns once the child
// has called exec. On SPAWN_OK
// nPid is the child; nExecErrno is 0, or the error of an exec that failed,
// after which the child ends itself with SIGABRT. Otherwise nErrno holds the
// error of the failed call.
// A null context maps a stack and reads the signal actions for this call.
SpawnResult SpawnCommand(const std::string& strUser, const std::string& strCmd, int fdOutWrite, int fdErrWrite,
                         pid_t& nPid, int& nExecErrno, int& nErrno, CSpawnContext* pContext = nullptr);

}  // namespace cmd_spawn

#endif
