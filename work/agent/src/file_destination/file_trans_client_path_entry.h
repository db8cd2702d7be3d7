// A destination path as the file system splits it: the folder, opened once
// and used through its descriptor, and the entry named in it. The split is
// at the last "/" only ("\" is a character of a name here).
#ifndef QUV_FILE_TRANS_CLIENT_PATH_ENTRY_H
#define QUV_FILE_TRANS_CLIENT_PATH_ENTRY_H

#include <string>

namespace file_client {

inline std::string FolderOf(const std::string& strPath)
{
    const size_t pos = strPath.rfind('/');
    if (pos == std::string::npos) {
        return ".";
    }
    return pos == 0 ? "/" : strPath.substr(0, pos);
}

inline std::string EntryOf(const std::string& strPath)
{
    const size_t pos = strPath.rfind('/');
    return pos == std::string::npos ? strPath : strPath.substr(pos + 1);
}

}  // namespace file_client

#endif
