#ifndef TOVR_LIB_PATH_UTIL_H
#define TOVR_LIB_PATH_UTIL_H

#include <cstdint>
#include <string>

namespace tovr_lib {

// Creates every missing directory of strPath with mode 0755. 0, the errno of
// the first level that could not be created, or ENAMETOOLONG for a path
// longer than 1022 characters.
int CreateDirs(const std::string& strPath);

// Text before / after the last '/' or '\\'.
std::string PathFolder(const std::string& strPath);
std::string PathFile(const std::string& strPath);

// Status queries follow symbolic links. 0 or errno (outputs unchanged on error).
int GetFileMode(uint32_t& nMode, const std::string& strFile);
int GetFileAccessBit(uint32_t& nAccessBit, const std::string& strFile);
bool IsRegularFile(const std::string& strFile);
bool IsDir(const std::string& strFile);

}  // namespace tovr_lib

#endif
