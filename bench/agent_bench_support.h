// Shared by the benchmarks that run the real quv_work_agent as a work
// server would: where the agent binary is and a blocking write.
#ifndef QUV_BENCH_AGENT_BENCH_SUPPORT_H
#define QUV_BENCH_AGENT_BENCH_SUPPORT_H

#include <limits.h>
#include <unistd.h>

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

}  // namespace agent_bench

#endif
