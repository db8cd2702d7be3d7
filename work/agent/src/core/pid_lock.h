// Release of the single-instance lock before the process hands over to an
// agent started by the restart script.
#ifndef QUV_PID_LOCK_H
#define QUV_PID_LOCK_H

#include <string>

// Drops this process's write lock on the pid file. 0, or an errno value.
int ReleasePidFileLock(const std::string& strPidFile);

#endif
