/*
 * Path helpers: creating each directory along a path, splitting a path at its last '/' or '\', and
 * reading a file's mode, permission bits or type through stat. Failures come back as errno values
 * or false.
 */
#include "path_util.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>

namespace tovr_lib {

namespace {

// Longest path CreateDirs takes: its working copy, with the '/' it may append
// and the terminating byte, must fit in 1024 bytes.
const size_t kMaxCreatePath = 1022;

size_t LastSeparator(const std::string& strPath)
{
    // Both separators count, so "a\b/c" splits before "c".
    return strPath.find_last_of("/\\");
}

}  // namespace

// Returns 0 on success or when the path is empty, ENAMETOOLONG past 1022 bytes (1023 with a
// trailing '/'), or the errno of the mkdir that failed. Directories are created with mode 0755,
// subject to the umask.
int CreateDirs(const std::string& strPath)
{
    if (strPath.empty()) {
        return 0;
    }
    std::string path = strPath;
    if (path.back() != '/') {
        if (path.size() > kMaxCreatePath) {
            return ENAMETOOLONG;
        }
        path += '/';
    } else if (path.size() > kMaxCreatePath + 1) {
        return ENAMETOOLONG;
    }
    // Position 0 is skipped so that an absolute path does not try to create "".
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        // Each prefix ending before a '/' is made in turn. Example: "a/b" becomes "a/b/", giving
        // "a" and then "a/b". A prefix that stat finds is skipped, and EEXIST from a racing
        // creator is tolerated.
        std::string prefix = path.substr(0, pos);
        struct stat st;
        if (stat(prefix.c_str(), &st) == 0) {
            continue;
        }
        if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
            return errno;
        }
    }
    return 0;
}

std::string PathFolder(const std::string& strPath)
{
    size_t pos = LastSeparator(strPath);
    // "a/b/c" gives "a/b"; a name with no separator gives "".
    return pos == std::string::npos ? std::string() : strPath.substr(0, pos);
}

std::string PathFile(const std::string& strPath)
{
    size_t pos = LastSeparator(strPath);
    // "a/b/c" gives "c"; a name with no separator is returned whole.
    return pos == std::string::npos ? strPath : strPath.substr(pos + 1);
}

int GetFileMode(uint32_t& nMode, const std::string& strFile)
{
    struct stat st;
    if (stat(strFile.c_str(), &st) != 0) {
        return errno;
    }
    nMode = st.st_mode;
    return 0;
}

int GetFileAccessBit(uint32_t& nAccessBit, const std::string& strFile)
{
    uint32_t nMode = 0;
    int ret = GetFileMode(nMode, strFile);
    if (ret != 0) {
        return ret;
    }
    // Keeps the nine permission bits and drops the file type and the setuid, setgid and sticky
    // bits.
    nAccessBit = nMode & 0777;
    return 0;
}

bool IsRegularFile(const std::string& strFile)
{
    struct stat st;
    return stat(strFile.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsDir(const std::string& strFile)
{
    struct stat st;
    return stat(strFile.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace tovr_lib
