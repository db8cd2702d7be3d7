// CPartFileRecord: the part files this agent has in flight, kept on disk so
// that the next start removes those of works a killed agent left behind,
// and nothing else.
//
// The record is a folder of the agent's own run area, beside its pid file
// (run/quv_work_agent.parts for run/quv_work_agent.pid), which only the
// instance that holds the pid file's lock uses. Each part file has one entry
// there, named after the part file's device and inode and holding its
// identity and absolute path:
//
//   <dev>_<ino>:  "<dev> <ino> <uid> <path>\n"
//
//   part created ─► entry written (to <dev>_<ino>.tmp, renamed into place)
//   published (renamed) or removed ─► entry unlinked
//   start ─► each entry: the path still names a regular part file with that
//            device, inode and owner? unlinked and logged; the entry goes
//
// A SIGKILL at any moment leaves at worst a ".tmp" entry (dropped), an entry
// whose part file is gone or published (nothing matches it), or, in the
// moment between creating a part file and recording it or changing its
// owner and renaming it, a part file without a matching entry (left alone).
// Whatever the record names, a file is removed only when it is the very one
// the agent created.
//
// Thread ownership: the folder is set before the write threads start and
// read-only after; Add and Remove touch only their own entry, so the write
// threads call them without a lock.
#ifndef QUV_FILE_TRANS_CLIENT_PART_RECORD_H
#define QUV_FILE_TRANS_CLIENT_PART_RECORD_H

#include <sys/stat.h>

#include <cstdint>
#include <string>

class CPartFileRecord {
public:
    CPartFileRecord() = default;
    CPartFileRecord(const CPartFileRecord&) = delete;
    CPartFileRecord& operator=(const CPartFileRecord&) = delete;

    // The record folder of the agent whose pid file this is; empty for none.
    static std::string FolderOfPidFile(const std::string& strPidFile);

    // Before any work: uses strFolder (made 0700 when missing; empty keeps
    // no record). A folder that is not a directory of the agent's own is
    // refused with a WARNING and no record is kept.
    void SetFolder(const std::string& strFolder);
    bool Enabled() const { return !m_strFolder.empty(); }

    // Before any work: removes the part files that the record names and that
    // are still the files recorded, one INFO line each, and empties the record.
    void RemoveLeftovers();

    // A part file was created (st: its fstat). False, with a WARNING, when it
    // could not be recorded; the work goes on.
    bool Add(const std::string& strPartFile, const struct stat& st);
    // The part file was published or removed.
    void Remove(uint64_t nDev, uint64_t nIno);

private:
    std::string EntryPath(uint64_t nDev, uint64_t nIno) const;
    // Removes the part file an entry names when it is still the one recorded.
    void RemoveLeftoverOf(const std::string& strEntry);

    std::string m_strFolder;
};

#endif
