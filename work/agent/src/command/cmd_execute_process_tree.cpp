#include "cmd_execute_process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

namespace cmd_process_tree {

namespace {

// Rounds of the stop-and-rescan loop: each round can only find processes
// forked before the previous round stopped their parents.
const int MAX_STOP_ROUNDS = 8;

// Parent pid from /proc/<pid>/stat; -1 when the process is gone.
pid_t ParentOf(pid_t nPid)
{
    char szPath[64];
    snprintf(szPath, sizeof(szPath), "/proc/%d/stat", static_cast<int>(nPid));
    int fd = open(szPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    char szStat[512];
    ssize_t n = read(fd, szStat, sizeof(szStat) - 1);
    close(fd);
    if (n <= 0) {
        return -1;
    }
    szStat[n] = '\0';
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
    const char* pEnd = strrchr(szStat, ')');
    if (pEnd == nullptr || pEnd[1] == '\0' || pEnd[2] == '\0') {
        return -1;
    }
    const char* pPpid = strchr(pEnd + 3, ' ');
    return pPpid != nullptr ? static_cast<pid_t>(strtol(pPpid + 1, nullptr, 10)) : -1;
}

}  // namespace

std::vector<pid_t> Descendants(pid_t nRoot)
{
    std::multimap<pid_t, pid_t> children;
    DIR* pDir = opendir("/proc");
    if (pDir == nullptr) {
        return {};
    }
    while (struct dirent* pEntry = readdir(pDir)) {
        if (pEntry->d_name[0] < '1' || pEntry->d_name[0] > '9') {
            continue;
        }
        const pid_t nPid = static_cast<pid_t>(strtol(pEntry->d_name, nullptr, 10));
        const pid_t nParent = ParentOf(nPid);
        if (nParent > 0) {
            children.emplace(nParent, nPid);
        }
    }
    closedir(pDir);

    std::vector<pid_t> found;
    std::vector<pid_t> pending{nRoot};
    while (!pending.empty()) {
        pid_t nParent = pending.back();
        pending.pop_back();
        auto range = children.equal_range(nParent);
        for (auto it = range.first; it != range.second; ++it) {
            found.push_back(it->second);
            pending.push_back(it->second);
        }
    }
    return found;
}

void KillTree(pid_t nRoot)
{
    kill(nRoot, SIGSTOP);
    kill(-nRoot, SIGSTOP);
    std::set<pid_t> stopped;
    for (int nRound = 0; nRound < MAX_STOP_ROUNDS; ++nRound) {
        bool bNew = false;
        for (pid_t nPid : Descendants(nRoot)) {
            if (stopped.insert(nPid).second) {
                kill(nPid, SIGSTOP);
                bNew = true;
            }
        }
        if (!bNew) {
            break;
        }
    }
    kill(-nRoot, SIGKILL);
    for (pid_t nPid : stopped) {
        kill(nPid, SIGKILL);
    }
    kill(nRoot, SIGKILL);
}

}  // namespace cmd_process_tree
