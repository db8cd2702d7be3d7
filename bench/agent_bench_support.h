// Shared by the benchmarks that run the real quv_work_agent as a work
// server would: where the agent binary is, the loopback listener the agent
// connects to and its install tree (the sockets themselves are loopback.h's).
#ifndef QUV_BENCH_AGENT_BENCH_SUPPORT_H
#define QUV_BENCH_AGENT_BENCH_SUPPORT_H

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "loopback.h"

namespace agent_bench {

// ../work/agent/quv_work_agent next to this binary's directory.
inline std::string DefaultAgentPath()
{
    char szSelf[PATH_MAX] = {0};
    ssize_t n = readlink("/proc/self/exe", szSelf, sizeof(szSelf) - 1);
    std::string strSelf = n > 0 ? std::string(szSelf, static_cast<size_t>(n)) : std::string(".");
    return strSelf.substr(0, strSelf.rfind('/')) + "/../work/agent/quv_work_agent";
}

using loopback::WriteAll;

// A listening socket on 127.0.0.1 at a free port, or -1 (reported); the
// caller closes it.
inline int ListenLoopback(int& nPort)
{
    loopback::Listener listener(4);
    if (!listener.IsOpen()) {
        perror("listen");
        return -1;
    }
    nPort = listener.Port();
    return listener.Release();
}

// A fresh install tree (bin, etc, log, cache) under /tmp named from
// strPrefix; empty (reported) when it cannot be made.
inline std::string MakeInstallTree(const std::string& strPrefix)
{
    std::string strPattern = "/tmp/" + strPrefix + "_XXXXXX";
    if (mkdtemp(&strPattern[0]) == nullptr) {
        perror("mkdtemp");
        return std::string();
    }
    for (const char* pszDir : {"/bin", "/etc", "/log", "/cache"}) {
        mkdir((strPattern + pszDir).c_str(), 0755);
    }
    return strPattern;
}

}  // namespace agent_bench

#endif
