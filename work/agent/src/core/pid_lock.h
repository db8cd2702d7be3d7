// The pid file of the single-instance lock: the release of its lock before
// the process hands over to an agent started by the restart script, and the
// name of the record kept beside it, which only the instance holding the
// lock uses.
#ifndef QUV_PID_LOCK_H
#define QUV_PID_LOCK_H

#include <string>

// Whether a start could open the pid file for its lock: 0, or the errno of
// opening the file, or of writing in its folder when there is no file yet.
// Neither creates nor changes anything, and does not wait for a reader of a
// FIFO.
int PidFileOpenError(const std::string& strPidFile);

// Drops this process's write lock on the pid file. 0, or an errno value.
int ReleasePidFileLock(const std::string& strPidFile);

// The record of part files in flight beside the pid file:
// run/quv_work_agent.parts for run/quv_work_agent.pid (".parts" appended to
// a name without ".pid"); empty for no pid file.
std::string PartRecordFileOf(const std::string& strPidFile);

#endif
