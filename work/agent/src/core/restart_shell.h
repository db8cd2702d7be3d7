// Running the restart script when the work server stays silent.
#ifndef QUV_RESTART_SHELL_H
#define QUV_RESTART_SHELL_H

#include <string>

// Runs the command through the system shell and waits for it. Its exit
// status (128 + the signal when one ended it, -1 when no shell could run);
// anything but 0 is logged at ERROR with the status, since a restart that
// did not happen leaves the host without an agent.
int RunRestartShellCommand(const std::string& strShell);

// What keeps the shell from starting the command's program, looked up as the
// shell will at the restart: a first word with a '/' is a path from the
// working directory, any other is searched on PATH. Empty when the program
// is found, and when the shell runs the first word itself or expands it
// (a built-in, a keyword, quotes, variables): the shell alone can judge those.
std::string RestartShellProblem(const std::string& strShell);

#endif
