// The source's check for flag 0x8000: see file_trans_svr_daemon_read.h.
#include "file_trans_svr_daemon_read.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "file_trans_svr_served_file.h"
#include "file_trans_work_codes.h"
#include "fs_identity.h"
#include "log.h"

namespace {
// Whether daemon may open the file that fdPath names for reading. Reopened
// through the descriptor, so the path cannot be swapped between the two
// opens. The open never waits: a FIFO opens at once, and a lease on the
// file is refused (EWOULDBLOCK) only after the permission check has passed.
bool DaemonMayReadOpened(int fdPath)
{
    const int fd = ReopenThroughDescriptor(fdPath, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
        return true;
    }
    return errno == EWOULDBLOCK;
}

// Follows links, as the registration's stat does.
bool DaemonReadsRegisteredFile(const UserIdentity& daemon, const std::string& strSrcFile,
                               const struct stat& stRegistered)
{
    CFsIdentity identity;
    if (!identity.SwitchTo(daemon)) {
        return false;
    }
    const int fdPath = open(strSrcFile.c_str(), O_PATH | O_CLOEXEC);
    if (fdPath < 0) {
        return false;
    }
    struct stat st;
    const bool bMayRead = fstat(fdPath, &st) == 0 && st.st_dev == stRegistered.st_dev &&
                          st.st_ino == stRegistered.st_ino && DaemonMayReadOpened(fdPath);
    close(fdPath);
    return bMayRead;
}
}  // namespace

int CheckDaemonMayRead(uint32_t nWorkId, const std::string& strSrcFile, const struct stat& stRegistered)
{
    UserIdentity daemon;
    if (!LookupUser(DAEMON_USER, daemon)) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CFileTransSvrManager::CreateTransSvr(can not find message of user %s, work id: %u)", DAEMON_USER,
                      nWorkId);
        return file_work::RET_DAEMON_CANNOT_READ;
    }
    if (!DaemonReadsRegisteredFile(daemon, strSrcFile, stRegistered)) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CFileTransSvrManager::CreateTransSvr(denied to open src file, work id: %u, src file: %s)",
                      nWorkId, strSrcFile.c_str());
        return file_work::RET_DAEMON_CANNOT_READ;
    }
    return 0;
}
