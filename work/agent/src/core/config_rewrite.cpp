/*
 * Rewrites chosen keys of a configuration file. ReadRegularFile reads it without following a final
 * symbolic link and accepts only a regular file. Each line goes through RewriteConfigLine.
 * ReplaceFileContents then writes the result with the file's permission bits and owner, with a
 * sync requested. A read error returns before anything is written.
 */
#include "config_rewrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "file_replace.h"

std::string RewriteConfigLine(const std::string& strLine, const ConfigKeyValues& keyValues)
{
    std::string strResult = strLine;
    for (const auto& keyValue : keyValues) {
        const std::string& strKey = keyValue.first;
        // Keys apply in order to the line as already rewritten: with "ab" then "a", the line
        // "ab=1" becomes "ab = x" and then "a = y".
        if (strResult.compare(0, strKey.size(), strKey) == 0 &&
            strResult.find('=', strKey.size()) != std::string::npos) {
            strResult = strKey + " = " + keyValue.second;
        }
    }
    return strResult;
}

std::string OwnConfigFilePath()
{
    // For pid 4321 this gives "/proc/4321/cwd/../etc/config", the etc folder beside the working
    // directory.
    return "/proc/" + std::to_string(getpid()) + "/cwd/../etc/config";
}

// The file is read through a descriptor that refuses a final symbolic link,
// so neither its content nor its mode and owner come from a planted target.
static int ReadRegularFile(const std::string& strPath, std::string& strContent, struct stat& st)
{
    // O_NOFOLLOW makes the open fail when the last component is a symbolic link; O_CLOEXEC keeps
    // the descriptor out of programs started by exec.
    int fd = open(strPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    // fstat checks the very file that is read; a directory or FIFO gives EINVAL, and nothing is
    // read.
    int nRet = fstat(fd, &st) != 0 ? errno : (S_ISREG(st.st_mode) ? 0 : EINVAL);
    char buf[8192];
    while (nRet == 0) {
        ssize_t n = read(fd, buf, sizeof(buf));
        // EINTR retries the read, another error is kept, and 0 marks the end of the file.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            nRet = errno;
        } else if (n == 0) {
            break;
        } else {
            strContent.append(buf, static_cast<size_t>(n));
        }
    }
    // Closed on every path after the open; on an error, strContent may hold part of the file, but
    // the caller returns at once.
    close(fd);
    return nRet;
}

int RewriteConfigKeys(const std::string& strPath, const ConfigKeyValues& keyValues)
{
    std::string strOld;
    struct stat st;
    int nRet = ReadRegularFile(strPath, strOld, st);
    if (nRet != 0) {
        return nRet;
    }

    std::string strNew;
    strNew.reserve(strOld.size() + 64);
    size_t nPos = 0;
    while (nPos < strOld.size()) {
        size_t nEnd = strOld.find('\n', nPos);
        const bool bHasFeed = nEnd != std::string::npos;
        if (!bHasFeed) {
            nEnd = strOld.size();
        }
        strNew += RewriteConfigLine(strOld.substr(nPos, nEnd - nPos), keyValues);
        if (bHasFeed) {
            strNew += '\n';
        }
        nPos = nEnd + 1;
    }

    FileReplaceOptions options;
    // Keeps the setuid, setgid, sticky and permission bits, without the file-type bits.
    options.mode = st.st_mode & 07777;
    options.bSetOwner = true;
    options.uid = st.st_uid;
    options.gid = st.st_gid;
    options.bSync = true;
    return ReplaceFileContents(strPath, strNew.data(), strNew.size(), options);
}
