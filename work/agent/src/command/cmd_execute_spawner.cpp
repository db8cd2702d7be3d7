#include "cmd_execute_spawner.h"

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "sanitizer_build.h"

namespace cmd_spawn {

const char* const SHELL_PATH = "/bin/sh";
const char* const SU_PATH = "/bin/su";

namespace {

const int CHILD_MIN_FD = 3;
const unsigned int FALLBACK_MAX_FD = 65536;
const size_t CHILD_STACK_SIZE = 64 * 1024;

// The kernel's form of a signal action (handler, flags, restorer, mask), for
// the raw system call.
struct KernelSigaction {
    void (*pHandler)(int);
    unsigned long nFlags;
    void (*pRestorer)();
    uint64_t nMask;
};

// What the child needs, prepared by the parent. The child shares the
// parent's memory until it calls exec, so it writes nothing here but
// nExecErrno, which the parent reads once the child has called exec or died.
struct ChildPlan {
    const char* pszPath;
    char* const* argv;
    char* const* envp;
    int fdOut;
    int fdErr;
    unsigned int nMaxFd;  // bound of the close loop where close_range is missing
    const int* pSignals;  // signals whose action the child resets
    int nSignals;
    int nExecErrno;
};

const int KERNEL_SIGNAL_COUNT = 64;

// The signals with a handler or ignored, read through the raw call so that
// the C library's own signals are seen too. At most KERNEL_SIGNAL_COUNT.
int ReadSignalsToReset(int* pSignals)
{
    int nCount = 0;
    for (int nSignal = 1; nSignal <= KERNEL_SIGNAL_COUNT; ++nSignal) {
        if (nSignal == SIGKILL || nSignal == SIGSTOP) {
            continue;
        }
        KernelSigaction current = {};
        if (syscall(SYS_rt_sigaction, nSignal, nullptr, &current, sizeof(current.nMask)) == 0 &&
            current.pHandler != SIG_DFL) {
            pSignals[nCount++] = nSignal;
        }
    }
    return nCount;
}

void* MapChildStack()
{
    void* pStack =
        mmap(nullptr, CHILD_STACK_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    return pStack == MAP_FAILED ? nullptr : pStack;
}

unsigned int DescriptorBound()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur > 0) {
        return static_cast<unsigned int>(limit.rlim_cur);
    }
    return FALLBACK_MAX_FD;
}

// The child runs in the parent's memory: it calls the kernel directly
// through syscall(), never a library function that keeps state or that a
// sanitizer runtime intercepts (and so would record in the parent's memory).
// errno is the parent thread's, which is suspended until exec.
#define QUV_CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined")))

QUV_CHILD_CODE void ChildCloseRange(unsigned int nFirst, unsigned int nMaxFd)
{
    if (syscall(SYS_close_range, nFirst, ~0U, 0) == 0) {
        return;
    }
    for (unsigned int fd = nFirst; fd < nMaxFd; ++fd) {
        syscall(SYS_close, fd);
    }
}

// Ends the child as the caller expects of a failed exec: killed by SIGABRT.
[[noreturn]] QUV_CHILD_CODE void ChildFail(ChildPlan& plan)
{
    plan.nExecErrno = errno != 0 ? errno : EINVAL;
    uint64_t nEmptyMask = 0;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &nEmptyMask, nullptr, sizeof(nEmptyMask));
    syscall(SYS_kill, syscall(SYS_getpid), SIGABRT);
    for (;;) {
        syscall(SYS_exit, 127);
    }
}

// Between clone and exec. All signals are blocked on entry, so no handler of
// the parent can run here before the actions are reset.
QUV_CHILD_CODE int RunChild(void* pArg)
{
    ChildPlan& plan = *static_cast<ChildPlan*>(pArg);
    KernelSigaction dfl = {SIG_DFL, 0, nullptr, 0};
    for (int i = 0; i < plan.nSignals; ++i) {
        syscall(SYS_rt_sigaction, plan.pSignals[i], &dfl, nullptr, sizeof(dfl.nMask));
    }
    syscall(SYS_setpgid, 0, 0);
    // A pipe end among 0, 1 and 2 is moved above them first, so placing 1
    // and 2 cannot overwrite one still needed.
    long fdOut = plan.fdOut < CHILD_MIN_FD ? syscall(SYS_fcntl, plan.fdOut, F_DUPFD, CHILD_MIN_FD) : plan.fdOut;
    long fdErr = plan.fdErr < CHILD_MIN_FD ? syscall(SYS_fcntl, plan.fdErr, F_DUPFD, CHILD_MIN_FD) : plan.fdErr;
    if (fdOut < 0 || fdErr < 0 || syscall(SYS_dup3, fdOut, STDOUT_FILENO, 0) < 0 ||
        syscall(SYS_dup3, fdErr, STDERR_FILENO, 0) < 0) {
        ChildFail(plan);
    }
    ChildCloseRange(CHILD_MIN_FD, plan.nMaxFd);
    syscall(SYS_umask, 022);
    uint64_t nEmptyMask = 0;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &nEmptyMask, nullptr, sizeof(nEmptyMask));
    syscall(SYS_execve, plan.pszPath, plan.argv, plan.envp);
    ChildFail(plan);
}

}  // namespace

