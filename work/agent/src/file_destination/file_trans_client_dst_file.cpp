// The destination file of one work: naming, the part file, writing,
// publishing, removal.
#include "file_trans_client_dst_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <string>

#include "fs_identity.h"
#include "log.h"
#include "path_entry.h"
#include "path_util.h"

using namespace file_client;
using namespace file_work;
using path_entry::EntryOf;
using path_entry::FolderOf;

namespace dst_file {

namespace {
const int OPEN_FLAGS = O_WRONLY | O_SYNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
// The folder serves only as the base of the steps' fstatat, openat, renameat
// and unlinkat, so it is opened for the path alone: that needs search
// permission on it, not read (daemon may use a 0711 folder as its own call
// would). Links among its path components are followed: see OpenDstFolder.
const int FOLDER_FLAGS = O_PATH | O_DIRECTORY | O_CLOEXEC;
const mode_t DIR_MODE = 0755;
// Nobody else reads a part file while it fills.
const mode_t PART_MODE = 0600;
// Names tried for a part file when others' files take the first ones.
const int PART_NAME_TRIES = 16;

bool IsTransit(const FileTransClient& work)
{
    return (work.nFlag & FLAG_TRANSIT_CACHE) != 0;
}
bool AsDaemon(const FileTransClient& work)
{
    return (work.nFlag & FLAG_AS_DAEMON) != 0 && !IsTransit(work);
}

// "daemon"'s identity for a 0x8000 work (pDaemon points at it), none for
// another work (pDaemon null). 0 or RET_NO_DAEMON_USER.
int DaemonOf(const FileTransClient& work, UserIdentity& daemon, const UserIdentity*& pDaemon)
{
    pDaemon = nullptr;
    if (!AsDaemon(work)) {
        return 0;
    }
    if (!LookupUser(DAEMON_USER, daemon)) {
        return RET_NO_DAEMON_USER;
    }
    pDaemon = &daemon;
    return 0;
}

// Runs fn with the filesystem identity of pUser, or the agent's own when
// null. fn logs nothing: a log file opened meanwhile would be the user's.
template <class F>
int RunAs(const UserIdentity* pUser, int& nErrno, F fn)
{
    CFsIdentity identity;
    if (pUser != nullptr && !identity.SwitchTo(*pUser)) {
        nErrno = EPERM;
        return RET_DST_OPEN_FAILED;
    }
    return fn();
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
bool CreateFolder(const FileTransClient& work, const std::string& strFolder)
{
    if (IsTransit(work)) {
        return MakeFolder(strFolder);
    }
    if ((work.nFlag & FLAG_CREATE_DIRS) != 0) {
        return MakeFolders(strFolder);
    }
    return false;
}

// The destination's folder, opened once, as "daemon" with 0x8000 (a missing
// one made first where the work may make it): every later step names its
// entries through this descriptor, so a folder or link of the path swapped
// after it changes nothing. Links among the path's components are followed
// as the path stands at this open: opened as daemon, the folder is one
// daemon may reach by this path, and every check made as daemon afterwards
// runs in that very folder, so a link daemon planted leads nowhere daemon
// could not write itself; refusing links would refuse a host's own layout
// (/data -> /srv/data) and keep nothing safer.
int OpenDstFolder(FileTransClient& work, const UserIdentity* pDaemon, int& nErrno)
{
    const std::string strFolder = FolderOf(work.strDstFile);
    return RunAs(pDaemon, nErrno, [&work, &nErrno, &strFolder]() {
        int fd = open(strFolder.c_str(), FOLDER_FLAGS);
        if (fd < 0 && errno == ENOENT && CreateFolder(work, strFolder)) {
            fd = open(strFolder.c_str(), FOLDER_FLAGS);
        }
        if (fd < 0) {
            nErrno = errno;
            return RET_DST_OPEN_FAILED;
        }
        work.nDstDirFd = fd;
        return 0;
    });
}

// The regular file at the destination name, opened for writing as "daemon"
// (the kernel checks daemon may write it); st is its fstat. 0 or
// RET_DST_OPEN_FAILED.
int StatWritableByDaemon(const FileTransClient& work, const UserIdentity& daemon, struct stat& st, int& nErrno)
{
    return RunAs(&daemon, nErrno, [&work, &st, &nErrno]() {
        const int fd = openat(work.nDstDirFd, EntryOf(work.strDstFile).c_str(), OPEN_FLAGS);
        if (fd < 0) {
            nErrno = errno;
            return RET_DST_OPEN_FAILED;
        }
        const bool bRegular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        close(fd);
        nErrno = bRegular ? 0 : EINVAL;
        return bRegular ? 0 : RET_DST_OPEN_FAILED;
    });
}

// Only a regular file at the destination name may be replaced (a link, a
// FIFO or a device is refused); with 0x8000 only one that "daemon" may
// write. bExists tells whether one stands there.
int CheckDstName(const FileTransClient& work, const UserIdentity* pDaemon, bool& bExists, int& nErrno)
{
    struct stat st;
    bExists = fstatat(work.nDstDirFd, EntryOf(work.strDstFile).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!bExists) {
        return 0;
    }
    if (!S_ISREG(st.st_mode)) {
        nErrno = EINVAL;
        return RET_DST_OPEN_FAILED;
    }
    return pDaemon == nullptr ? 0 : StatWritableByDaemon(work, *pDaemon, st, nErrno);
}

// The part file, created new under the first free of its names: a file
// that takes a name is not ours to remove (a killed agent's own are removed
// at the next start), so it stays as it is. -1 with errno on failure.
int CreatePartFile(FileTransClient& work)
{
    const std::string strFirst = PartFileOf(work);
    for (int i = 0; i < PART_NAME_TRIES; ++i) {
        work.strPartFile = i == 0 ? strFirst : strFirst + "." + std::to_string(i);
        const int fd =
            openat(work.nDstDirFd, EntryOf(work.strPartFile).c_str(), OPEN_FLAGS | O_CREAT | O_EXCL, PART_MODE);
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

// Whether the entry of the work's folder still names its part file: 0,
// RET_DST_OPEN_FAILED when it names nothing, RET_DST_WRITE_FAILED when it names
// another file.
int CheckIsOurPart(const FileTransClient& work, const std::string& strEntry, int& nErrno)
{
    struct stat st;
    if (fstatat(work.nDstDirFd, strEntry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        nErrno = errno;
        return nErrno == ENOENT ? RET_DST_OPEN_FAILED : RET_DST_WRITE_FAILED;
    }
    return NamesOurPart(work, st) ? 0 : RET_DST_WRITE_FAILED;
}
// The part file's name still names the work's file, which holds nNowPos
// bytes: 0, RET_DST_OPEN_FAILED (gone) or RET_DST_WRITE_FAILED; lDiskSize is its
// size.
int CheckPartAsWritten(const FileTransClient& work, int& nErrno, uint64_t& lDiskSize)
{
    int nCode = CheckIsOurPart(work, EntryOf(work.strPartFile), nErrno);
    if (nCode != 0) {
        return nCode;
    }
    struct stat st;
    if (fstat(work.nDstFd, &st) != 0) {
        nErrno = errno;
        return RET_DST_WRITE_FAILED;
    }
    lDiskSize = static_cast<uint64_t>(st.st_size);
    return lDiskSize == work.nNowPos ? 0 : RET_DST_WRITE_FAILED;
}
}  // namespace

std::string FileInDir(const std::string& strDstDir, const std::string& strSrcFile)
{
    return strDstDir + "/" + tovr_lib::PathFile(strSrcFile);
}

void FixDstFileName(FileTransClient& work)
{
    if (!tovr_lib::IsDir(work.strDstPath)) {
        work.strDstFile = work.strDstPath;
        return;
    }
    if ((work.nFlag & FLAG_NAME_FROM_FIRST_SRC) != 0) {
        work.strDstFile = FileInDir(work.strDstPath, work.strFirstSrcFile);
    } else if (!IsTransit(work)) {
        work.strDstFile = FileInDir(work.strDstPath, work.strSrcFile);
    }
}

std::string PartFileOf(const FileTransClient& work)
{
    const std::string strName = EntryOf(work.strDstFile);
    return work.strDstFile.substr(0, work.strDstFile.size() - strName.size()) + PART_FILE_PREFIX +
           std::to_string(work.nWorkId);
}

namespace {
// The part file created, as pUser (the agent when null), and recorded.
int CreateAndRecordPart(FileTransClient& work, CPartFileRecord& record, const UserIdentity* pUser, int& nErrno)
{
    int fd = -1;
    const int nCode = RunAs(pUser, nErrno, [&work, &nErrno, &fd]() {
        fd = CreatePartFile(work);
        nErrno = fd < 0 ? errno : 0;
        return fd < 0 ? RET_DST_OPEN_FAILED : 0;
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
    return 0;
}

// The folder opened, the name checked, the part file created and recorded.
int StartPartFile(FileTransClient& work, CPartFileRecord& record, int& nErrno)
{
    UserIdentity daemon;
    const UserIdentity* pDaemon = nullptr;
    int nCode = DaemonOf(work, daemon, pDaemon);
    if (nCode == 0) {
        nCode = OpenDstFolder(work, pDaemon, nErrno);
    }
    bool bDstExists = false;
    if (nCode == 0) {
        nCode = CheckDstName(work, pDaemon, bDstExists, nErrno);
    }
    if (nCode != 0) {
        return nCode;
    }
    // A new file of a 0x8000 work is created, and renamed, as daemon, so the
    // kernel checks daemon may create in the folder; daemon needs no right
    // on the folder of a file it may write, which the agent replaces itself.
    work.bPartAsDaemon = pDaemon != nullptr && !bDstExists;
    return CreateAndRecordPart(work, record, work.bPartAsDaemon ? pDaemon : nullptr, nErrno);
}
}  // namespace

int OpenAtStart(FileTransClient& work, CPartFileRecord& record, uint32_t nSrcAccessBit, int& nErrno)
{
    Discard(work, record);
    nErrno = 0;
    FixDstFileName(work);
    const std::string strEntry = EntryOf(work.strDstFile);
    if (strEntry.empty() || strEntry == "." || strEntry == "..") {
        nErrno = strEntry.empty() ? ENOENT : EISDIR;  // what their open would say
        return RET_DST_OPEN_FAILED;
    }
    work.nDstMode = nSrcAccessBit & 0777;
    const int nCode = StartPartFile(work, record, nErrno);
    if (nCode != 0) {
        Close(work);
        return nCode;
    }
    if (work.strPartFile != PartFileOf(work)) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CFileWriteThread::RspFileAgentGet(the part file name is taken by a file we did not create, we "
                      "leave it and use another, work id: %u, taken: %s, part file: %s)",
                      work.nWorkId, PartFileOf(work).c_str(), work.strPartFile.c_str());
    }
    return 0;
}

int OpenToContinue(const FileTransClient& work, int& nErrno)
{
    if (work.nDstFd >= 0) {
        return 0;
    }
    // Only the block at 0 makes the part file, and the work holds it open
    // until it ends: a work without it never started its file.
    nErrno = ENOENT;
    return RET_DST_OPEN_FAILED;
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
            return nErrno == ENOSPC ? RET_DST_NO_SPACE : RET_DST_WRITE_FAILED;
        }
        pData += n;
        nLeft -= static_cast<uint32_t>(n);
        lOffset += static_cast<uint64_t>(n);
    }
    return 0;
}

namespace {
// The bits a file keeps when a user without privilege writes it: the kernel
// clears setuid, and setgid where group-execute makes it a setgid program,
// so that nobody can hand another user's identity a program of their own.
mode_t KeptByUnprivilegedWrite(mode_t mode)
{
    mode &= ~static_cast<mode_t>(S_ISUID);
    if ((mode & S_IXGRP) != 0) {
        mode &= ~static_cast<mode_t>(S_ISGID);
    }
    return mode;
}

// What the published file gets: the owner, group and permission bits
// (setuid, setgid and sticky included) of the regular file it replaces, as
// a file overwritten in place keeps them; with 0x8000 only a file daemon
// may still write lends them, and loses what daemon's own write would take
// off. A new file gets "daemon"'s owner and group with 0x8000, else keeps
// the part file's, and the source's bits.
int TakeOwnerAndModeOfReplaced(const FileTransClient& work, const UserIdentity* pDaemon, int& nErrno)
{
    struct stat stPart;
    if (fstat(work.nDstFd, &stPart) != 0) {
        nErrno = errno;
        return RET_DST_WRITE_FAILED;
    }
    uint32_t nUid = pDaemon != nullptr ? pDaemon->nUid : stPart.st_uid;
    uint32_t nGid = pDaemon != nullptr ? pDaemon->nGid : stPart.st_gid;
    mode_t mode = static_cast<mode_t>(work.nDstMode);
    struct stat stOld;
    if (fstatat(work.nDstDirFd, EntryOf(work.strDstFile).c_str(), &stOld, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(stOld.st_mode)) {
        const int nCode = pDaemon == nullptr ? 0 : StatWritableByDaemon(work, *pDaemon, stOld, nErrno);
        if (nCode != 0) {
            return nCode;
        }
        nUid = stOld.st_uid;
        nGid = stOld.st_gid;
        mode = stOld.st_mode & 07777;
        if (pDaemon != nullptr) {
            mode = KeptByUnprivilegedWrite(mode);
        }
    }
    if ((nUid != stPart.st_uid || nGid != stPart.st_gid) && fchown(work.nDstFd, nUid, nGid) != 0) {
        nErrno = errno;
        return RET_DST_WRITE_FAILED;
    }
    // Exactly these bits, whatever the agent's umask, and after the owner,
    // whose change clears setuid and setgid.
    if (fchmod(work.nDstFd, mode) != 0) {
        nErrno = errno;
        return RET_DST_WRITE_FAILED;
    }
    return 0;
}
}  // namespace

int Publish(FileTransClient& work, CPartFileRecord& record, int& nErrno)
{
    assert(work.nDstFd >= 0 && work.nDstDirFd >= 0);
    nErrno = 0;
    UserIdentity daemon;
    const UserIdentity* pDaemon = nullptr;
    int nCode = DaemonOf(work, daemon, pDaemon);
    uint64_t lDiskSize = 0;
    if (nCode == 0) {
        nCode = CheckPartAsWritten(work, nErrno, lDiskSize);
    }
    if (nCode == 0) {
        nCode = TakeOwnerAndModeOfReplaced(work, pDaemon, nErrno);
    }
    if (nCode == 0) {
        nCode = RunAs(work.bPartAsDaemon ? pDaemon : nullptr, nErrno, [&work, &nErrno]() {
            if (renameat(work.nDstDirFd, EntryOf(work.strPartFile).c_str(), work.nDstDirFd,
                         EntryOf(work.strDstFile).c_str()) != 0) {
                nErrno = errno;
                return RET_DST_OPEN_FAILED;
            }
            return 0;
        });
    }
    if (nCode != 0) {
        return nCode;
    }
    record.Remove(work.nPartDev, work.nPartIno);
    work.bDstCreated = false;
    // Someone who swapped the part file just before the rename published
    // their file, not ours.
    nCode = CheckIsOurPart(work, EntryOf(work.strDstFile), nErrno) == 0 ? 0 : RET_DST_WRITE_FAILED;
    Close(work);
    return nCode;
}

void Close(FileTransClient& work)
{
    for (int* pFd : {&work.nDstFd, &work.nDstDirFd}) {
        if (*pFd >= 0) {
            close(*pFd);
            *pFd = -1;
        }
    }
}

void Discard(FileTransClient& work, CPartFileRecord& record)
{
    if (work.bDstCreated) {
        work.bDstCreated = false;
        const std::string strEntry = EntryOf(work.strPartFile);
        struct stat st;
        if (fstatat(work.nDstDirFd, strEntry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && NamesOurPart(work, st)) {
            unlinkat(work.nDstDirFd, strEntry.c_str(), 0);
        }
        record.Remove(work.nPartDev, work.nPartIno);
    }
    Close(work);
}

}  // namespace dst_file
