// A path as the file system splits it: the folder and the entry named in
// it, split at the last "/" only ("\" is a character of a name, as the
// kernel has it). Every check and every step on one destination splits its
// path this way, so that what is checked is where the file is written. The
// name a destination file takes from its source is another split: the
// source path's text after its last "/" or "\" (tovr_lib::PathFile), which
// holds no "/", so this split gives it back whole.
#ifndef QUV_PATH_ENTRY_H
#define QUV_PATH_ENTRY_H

#include <string>

namespace path_entry {

// The folder: the text before the last "/" ("/" for an entry of the root,
// "." for a name without "/").
inline std::string FolderOf(const std::string& strPath)
{
    const size_t pos = strPath.rfind('/');
    if (pos == std::string::npos) {
        return ".";
    }
    return pos == 0 ? "/" : strPath.substr(0, pos);
}

// The entry: the text after the last "/", the whole path without one.
inline std::string EntryOf(const std::string& strPath)
{
    const size_t pos = strPath.rfind('/');
    return pos == std::string::npos ? strPath : strPath.substr(pos + 1);
}

}  // namespace path_entry

#endif
