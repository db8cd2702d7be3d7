#include "state_dump_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "log.h"

FILE* OpenStateDumpFile(const char* pszPath, const char* pszWho)
{
    int fd = open(pszPath, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0640);
    FILE* pFile = fd >= 0 ? fdopen(fd, "a") : nullptr;
    if (pFile == nullptr) {
        const int nErrno = errno;
        if (fd >= 0) {
            close(fd);
        }
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "%s::PrintAgentInfo(need print agent info, but open file '%s' is error, errno: %d)", pszWho,
                      pszPath, nErrno);
    }
    return pFile;
}
