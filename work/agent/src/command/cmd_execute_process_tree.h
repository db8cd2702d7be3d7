// Ending a work's command together with everything it started.
//
// The child of a work leads its own process group, which ends a compound
// shell line at once. "su" however runs the shell in a session of its own,
// out of that group, so the processes below the child are found through
// /proc as well. They are stopped first (a stopped process cannot fork or
// leave the tree by dying and orphaning its children), then all are killed.
//
// Stateless: callable from any thread.
#ifndef QUV_CMD_EXECUTE_PROCESS_TREE_H
#define QUV_CMD_EXECUTE_PROCESS_TREE_H

#include <sys/types.h>

#include <vector>

namespace cmd_process_tree {

// The processes whose chain of parents leads to nRoot (nRoot excluded), as
// /proc shows them now.
std::vector<pid_t> Descendants(pid_t nRoot);

// Sends SIGKILL to nRoot, its process group and every descendant. nRoot must
// be an unreaped child of the caller, so that neither its pid nor its group
// id can name another process.
void KillTree(pid_t nRoot);

}  // namespace cmd_process_tree

#endif
