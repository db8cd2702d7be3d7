// The file-system side of the transit cache directory: resolving a configured
// path to one canonical spelling, refusing directories whose emptying would
// wreck the host, and emptying the directory at start-up without following
// symbolic links or crossing mount points.
#ifndef QUV_FILE_TRANS_CACHE_DIR_H
#define QUV_FILE_TRANS_CACHE_DIR_H

#include <string>

namespace file_cache_dir {

// The canonical absolute form of strPath: its longest existing leading part
// through realpath (links resolved), the rest appended as written. Empty when
// the path is empty or its non-existing rest holds "." or "..".
std::string ResolvePath(const std::string& strPath);

// Whether a resolved directory is "/" or a top-level system directory.
bool IsRefusedCacheDir(const std::string& strResolvedDir);

// Removes everything below strDir (resolved, no trailing "/" needed) that
// lies on the directory's own file system, never following a link, then
// makes the directory mode 0700; a missing directory is created (parents
// 0755, itself 0700). 0, or the errno of the first failure that stopped it.
int ResetCacheDir(const std::string& strDir);

}  // namespace file_cache_dir

#endif
