// CPartFileRecord: the on-disk record of part files in flight.
#include "file_trans_client_part_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "file_trans_client_work.h"
#include "log.h"
#include "path_entry.h"

namespace {
// One page: a slot is written whole or not at all.
const size_t SLOT_SIZE = 4096;

std::string Absolute(const std::string& strPath)
{
    if (strPath.empty() || strPath[0] == '/') {
        return strPath;
    }
    char szCwd[4096];
    if (getcwd(szCwd, sizeof(szCwd)) == nullptr) {
        return std::string();
    }
    return std::string(szCwd) + "/" + strPath;
}

// Writes slot nSlot whole: the line (a free slot: none), then zeros to the
// end of the page, so that a slot holds nothing but one line or nothing.
bool WriteSlot(int fd, size_t nSlot, const std::string& strLine)
{
    char slot[SLOT_SIZE] = {};
    memcpy(slot, strLine.data(), strLine.size());
    const char* pData = slot;
    size_t nLen = SLOT_SIZE;
    off_t nOffset = static_cast<off_t>(nSlot * SLOT_SIZE);
    while (nLen > 0) {
        const ssize_t n = pwrite(fd, pData, nLen, nOffset);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            errno = n < 0 ? errno : EIO;
            return false;
        }
        pData += n;
        nLen -= static_cast<size_t>(n);
        nOffset += n;
    }
    return true;
}

struct RecordedPart {
    unsigned long long nDev = 0;
    unsigned long long nIno = 0;
    unsigned int nUid = 0;
    std::string strPath;
};

// "<dev> <ino> <uid> <path>" (the line without its newline), the path
// absolute and named like a part file; false for anything else (a torn or
// foreign line).
bool ParseLine(const std::string& strLine, RecordedPart& part)
{
    int nPathAt = 0;
    if (sscanf(strLine.c_str(), "%llu %llu %u %n", &part.nDev, &part.nIno, &part.nUid, &nPathAt) != 3 || nPathAt <= 0 ||
        strLine.find('\0') != std::string::npos) {
        return false;
    }
    part.strPath = strLine.substr(static_cast<size_t>(nPathAt));
    return !part.strPath.empty() && part.strPath[0] == '/' &&
           path_entry::EntryOf(part.strPath)
                   .compare(0, strlen(file_client::PART_FILE_PREFIX), file_client::PART_FILE_PREFIX) == 0;
}
// The folder's entry is still the part file the line recorded: a regular
// file of that device, inode and owner.
bool IsRecordedPart(int dirFd, const std::string& strEntry, const RecordedPart& part)
{
    struct stat st;
    return fstatat(dirFd, strEntry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
           st.st_dev == part.nDev && st.st_ino == part.nIno && st.st_uid == part.nUid;
}
}  // namespace

CPartFileRecord::~CPartFileRecord()
{
    tovr_lib::CAutoLock lock(m_lock);
    CloseLocked();
}

void CPartFileRecord::CloseLocked()
{
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
    }
    m_vecSlotUsed.clear();
    m_mapSlot.clear();
}

void CPartFileRecord::Open(const std::string& strFile)
{
    tovr_lib::CAutoLock lock(m_lock);
    CloseLocked();
    if (strFile.empty()) {
        return;
    }
    const int fd = open(strFile.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1 ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CPartFileRecord::Open(the record of part files is not a file of our own, we keep none, file: "
                      "%s, errno: %d)",
                      strFile.c_str(), fd < 0 ? errno : 0);
        if (fd >= 0) {
            close(fd);
        }
        return;
    }
    m_fd = fd;
}

bool CPartFileRecord::Enabled()
{
    tovr_lib::CAutoLock lock(m_lock);
    return m_fd >= 0;
}

void CPartFileRecord::RemoveLeftovers()
{
    std::vector<std::string> vecLines;
    {
        tovr_lib::CAutoLock lock(m_lock);
        if (m_fd < 0) {
            return;
        }
        ReadLinesLocked(vecLines);
        if (ftruncate(m_fd, 0) != 0) {
            tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                          "CPartFileRecord::RemoveLeftovers(empty the record of part files is failed, errno: %d)",
                          errno);
        }
    }
    for (const std::string& strLine : vecLines) {
        RemoveLeftoverOf(strLine);
    }
}

