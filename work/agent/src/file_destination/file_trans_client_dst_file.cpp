// The destination file of one work: naming, the part file, writing,
// publishing, removal.
#include "file_trans_client_dst_file.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <string>
#include <vector>

#include "log.h"
#include "path_util.h"

using namespace file_client;

namespace dst_file {

namespace {
const int OPEN_FLAGS = O_WRONLY | O_SYNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
const mode_t DIR_MODE = 0755;
// Nobody else reads a part file while it fills.
const mode_t PART_MODE = 0600;
// Names tried for a part file when others' files take the first ones.
const int PART_NAME_TRIES = 16;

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

// Runs fn with the filesystem identity of "daemon" when bAsDaemon, else the
// agent's own.
template <class F>
int AsUser(bool bAsDaemon, int& nErrno, F fn)
{
    CFsIdentity identity;
    if (bAsDaemon) {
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
    return fn();
}

// Only a regular file at the destination name may be replaced (a link, a
// FIFO or a device is refused); with 0x8000 only one that "daemon" may
// write, which the kernel checks as it opens it for writing as daemon.
// bExists tells whether one stands there.
int CheckDstName(const FileTransClient& work, bool& bExists, int& nErrno)
{
    struct stat st;
    bExists = lstat(work.strDstFile.c_str(), &st) == 0;
    if (!bExists) {
        return 0;
    }
    if (!S_ISREG(st.st_mode)) {
        nErrno = EINVAL;
        return RET_DST_OPEN_FAILED;
    }
    if (!AsDaemon(work)) {
        return 0;
    }
    return AsUser(true, nErrno, [&work, &nErrno]() {
        int fd = open(work.strDstFile.c_str(), OPEN_FLAGS);
        if (fd < 0) {
            nErrno = errno;
            return RET_DST_OPEN_FAILED;
        }
        close(fd);
        return 0;
    });
}

// Makes one folder with exactly DIR_MODE, whatever the umask takes off:
// the mode is set through a descriptor, so an entry swapped in meanwhile is
// never followed. True when it was made or stood there already.
bool MakeFolder(const std::string& strFolder)
{
    if (mkdir(strFolder.c_str(), DIR_MODE) != 0) {
        return errno == EEXIST;
    }
    const int fd = open(strFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool bOk = fchmod(fd, DIR_MODE) == 0;
    close(fd);
    return bOk;
}

// Every missing level of strFolder, from the top.
bool MakeFolders(const std::string& strFolder)
{
    size_t pos = 0;  // a leading "/" names no level to make
    do {
        pos = strFolder.find('/', pos + 1);
        const std::string strLevel = strFolder.substr(0, pos);
        struct stat st;
        if (stat(strLevel.c_str(), &st) != 0 && !MakeFolder(strLevel)) {
            return false;
        }
    } while (pos != std::string::npos);
    return true;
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
        return MakeFolder(strFolder);
    }
    if ((work.nFlag & FLAG_CREATE_DIRS) != 0) {
        return MakeFolders(strFolder);
    }
    return false;
}

int CreateExclusive(const std::string& strFile)
{
    return open(strFile.c_str(), OPEN_FLAGS | O_CREAT | O_EXCL, PART_MODE);
}

// The part file, created new under the first free of its names: a file
// that takes a name is not ours to remove (a killed agent's own are removed
// at the next start), so it stays as it is. -1 with errno on failure.
int CreatePartFile(FileTransClient& work)
{
    const std::string strFirst = PartFileOf(work);
    for (int i = 0; i < PART_NAME_TRIES; ++i) {
        work.strPartFile = i == 0 ? strFirst : strFirst + "." + std::to_string(i);
        int fd = CreateExclusive(work.strPartFile);
        if (fd < 0 && errno == ENOENT && CreateFolder(work)) {
            fd = CreateExclusive(work.strPartFile);
        }
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    errno = EEXIST;
    return -1;
}

bool NamesOurPart(const FileTransClient& work, const struct stat& st)
{
    return S_ISREG(st.st_mode) && st.st_dev == work.nPartDev && st.st_ino == work.nPartIno;
}

// Whether the path still names the work's part file: 0, RET_DST_OPEN_FAILED
// when it names nothing, RET_WRITE_FAILED when it names another file.
int CheckIsOurPart(const FileTransClient& work, const std::string& strPath, int& nErrno)
{
    struct stat st;
    if (lstat(strPath.c_str(), &st) != 0) {
        nErrno = errno;
        return nErrno == ENOENT ? RET_DST_OPEN_FAILED : RET_WRITE_FAILED;
    }
    return NamesOurPart(work, st) ? 0 : RET_WRITE_FAILED;
}
// The part path still names the work's file, which holds nNowPos bytes:
// 0, RET_DST_OPEN_FAILED (gone) or RET_WRITE_FAILED; lDiskSize is its size.
int CheckPartAsWritten(const FileTransClient& work, int& nErrno, uint64_t& lDiskSize)
{
    int nCode = CheckIsOurPart(work, work.strPartFile, nErrno);
    if (nCode != 0) {
        return nCode;
    }
    struct stat st;
    if (fstat(work.nDstFd, &st) != 0) {
        nErrno = errno;
        return RET_WRITE_FAILED;
    }
    lDiskSize = static_cast<uint64_t>(st.st_size);
    return lDiskSize == work.nNowPos ? 0 : RET_WRITE_FAILED;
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

std::string PartFileOf(const FileTransClient& work)
{
    const std::string strName = tovr_lib::PathFile(work.strDstFile);
    return work.strDstFile.substr(0, work.strDstFile.size() - strName.size()) + PART_FILE_PREFIX +
           std::to_string(work.nWorkId);
}

int OpenAtStart(FileTransClient& work, CPartFileRecord& record, uint32_t nSrcAccessBit, int& nErrno)
{
    Discard(work, record);
    nErrno = 0;
    FixDstFileName(work);
    if (work.strDstFile.empty() || tovr_lib::PathFile(work.strDstFile).empty()) {
        nErrno = ENOENT;
        return RET_DST_OPEN_FAILED;
    }
    work.nDstMode = nSrcAccessBit & 0777;
    bool bDstExists = false;
    int nCode = CheckDstName(work, bDstExists, nErrno);
    if (nCode != 0) {
        return nCode;
    }
    work.bPartAsDaemon = AsDaemon(work) && !bDstExists;
    int fd = -1;
    nCode = AsUser(work.bPartAsDaemon, nErrno, [&work, &nErrno, &fd]() {
        fd = CreatePartFile(work);
        if (fd < 0) {
            nErrno = errno;
            return RET_DST_OPEN_FAILED;
        }
        return 0;
    });
    if (nCode != 0) {
        return nCode;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        nErrno = errno;
        close(fd);
        return RET_DST_OPEN_FAILED;
    }
    work.nDstFd = fd;
    work.nPartDev = st.st_dev;
    work.nPartIno = st.st_ino;
    work.bDstCreated = true;
    record.Add(work.strPartFile, st);
    if (work.strPartFile != PartFileOf(work)) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CFileWriteThread::RspFileAgentGet(the part file name is taken by a file we did not create, we "
                      "leave it and use another, work id: %u, taken: %s, part file: %s)",
                      work.nWorkId, PartFileOf(work).c_str(), work.strPartFile.c_str());
    }
    return 0;
}

int OpenToContinue(FileTransClient& work, int& nErrno)
{
    if (work.nDstFd >= 0) {
        return 0;
    }
    if (!work.bDstCreated) {
        nErrno = ENOENT;
        return RET_DST_OPEN_FAILED;
    }
    int fd = open(work.strPartFile.c_str(), OPEN_FLAGS);
    if (fd < 0) {
        nErrno = errno;
        return RET_DST_OPEN_FAILED;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !NamesOurPart(work, st)) {
        close(fd);
        return RET_WRITE_FAILED;
    }
    work.nDstFd = fd;
    return 0;
}

int WriteBlock(FileTransClient& work, const char* pData, uint32_t nLen, int& nErrno, uint64_t& lDiskSize)
{
    assert(work.nDstFd >= 0);
    nErrno = 0;
    int nCode = CheckPartAsWritten(work, nErrno, lDiskSize);
    if (nCode != 0) {
        return nCode;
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
        pData += n;
        nLeft -= static_cast<uint32_t>(n);
        lOffset += static_cast<uint64_t>(n);
    }
    return 0;
}

namespace {
// The owner and group the published file gets: those of the regular file it
// replaces, else "daemon"'s with 0x8000, else the part file's own.
int TakeOwnerOfReplaced(const FileTransClient& work, int& nErrno)
{
    struct stat stPart;
    if (fstat(work.nDstFd, &stPart) != 0) {
        nErrno = errno;
        return RET_WRITE_FAILED;
    }
    uint32_t nUid = stPart.st_uid;
    uint32_t nGid = stPart.st_gid;
    struct stat stOld;
    if (lstat(work.strDstFile.c_str(), &stOld) == 0 && S_ISREG(stOld.st_mode)) {
        nUid = stOld.st_uid;
        nGid = stOld.st_gid;
    } else if (AsDaemon(work) && !LookupUser(DAEMON_USER, nUid, nGid)) {
        return RET_NO_DAEMON_USER;
    }
    if ((nUid != stPart.st_uid || nGid != stPart.st_gid) && fchown(work.nDstFd, nUid, nGid) != 0) {
        nErrno = errno;
        return RET_WRITE_FAILED;
    }
    return 0;
}
}  // namespace

int Publish(FileTransClient& work, CPartFileRecord& record, int& nErrno)
{
    assert(work.nDstFd >= 0);
    nErrno = 0;
    uint64_t lDiskSize = 0;
    int nCode = CheckPartAsWritten(work, nErrno, lDiskSize);
    if (nCode == 0) {
        nCode = TakeOwnerOfReplaced(work, nErrno);
    }
    if (nCode != 0) {
        return nCode;
    }
    // Exactly the source's bits, whatever the agent's umask (and after the
    // owner, whose change would clear setuid and setgid).
    if (fchmod(work.nDstFd, static_cast<mode_t>(work.nDstMode)) != 0) {
        nErrno = errno;
        return RET_WRITE_FAILED;
    }
    nCode = AsUser(work.bPartAsDaemon, nErrno, [&work, &nErrno]() {
        if (rename(work.strPartFile.c_str(), work.strDstFile.c_str()) != 0) {
            nErrno = errno;
            return RET_DST_OPEN_FAILED;
        }
        return 0;
    });
    if (nCode != 0) {
        return nCode;
    }
    record.Remove(work.nPartDev, work.nPartIno);
    work.bDstCreated = false;
    Close(work);
    // Someone who swapped the part file just before the rename published
    // their file, not ours.
    return CheckIsOurPart(work, work.strDstFile, nErrno) == 0 ? 0 : RET_WRITE_FAILED;
}

void Close(FileTransClient& work)
{
    if (work.nDstFd >= 0) {
        close(work.nDstFd);
        work.nDstFd = -1;
    }
}

void Discard(FileTransClient& work, CPartFileRecord& record)
{
    Close(work);
    if (!work.bDstCreated) {
        return;
    }
    work.bDstCreated = false;
    struct stat st;
    if (lstat(work.strPartFile.c_str(), &st) == 0 && NamesOurPart(work, st)) {
        unlink(work.strPartFile.c_str());
    }
    record.Remove(work.nPartDev, work.nPartIno);
}

}  // namespace dst_file
