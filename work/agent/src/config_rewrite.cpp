/*
 * Rewrites chosen keys of a configuration file. The whole file is read into memory, split at line
 * feeds, and each line is passed through RewriteConfigLine. The result is written to a temporary
 * file beside the original, which takes the original's mode and, under root, its owner. That file
 * is synced and renamed over the original. A step that fails returns its errno and removes the
 * temporary file.
 */
#include "config_rewrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

std::string RewriteConfigLine(const std::string& strLine, const ConfigKeyValues& keyValues)
{
    std::string strResult = strLine;
    for (const auto& keyValue : keyValues) {
        const std::string& strKey = keyValue.first;
        // The key is a prefix test: key "log" with value "3" turns "log_level=2" into "log = 3".
        // Later keys test the line as already rewritten.
        if (strResult.compare(0, strKey.size(), strKey) == 0 &&
            strResult.find('=', strKey.size()) != std::string::npos) {
            strResult = strKey + " = " + keyValue.second;
        }
    }
    return strResult;
}

std::string OwnConfigFilePath()
{
    return "/proc/" + std::to_string(getpid()) + "/cwd/../etc/config";
}

int RewriteConfigKeys(const std::string& strPath, const ConfigKeyValues& keyValues)
{
    std::ifstream in(strPath, std::ios::binary);
    if (!in) {
        // ENOENT is returned when the failed open left errno at 0.
        return errno != 0 ? errno : ENOENT;
    }
    std::stringstream content;
    content << in.rdbuf();
    in.close();
    const std::string strOld = content.str();

    std::string strNew;
    strNew.reserve(strOld.size() + 64);
    size_t nPos = 0;
    // A last line without a feed stays without one; "a\nb" gives "a", '\n', "b". A trailing feed
    // ends the loop without adding an empty line.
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

    struct stat st;
    // The mode and owner are taken from the path before the temporary file exists.
    if (stat(strPath.c_str(), &st) != 0) {
        return errno;
    }
    std::string strTemp = strPath + ".XXXXXX";
    // mkstemp fills in the six X's in place, so strTemp then names the created file for the rename
    // and the unlink.
    int fd = mkstemp(&strTemp[0]);
    if (fd < 0) {
        return errno;
    }
    int nRet = 0;
    const char* p = strNew.data();
    size_t nLeft = strNew.size();
    // A short write moves on past the bytes written; EINTR retries the same write.
    while (nLeft > 0 && nRet == 0) {
        ssize_t n = write(fd, p, nLeft);
        if (n < 0) {
            if (errno != EINTR) {
                nRet = errno;
            }
            continue;
        }
        p += n;
        nLeft -= static_cast<size_t>(n);
    }
    if (nRet == 0 && fchmod(fd, st.st_mode & 07777) != 0) {
        nRet = errno;
    }
    // Only root changes the owner; otherwise the new file keeps the writer's own.
    if (nRet == 0 && geteuid() == 0 && fchown(fd, st.st_uid, st.st_gid) != 0) {
        nRet = errno;
    }
    // Synced before the rename, so the path is never switched to data not yet written out.
    if (nRet == 0 && fsync(fd) != 0) {
        nRet = errno;
    }
    if (close(fd) != 0 && nRet == 0) {
        nRet = errno;
    }
    // The rename within one directory swaps the file in one step: a reader sees either the old
    // content or the new.
    if (nRet == 0 && rename(strTemp.c_str(), strPath.c_str()) != 0) {
        nRet = errno;
    }
    if (nRet != 0) {
        // On any failure the temporary file goes, and the original stays as it was.
        unlink(strTemp.c_str());
    }
    return nRet;
}