CSpawnContext::CSpawnContext() : m_pStack(MapChildStack()), m_nSignals(0)
{
    static_assert(sizeof(m_signals) / sizeof(m_signals[0]) >= KERNEL_SIGNAL_COUNT, "room for every signal");
    m_nSignals = ReadSignalsToReset(m_signals);
}

CSpawnContext::~CSpawnContext()
{
    if (m_pStack != nullptr) {
        munmap(m_pStack, CHILD_STACK_SIZE);
    }
}

bool IsRunnableUser(const std::string& strUser)
{
    if (strUser == "root") {
        return true;
    }
    if (strUser.empty() || strUser[0] == '-' || strUser.find('\0') != std::string::npos) {
        return false;
    }
    long nHint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(nHint > 0 ? static_cast<size_t>(nHint) : 16384);
    for (;;) {
        struct passwd pwd;
        struct passwd* pResult = nullptr;
        int nRet = getpwnam_r(strUser.c_str(), &pwd, buf.data(), buf.size(), &pResult);
        if (nRet == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        return nRet == 0 && pResult != nullptr;
    }
}

SpawnResult SpawnCommand(const std::string& strUser, const std::string& strCmd, int fdOutWrite, int fdErrWrite,
                         pid_t& nPid, int& nExecErrno, int& nErrno, CSpawnContext* pContext)
{
    const bool bRoot = strUser.empty() || strUser == "root";
    std::vector<char*> argv;
    if (bRoot) {
        argv.push_back(const_cast<char*>(SHELL_PATH));
    } else {
        argv.push_back(const_cast<char*>("su"));
        argv.push_back(const_cast<char*>(strUser.c_str()));
        argv.push_back(const_cast<char*>(SHELL_PATH));
    }
    argv.push_back(const_cast<char*>("-c"));
    argv.push_back(const_cast<char*>(strCmd.c_str()));
    argv.push_back(nullptr);

    ChildPlan plan;
    plan.pszPath = bRoot ? SHELL_PATH : SU_PATH;
    plan.argv = argv.data();
    plan.envp = environ;
    plan.fdOut = fdOutWrite;
    plan.fdErr = fdErrWrite;
    plan.nMaxFd = DescriptorBound();
    plan.nExecErrno = 0;
    int localSignals[KERNEL_SIGNAL_COUNT];
    if (pContext != nullptr) {
        plan.pSignals = pContext->m_signals;
        plan.nSignals = pContext->m_nSignals;
    } else {
        plan.pSignals = localSignals;
        plan.nSignals = ReadSignalsToReset(localSignals);
    }

    // The child borrows the parent's memory until exec (no copy of the
    // agent's pages, which makes a start several times cheaper than fork);
    // this thread waits meanwhile. Only one child at a time uses a context's
    // stack: its thread waits here until that child has called exec.
    const bool bOwnStack = pContext == nullptr || !pContext->HasStack();
    void* pStack = bOwnStack ? MapChildStack() : pContext->m_pStack;
    if (pStack == nullptr) {
        nErrno = errno;
        return SPAWN_FORK_FAILED;
    }
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
#if defined(TOVR_THREAD_SANITIZER)
    // ThreadSanitizer handles every clone as a fork and would reset its own
    // state in the memory such a child shares; a plain fork keeps the two
    // apart (the exec error then stays in the child, which still aborts).
    pid_t pid = fork();
    if (pid == 0) {
        RunChild(&plan);
    }
#else
    pid_t pid = clone(RunChild, static_cast<char*>(pStack) + CHILD_STACK_SIZE, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
#endif
    nErrno = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (bOwnStack) {
        munmap(pStack, CHILD_STACK_SIZE);
    }
    if (pid < 0) {
        return SPAWN_FORK_FAILED;
    }
    nPid = pid;
    nExecErrno = plan.nExecErrno;
    nErrno = 0;
    return SPAWN_OK;
}

}  // namespace cmd_spawn
