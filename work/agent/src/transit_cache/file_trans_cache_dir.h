// The file-system side of the transit cache directory: resolving a configured
// path to one canonical spelling, refusing directories whose emptying would
// wreck the host, and emptying the directory at start-up without following
// symbolic links or crossing mount points, only when the agent made it.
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

// The file that marks a directory as the agent's own cache directory.
extern const char* const CACHE_DIR_MARKER;

// Removes everything below strDir (resolved, no trailing "/" needed) but the
// marker that lies on the directory's own file system, never following a
// link, and makes the directory mode 0700; a missing directory is created
// (parents 0755, itself 0700) with the marker, and so is one found empty. A
// directory with entries but no marker is someone else's: it is left as it
// is and the result is ENOTEMPTY. 0, or the errno of the first failure that
// stopped it.
int ResetCacheDir(const std::string& strDir);

}  // namespace file_cache_dir

#endif
