// Running the restart script when the work server stays silent.
#ifndef QUV_RESTART_SHELL_H
#define QUV_RESTART_SHELL_H

#include <string>

// Runs the command through the system shell and waits for it. Its exit
// status (128 + the signal when one ended it, -1 when no shell could run);
// anything but 0 is logged at ERROR with the status, since a restart that
// did not happen leaves the host without an agent.
int RunRestartShellCommand(const std::string& strShell);

#endif
