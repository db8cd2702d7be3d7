// CPartFileRecord: the part files this agent has in flight, kept on disk so
// that the next start removes those of works a killed agent left behind,
// and nothing else.
//
// The record is one file of the agent's own run area, beside its pid file
// (run/quv_work_agent.parts for run/quv_work_agent.pid), which only the
// instance that holds the pid file's lock uses. It is a row of slots of one
// page each; a slot holds one part file's identity and absolute path, or
// zeros when free, and is always written whole:
//
//   slot i (4096 bytes at i * 4096):  "<dev> <ino> <uid> <path>\n\0..."  |  "\0..."
//
//   part created ─► its line written into a free slot
//   published (renamed) or removed ─► the slot zeroed
//   start ─► each line: the path still names a regular part file with that
//            device, inode and owner? unlinked and logged; then all is emptied
//
// A slot is written with one write of a page, which a kill does not cut in
// two; a slot torn all the same (the machine lost power) holds part of
// what was written and part of the zeros or the line it held before, and so
// reads as no line or as that whole old line. So a SIGKILL at any moment leaves lines whose part file is
// gone or published (nothing matches them) or, in the moment between
// creating a part file and recording it or changing its owner and renaming
// it, a part file that no line matches (left alone). Whatever the record
// names, a file is removed only when it is the very one the agent created,
// checked and removed through one descriptor of its folder. Slots are
// rewritten in place, so keeping the record adds no file-system metadata
// per transfer beyond the record's times.
//
// Thread ownership: Open and RemoveLeftovers run before the write threads
// start; Add and Remove come from every write thread and take m_lock.
#ifndef QUV_FILE_TRANS_CLIENT_PART_RECORD_H
#define QUV_FILE_TRANS_CLIENT_PART_RECORD_H

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "lock.h"

class CPartFileRecord {
public:
    CPartFileRecord() = default;
    ~CPartFileRecord();
    CPartFileRecord(const CPartFileRecord&) = delete;
    CPartFileRecord& operator=(const CPartFileRecord&) = delete;

    // Before any work: opens strFile (made 0600 when missing; empty keeps no
    // record). A file that is not a plain file of the agent's own is refused
    // with a WARNING and no record is kept.
    void Open(const std::string& strFile) EXCLUDES(m_lock);
    bool Enabled() EXCLUDES(m_lock);

    // Before any work: removes the part files that the record names and that
    // are still the files recorded, one INFO line each, and empties the record.
    void RemoveLeftovers() EXCLUDES(m_lock);

    // A part file was created (st: its fstat). False, with a WARNING, when it
    // could not be recorded; the work goes on.
    bool Add(const std::string& strPartFile, const struct stat& st) EXCLUDES(m_lock);
    // The part file was published or removed (a slot that cannot be freed
    // is logged at WARNING).
    void Remove(uint64_t nDev, uint64_t nIno) EXCLUDES(m_lock);

private:
    typedef std::pair<uint64_t, uint64_t> Identity;  // device, inode

    void CloseLocked() REQUIRES(m_lock);
    // The line of every used slot, up to the end of the record or a failed
    // read (logged at WARNING).
    void ReadLinesLocked(std::vector<std::string>& vecLines) REQUIRES(m_lock);
    // Removes the part file a line names when it is still the one recorded.
    static void RemoveLeftoverOf(const std::string& strLine);

    tovr_lib::CLock m_lock;
    int m_fd GUARDED_BY(m_lock) = -1;
    std::vector<bool> m_vecSlotUsed GUARDED_BY(m_lock);
    std::map<Identity, size_t> m_mapSlot GUARDED_BY(m_lock);
};

#endif
