// Shared by the benchmarks that run the real quv_work_agent as a work
// server would: where the agent binary is, a blocking write, the loopback
// listener the agent connects to and its install tree.
#ifndef QUV_BENCH_AGENT_BENCH_SUPPORT_H
#define QUV_BENCH_AGENT_BENCH_SUPPORT_H

#include <arpa/inet.h>
#include <limits.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace agent_bench {

// ../work/agent/quv_work_agent next to this binary's directory.
inline std::string DefaultAgentPath()
{
    char szSelf[PATH_MAX] = {0};
    ssize_t n = readlink("/proc/self/exe", szSelf, sizeof(szSelf) - 1);
    std::string strSelf = n > 0 ? std::string(szSelf, static_cast<size_t>(n)) : std::string(".");
    return strSelf.substr(0, strSelf.rfind('/')) + "/../work/agent/quv_work_agent";
}

inline bool WriteAll(int fd, const std::string& strBytes)
{
    size_t nDone = 0;
    while (nDone < strBytes.size()) {
        ssize_t n = write(fd, strBytes.data() + nDone, strBytes.size() - nDone);
        if (n <= 0) {
            return false;
        }
        nDone += static_cast<size_t>(n);
    }
    return true;
}

// A listening socket on 127.0.0.1 at a free port, or -1 (reported).
inline int ListenLoopback(int& nPort)
{
    int fdListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nAddrLen = sizeof(addr);
    if (fdListen < 0 || bind(fdListen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(fdListen, 4) != 0 || getsockname(fdListen, reinterpret_cast<sockaddr*>(&addr), &nAddrLen) != 0) {
        perror("listen");
        if (fdListen >= 0) {
            close(fdListen);
        }
        return -1;
    }
    nPort = ntohs(addr.sin_port);
    return fdListen;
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
