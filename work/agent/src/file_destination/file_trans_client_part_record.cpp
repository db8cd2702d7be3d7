// CPartFileRecord: the on-disk record of part files in flight.
#include "file_trans_client_part_record.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "file_trans_client_work.h"
#include "log.h"
#include "path_util.h"

namespace {
const char* const PID_SUFFIX = ".pid";
const char* const RECORD_SUFFIX = ".parts";
const char* const TMP_SUFFIX = ".tmp";
// An entry is one short line; anything longer is not one of ours.
const size_t ENTRY_MAX_SIZE = 8192;

bool EndsWith(const std::string& str, const std::string& strSuffix)
{
    return str.size() >= strSuffix.size() &&
           str.compare(str.size() - strSuffix.size(), strSuffix.size(), strSuffix) == 0;
}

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

bool ReadSmallFile(const std::string& strPath, std::string& strContent)
{
    const int fd = open(strPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char buf[ENTRY_MAX_SIZE + 1];
    size_t nTotal = 0;
    ssize_t n = 0;
    while (nTotal < sizeof(buf) && (n = read(fd, buf + nTotal, sizeof(buf) - nTotal)) > 0) {
        nTotal += static_cast<size_t>(n);
    }
    close(fd);
    if (n < 0 || nTotal > ENTRY_MAX_SIZE) {
        return false;
    }
    strContent.assign(buf, nTotal);
    return true;
}

struct RecordedPart {
    uint64_t nDev = 0;
    uint64_t nIno = 0;
    uint32_t nUid = 0;
    std::string strPath;
};

// "<dev> <ino> <uid> <path>\n", the path absolute and named like a part
// file; false for anything else (a torn or foreign entry).
bool ParseEntry(const std::string& strContent, RecordedPart& part)
{
    if (strContent.empty() || strContent.back() != '\n') {
        return false;
    }
    unsigned long long nDev = 0;
    unsigned long long nIno = 0;
    unsigned int nUid = 0;
    int nPathAt = 0;
    if (sscanf(strContent.c_str(), "%llu %llu %u %n", &nDev, &nIno, &nUid, &nPathAt) != 3 || nPathAt <= 0) {
        return false;
    }
    part.nDev = nDev;
    part.nIno = nIno;
    part.nUid = nUid;
    part.strPath = strContent.substr(static_cast<size_t>(nPathAt), strContent.size() - nPathAt - 1);
    return !part.strPath.empty() && part.strPath[0] == '/' && part.strPath.find('\n') == std::string::npos &&
           tovr_lib::PathFile(part.strPath)
                   .compare(0, strlen(file_client::PART_FILE_PREFIX), file_client::PART_FILE_PREFIX) == 0;
}
}  // namespace

std::string CPartFileRecord::FolderOfPidFile(const std::string& strPidFile)
{
    std::string strBase = Absolute(strPidFile);
    if (strBase.empty()) {
        return std::string();
    }
    if (EndsWith(strBase, PID_SUFFIX)) {
        strBase.resize(strBase.size() - strlen(PID_SUFFIX));
    }
    return strBase + RECORD_SUFFIX;
}

void CPartFileRecord::SetFolder(const std::string& strFolder)
{
    m_strFolder.clear();
    if (strFolder.empty()) {
        return;
    }
    if (mkdir(strFolder.c_str(), 0700) != 0 && errno != EEXIST) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CPartFileRecord::SetFolder(can not make the record of part files, we keep none, folder: %s, "
                      "errno: %d)",
                      strFolder.c_str(), errno);
        return;
    }
    struct stat st;
    if (lstat(strFolder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CPartFileRecord::SetFolder(the record of part files is not a folder of our own, we keep none, "
                      "folder: %s)",
                      strFolder.c_str());
        return;
    }
    m_strFolder = strFolder;
}

std::string CPartFileRecord::EntryPath(uint64_t nDev, uint64_t nIno) const
{
    return m_strFolder + "/" + std::to_string(nDev) + "_" + std::to_string(nIno);
}

void CPartFileRecord::RemoveLeftovers()
{
    if (!Enabled()) {
        return;
    }
    std::vector<std::string> vecEntries;
    DIR* pDir = opendir(m_strFolder.c_str());
    if (pDir == nullptr) {
        return;
    }
    while (const struct dirent* pEntry = readdir(pDir)) {
        const std::string strName = pEntry->d_name;
        if (strName != "." && strName != "..") {
            vecEntries.push_back(m_strFolder + "/" + strName);
        }
    }
    closedir(pDir);
    for (const std::string& strEntry : vecEntries) {
        if (!EndsWith(strEntry, TMP_SUFFIX)) {
            RemoveLeftoverOf(strEntry);
        }
        unlink(strEntry.c_str());
    }
}

void CPartFileRecord::RemoveLeftoverOf(const std::string& strEntry)
{
    std::string strContent;
    RecordedPart part;
    if (!ReadSmallFile(strEntry, strContent) || !ParseEntry(strContent, part)) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CPartFileRecord::RemoveLeftovers(the record entry is not one we wrote, we drop it, entry: %s)",
                      strEntry.c_str());
        return;
    }
    struct stat st;
    if (lstat(part.strPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_dev) != part.nDev || static_cast<uint64_t>(st.st_ino) != part.nIno ||
        st.st_uid != part.nUid) {
        return;  // published, removed, or no longer the file we created
    }
    if (unlink(part.strPath.c_str()) != 0) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CPartFileRecord::RemoveLeftovers(remove the part file of a work that did not finish is failed, "
                      "file: %s, errno: %d)",
                      part.strPath.c_str(), errno);
        return;
    }
    tovr_lib::Log(tovr_lib::LOG_LEVEL_INFO,
                  "CPartFileRecord::RemoveLeftovers(we remove the part file of a work that did not finish, file: %s)",
                  part.strPath.c_str());
}

bool CPartFileRecord::Add(const std::string& strPartFile, const struct stat& st)
{
    if (!Enabled()) {
        return true;
    }
    const std::string strPath = Absolute(strPartFile);
    const std::string strEntry = EntryPath(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
    const std::string strTmp = strEntry + TMP_SUFFIX;
    const std::string strLine = std::to_string(static_cast<uint64_t>(st.st_dev)) + " " +
                                std::to_string(static_cast<uint64_t>(st.st_ino)) + " " +
                                std::to_string(static_cast<uint32_t>(st.st_uid)) + " " + strPath + "\n";
    bool bOk = !strPath.empty() && strPath.find('\n') == std::string::npos;
    const int fd = bOk ? open(strTmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600) : -1;
    bOk = fd >= 0 && write(fd, strLine.data(), strLine.size()) == static_cast<ssize_t>(strLine.size());
    if (fd >= 0) {
        bOk = close(fd) == 0 && bOk;
    }
    bOk = bOk && rename(strTmp.c_str(), strEntry.c_str()) == 0;
    if (!bOk) {
        const int nErrno = errno;
        unlink(strTmp.c_str());
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "CPartFileRecord::Add(can not record the part file, a restart will not remove it, file: %s, "
                      "errno: %d)",
                      strPartFile.c_str(), nErrno);
    }
    return bOk;
}

void CPartFileRecord::Remove(uint64_t nDev, uint64_t nIno)
{
    if (Enabled()) {
        unlink(EntryPath(nDev, nIno).c_str());
    }
}