void CPartFileRecord::ReadLinesLocked(std::vector<std::string>& vecLines)
{
    char slot[SLOT_SIZE];
    for (off_t nOffset = 0;; nOffset += static_cast<off_t>(SLOT_SIZE)) {
        const ssize_t n = pread(m_fd, slot, SLOT_SIZE, nOffset);
        if (n < 0) {
            tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                          "CPartFileRecord::RemoveLeftovers(read the record of part files is failed, the part files "
                          "its lines from here on name stay, offset: %lld, errno: %d)",
                          static_cast<long long>(nOffset), errno);
            return;
        }
        if (n == 0) {
            return;
        }
        // A slot torn by a lost write holds no newline before its zeros.
        const char* pEnd = static_cast<const char*>(memchr(slot, '\n', static_cast<size_t>(n)));
        if (slot[0] != '\0' && pEnd != nullptr) {
            vecLines.emplace_back(static_cast<const char*>(slot), pEnd);
        }
    }
}

void CPartFileRecord::RemoveLeftoverOf(const std::string& strLine)
{
    RecordedPart part;
    if (!ParseLine(strLine, part)) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CPartFileRecord::RemoveLeftovers(a line of the record is not one we wrote, we drop it)");
        return;
    }
    // The folder is opened once, so the entry checked is the entry removed,
    // whatever is swapped in its path meanwhile.
    const std::string strEntry = path_entry::EntryOf(part.strPath);
    const int dirFd = open(path_entry::FolderOf(part.strPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        return;  // gone with its folder
    }
    // Otherwise published, removed, or no longer the file we created.
    const bool bOurs = IsRecordedPart(dirFd, strEntry, part);
    const bool bRemoved = bOurs && unlinkat(dirFd, strEntry.c_str(), 0) == 0;
    const int nErrno = errno;
    close(dirFd);
    if (bRemoved) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_INFO,
                      "CPartFileRecord::RemoveLeftovers(we remove the part file of a work that did not finish, file: "
                      "%s)",
                      part.strPath.c_str());
    } else if (bOurs) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CPartFileRecord::RemoveLeftovers(remove the part file of a work that did not finish is failed, "
                      "file: %s, errno: %d)",
                      part.strPath.c_str(), nErrno);
    }
}

bool CPartFileRecord::Add(const std::string& strPartFile, const struct stat& st)
{
    const std::string strPath = Absolute(strPartFile);
    const std::string strLine = std::to_string(static_cast<uint64_t>(st.st_dev)) + " " +
                                std::to_string(static_cast<uint64_t>(st.st_ino)) + " " +
                                std::to_string(static_cast<uint32_t>(st.st_uid)) + " " + strPath + "\n";
    const bool bFits = !strPath.empty() && strLine.size() <= SLOT_SIZE &&
                       strPath.find_first_of(std::string("\n\0", 2)) == std::string::npos;
    int nErrno = 0;
    {
        tovr_lib::CAutoLock lock(m_lock);
        if (m_fd < 0) {
            return true;
        }
        size_t nSlot = 0;
        while (nSlot < m_vecSlotUsed.size() && m_vecSlotUsed[nSlot]) {
            ++nSlot;
        }
        if (bFits && WriteSlot(m_fd, nSlot, strLine)) {
            if (nSlot == m_vecSlotUsed.size()) {
                m_vecSlotUsed.push_back(true);
            }
            m_vecSlotUsed[nSlot] = true;
            m_mapSlot[Identity(st.st_dev, st.st_ino)] = nSlot;
            return true;
        }
        nErrno = bFits ? errno : ENAMETOOLONG;
    }
    tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                  "CPartFileRecord::Add(can not record the part file, a restart will not remove it, file: %s, errno: "
                  "%d)",
                  strPartFile.c_str(), nErrno);
    return false;
}

void CPartFileRecord::Remove(uint64_t nDev, uint64_t nIno)
{
    tovr_lib::CAutoLock lock(m_lock);
    auto it = m_mapSlot.find(Identity(nDev, nIno));
    if (m_fd < 0 || it == m_mapSlot.end()) {
        return;
    }
    // A line left behind is harmless: its part file is published or gone, so
    // at the next start nothing matches it.
    if (!WriteSlot(m_fd, it->second, std::string())) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CPartFileRecord::Remove(free the slot of a part file in the record is failed, slot: %zu, "
                      "errno: %d)",
                      it->second, errno);
    }
    m_vecSlotUsed[it->second] = false;
    m_mapSlot.erase(it);
}
