// The destination file of one work: naming, opening, writing, removal.
#include "file_trans_client_dst_file.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <vector>

#include "path_util.h"

using namespace file_client;

namespace dst_file {

namespace {
const int OPEN_FLAGS = O_WRONLY | O_SYNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
const mode_t DIR_MODE = 0755;

// Switches the calling thread's filesystem identity to a user and back.
// setfsuid acts on the calling thread only, so the other threads keep root's.
class CFsIdentity {
public:
    CFsIdentity() : m_bSwitched(false) {}
    ~CFsIdentity() { Restore(); }
    bool SwitchTo(uint32_t nUid, uint32_t nGid)
    {
        setfsgid(nGid);
        setfsuid(nUid);
        m_bSwitched = true;
        // setfsuid reports the previous value; asking again tells the current one.
        return static_cast<uint32_t>(setfsuid(nUid)) == nUid && static_cast<uint32_t>(setfsgid(nGid)) == nGid;
    }
    void Restore()
    {
        if (m_bSwitched) {
            setfsuid(0);
            setfsgid(0);
            m_bSwitched = false;
        }
    }

private:
    bool m_bSwitched;
};

bool IsTransit(const FileTransClient& work)
{
    return (work.nFlag & FLAG_TRANSIT_CACHE) != 0;
}
bool AsDaemon(const FileTransClient& work)
{
    return (work.nFlag & FLAG_AS_DAEMON) != 0 && !IsTransit(work);
}

// Opens an existing file, or creates one exclusively: a file that appears in
// between is opened on the next turn, never truncated by the create.
int OpenOrCreate(const std::string& strFile, mode_t mode, bool& bCreated)
{
    for (int nTurn = 0; nTurn < 2; ++nTurn) {
        int fd = open(strFile.c_str(), OPEN_FLAGS);
        if (fd >= 0 || errno != ENOENT) {
            bCreated = false;
            return fd;
        }
        fd = open(strFile.c_str(), OPEN_FLAGS | O_CREAT | O_EXCL, mode);
        if (fd >= 0 || errno != EEXIST) {
            bCreated = fd >= 0;
            return fd;
        }
    }
    return -1;
}

// Creates the missing folder of the file: one level for a transit-cache
// work, every level with 0x2000. False when nothing may be created.
bool CreateFolder(const FileTransClient& work)
{
    const std::string strFolder = tovr_lib::PathFolder(work.strDstFile);
    if (strFolder.empty()) {
        return false;
    }
    if (IsTransit(work)) {
        return mkdir(strFolder.c_str(), DIR_MODE) == 0 || errno == EEXIST;
    }
    if ((work.nFlag & FLAG_CREATE_DIRS) != 0) {
        return tovr_lib::CreateDirs(strFolder) == 0;
    }
    return false;
}

int OpenFile(FileTransClient& work, mode_t mode, int& nErrno)
{
    bool bCreated = false;
    int fd = OpenOrCreate(work.strDstFile, mode, bCreated);
    if (fd < 0 && errno == ENOENT && CreateFolder(work)) {
        fd = OpenOrCreate(work.strDstFile, mode, bCreated);
    }
    if (fd < 0) {
        nErrno = errno;
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        nErrno = EINVAL;
        close(fd);
        if (bCreated) {
            unlink(work.strDstFile.c_str());
        }
        return -1;
    }
    work.bDstCreated = bCreated;
    return fd;
}

int OpenCode(const FileTransClient& work, int nErrno)
{
    if (AsDaemon(work) && (nErrno == EACCES || nErrno == EPERM)) {
        return access(work.strDstFile.c_str(), F_OK) == 0 ? RET_DST_FILE_DENIED : RET_DST_FOLDER_DENIED;
    }
    return RET_DST_OPEN_FAILED;
}
}  // namespace

bool LookupUser(const char* pszUser, uint32_t& nUid, uint32_t& nGid)
{
    struct passwd pw;
    struct passwd* pResult = nullptr;
    std::vector<char> buf(16384);
    if (getpwnam_r(pszUser, &pw, buf.data(), buf.size(), &pResult) != 0 || pResult == nullptr) {
        return false;
    }
    nUid = pw.pw_uid;
    nGid = pw.pw_gid;
    return true;
}

void FixDstFileName(FileTransClient& work)
{
    if (!tovr_lib::IsDir(work.strDstPath)) {
        work.strDstFile = work.strDstPath;
        return;
    }
    if ((work.nFlag & FLAG_NAME_FROM_FIRST_SRC) != 0) {
        work.strDstFile = work.strDstPath + "/" + tovr_lib::PathFile(work.strFirstSrcFile);
    } else if (!IsTransit(work)) {
        work.strDstFile = work.strDstPath + "/" + tovr_lib::PathFile(work.strSrcFile);
    }
}

int OpenAtStart(FileTransClient& work, uint32_t nSrcAccessBit, int& nErrno)
{
    Close(work);
    work.bDstCreated = false;
    work.bDstWritten = false;
    nErrno = 0;
    FixDstFileName(work);
    if (work.strDstFile.empty()) {
        nErrno = ENOENT;
        return RET_DST_OPEN_FAILED;
    }
    const mode_t mode = static_cast<mode_t>(nSrcAccessBit & 0777);
    CFsIdentity identity;
    if (AsDaemon(work)) {
        uint32_t nUid = 0;
        uint32_t nGid = 0;
        if (!LookupUser(DAEMON_USER, nUid, nGid)) {
            return RET_NO_DAEMON_USER;
        }
        if (!identity.SwitchTo(nUid, nGid)) {
            nErrno = EPERM;
            return RET_DST_OPEN_FAILED;
        }
    }
    int fd = OpenFile(work, mode, nErrno);
    identity.Restore();
    if (fd < 0) {
        return OpenCode(work, nErrno);
    }
    work.nDstFd = fd;
    return 0;
}

int OpenToContinue(FileTransClient& work, int& nErrno)
{
    if (work.nDstFd >= 0) {
        return 0;
    }
    int fd = open(work.strDstFile.c_str(), OPEN_FLAGS);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        fd = -1;
        errno = EINVAL;
    }
    if (fd < 0) {
        nErrno = errno;
        return RET_DST_OPEN_FAILED;
    }
    work.nDstFd = fd;
    return 0;
}

