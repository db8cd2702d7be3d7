#include "restart_shell.h"

#include <sys/wait.h>

#include <cstdlib>

#include "log.h"

int RunRestartShellCommand(const std::string& strShell)
{
    const int nRaw = system(strShell.c_str());
    if (nRaw == -1) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR, "CProcessCommon::DealHeartbeatTimeout(run restart shell failed)");
        return -1;
    }
    const int nStatus = WIFEXITED(nRaw) ? WEXITSTATUS(nRaw) : 128 + WTERMSIG(nRaw);
    if (nStatus != 0) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR,
                      "CProcessCommon::DealHeartbeatTimeout(the restart shell failed, exit status: %d, shell: %s)",
                      nStatus, strShell.c_str());
    }
    return nStatus;
}
