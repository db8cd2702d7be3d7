// The transit cache directory on disk: see file_trans_cache_dir.h.
#include "file_trans_cache_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "path_util.h"

namespace file_cache_dir {

// Defined outside the unnamed namespace so that the extern declaration in the header refers to
// this object. At start-up emptying, the marker is kept only at the top level.
const char* const CACHE_DIR_MARKER = ".quv_cache_dir";

namespace {

// Deeper trees are left alone rather than holding a descriptor per level.
const int MAX_REMOVE_DEPTH = 64;

// A configured directory is refused only when its resolved path equals one of these exactly:
// "/var" is refused but "/var/cache" is not.
const char* const REFUSED_TOP_DIRS[] = {"/bin",    "/boot",  "/dev", "/etc", "/home", "/lib",  "/lib32", "/lib64",
                                        "/libx32", "/media", "/mnt", "/opt", "/proc", "/root", "/run",   "/sbin",
                                        "/snap",   "/srv",   "/sys", "/tmp", "/usr",  "/var"};

// Empty components are dropped, so "/a//b/" gives {"a", "b"}. The loop runs while nBegin <= size,
// which picks up the last component when there is no trailing "/".
std::vector<std::string> SplitComponents(const std::string& strPath)
{
    std::vector<std::string> vec;
    size_t nBegin = 0;
    while (nBegin <= strPath.size()) {
        size_t nEnd = strPath.find('/', nBegin);
        if (nEnd == std::string::npos) {
            nEnd = strPath.size();
        }
        if (nEnd > nBegin) {
            vec.push_back(strPath.substr(nBegin, nEnd - nBegin));
        }
        nBegin = nEnd + 1;
    }
    return vec;
}

std::string Join(const std::string& strBase, const std::string& strName)
{
    // Avoids a doubled slash when the base is the root: ("/", "x") gives "/x".
    return strBase == "/" ? "/" + strName : strBase + "/" + strName;
}

// Empties the directory open as fdDir; entries on another device (mount
// points) are kept, and so is the marker at the top. Closes fdDir.
int EmptyDirAt(int fdDir, dev_t nDev, int nDepth)
{
    DIR* pDir = fdopendir(fdDir);
    if (pDir == nullptr) {
        int nErr = errno;
        close(fdDir);
        return nErr;
    }
    int nRet = 0;
    while (struct dirent* pEntry = readdir(pDir)) {
        const char* pszName = pEntry->d_name;
        if (strcmp(pszName, ".") == 0 || strcmp(pszName, "..") == 0 ||
            (nDepth == 0 && strcmp(pszName, CACHE_DIR_MARKER) == 0)) {
            continue;
        }
        struct stat st;
        // AT_SYMLINK_NOFOLLOW makes a link show as a link, so the else branch unlinks the link
        // itself and never what it points to. A different st_dev skips mounted file systems.
        if (fstatat(fdDir, pszName, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != nDev) {
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            if (nDepth >= MAX_REMOVE_DEPTH) {
                continue;
            }
            // O_NOFOLLOW makes the open fail if the name became a link after the fstatat, so the
            // recursion never enters a directory through a link.
            int fdSub = openat(fdDir, pszName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fdSub < 0) {
                continue;
            }
            // The recursion closes fdSub through closedir. nRet keeps only the first errno of this
            // level.
            EmptyDirAt(fdSub, nDev, nDepth + 1);
            if (unlinkat(fdDir, pszName, AT_REMOVEDIR) != 0 && nRet == 0) {
                nRet = errno;
            }
        } else if (unlinkat(fdDir, pszName, 0) != 0 && nRet == 0) {
            nRet = errno;
        }
    }
    closedir(pDir);
    return nRet;
}

// Whether the directory open as fdDir holds nothing but "." and "..".
bool IsEmptyDirAt(int fdDir)
{
    // fdopendir takes ownership of its descriptor, and closedir closes it. A duplicate is listed
    // so the caller's fdDir stays open for the marker and the emptying.
    int fdList = dup(fdDir);
    DIR* pDir = fdList < 0 ? nullptr : fdopendir(fdList);
    if (pDir == nullptr) {
        if (fdList >= 0) {
            close(fdList);
        }
        return false;
    }
    bool bEmpty = true;
    while (struct dirent* pEntry = readdir(pDir)) {
        if (strcmp(pEntry->d_name, ".") != 0 && strcmp(pEntry->d_name, "..") != 0) {
            bEmpty = false;
            break;
        }
    }
    closedir(pDir);
    return bEmpty;
}

int PlaceMarkerAt(int fdDir)
{
    int fd = openat(fdDir, CACHE_DIR_MARKER, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return errno;
    }
    close(fd);
    return 0;
}

bool HasMarkerAt(int fdDir)
{
    struct stat st;
    // Only a regular file counts as the marker. A link or directory with that name does not mark
    // the directory.
    return fstatat(fdDir, CACHE_DIR_MARKER, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}
}  // namespace

std::string ResolvePath(const std::string& strPath)
{
    if (strPath.empty()) {
        return std::string();
    }
    std::vector<std::string> vecPart = SplitComponents(strPath);
    // Longest leading part that exists, resolved; the rest must be plain names.
    for (size_t nKeep = vecPart.size() + 1; nKeep-- > 0;) {
        std::string strHead = strPath[0] == '/' ? "/" : ".";
        for (size_t i = 0; i < nKeep; ++i) {
            strHead = Join(strHead, vecPart[i]);
        }
        char szReal[PATH_MAX];
        if (realpath(strHead.c_str(), szReal) == nullptr) {
            continue;
        }
        std::string strResolved = szReal;
        for (size_t i = nKeep; i < vecPart.size(); ++i) {
            if (vecPart[i] == "." || vecPart[i] == "..") {
                return std::string();
            }
            strResolved = Join(strResolved, vecPart[i]);
        }
        return strResolved;
    }
    return std::string();
}

bool IsRefusedCacheDir(const std::string& strResolvedDir)
{
    // Resolved paths have no trailing "/", so exact comparison is enough.
    if (strResolvedDir.empty() || strResolvedDir == "/") {
        return true;
    }
    for (const char* pszDir : REFUSED_TOP_DIRS) {
        if (strResolvedDir == pszDir) {
            return true;
        }
    }
    return false;
}

int ResetCacheDir(const std::string& strDir)
{
    struct stat st;
    // lstat does not follow a link at strDir. A link is then rejected by the O_NOFOLLOW open below
    // (ELOOP).
    if (lstat(strDir.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            return errno;
        }
        int nRet = tovr_lib::CreateDirs(tovr_lib::PathFolder(strDir));
        if (nRet != 0) {
            return nRet;
        }
        if (mkdir(strDir.c_str(), 0700) != 0) {
            return errno;
        }
    }
    int fdDir = open(strDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fdDir < 0) {
        return errno;
    }
    // Only a directory the agent made (or found empty) is ever emptied.
    int nRet = 0;
    if (!HasMarkerAt(fdDir)) {
        nRet = IsEmptyDirAt(fdDir) ? PlaceMarkerAt(fdDir) : ENOTEMPTY;
    }
    // st is taken again from the open descriptor because it is unset after a failed lstat and must
    // describe the directory actually opened. Its st_dev bounds the emptying to this file system.
    if (nRet == 0 && (fstat(fdDir, &st) != 0 || fchmod(fdDir, 0700) != 0)) {
        nRet = errno;
    }
    if (nRet != 0) {
        close(fdDir);
        return nRet;
    }
    // EmptyDirAt closes fdDir on every path.
    return EmptyDirAt(fdDir, st.st_dev, 0);
}

}  // namespace file_cache_dir