int WriteBlock(FileTransClient& work, const char* pData, uint32_t nLen, int& nErrno, uint64_t& lDiskSize)
{
    assert(work.nDstFd >= 0);
    nErrno = 0;
    struct stat st;
    if (fstat(work.nDstFd, &st) != 0) {
        nErrno = errno;
        return RET_WRITE_FAILED;
    }
    lDiskSize = static_cast<uint64_t>(st.st_size);
    // A file that stood there before keeps its bytes until the first block
    // has been written over them.
    const bool bOverwriteOld = !work.bDstCreated && !work.bDstWritten;
    if (!bOverwriteOld && lDiskSize != work.nNowPos) {
        return RET_WRITE_FAILED;
    }
    uint64_t lOffset = work.nNowPos;
    uint32_t nLeft = nLen;
    while (nLeft > 0) {
        ssize_t n = pwrite(work.nDstFd, pData, nLeft, static_cast<off_t>(lOffset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            nErrno = n < 0 ? errno : EIO;
            return nErrno == ENOSPC ? RET_NO_SPACE : RET_WRITE_FAILED;
        }
        work.bDstWritten = true;
        pData += n;
        nLeft -= static_cast<uint32_t>(n);
        lOffset += static_cast<uint64_t>(n);
    }
    if (bOverwriteOld && ftruncate(work.nDstFd, static_cast<off_t>(lOffset)) != 0) {
        nErrno = errno;
        return RET_WRITE_FAILED;
    }
    work.bDstWritten = true;
    return 0;
}

void Close(FileTransClient& work)
{
    if (work.nDstFd >= 0) {
        close(work.nDstFd);
        work.nDstFd = -1;
    }
}

void Discard(FileTransClient& work)
{
    Close(work);
    if (!work.strDstFile.empty() && (work.bDstCreated || work.bDstWritten)) {
        unlink(work.strDstFile.c_str());
    }
}

}  // namespace dst_file
