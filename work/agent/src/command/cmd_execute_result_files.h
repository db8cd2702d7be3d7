// The result files "../log/last_out" and "../log/last_err": the output of
// the work last reported as finished, replaced whole (never written through
// a link, a failed write keeps the previous file and is logged).
//
// Stateless; the executor calls it on its own thread without its lock.
#ifndef QUV_CMD_EXECUTE_RESULT_FILES_H
#define QUV_CMD_EXECUTE_RESULT_FILES_H

#include "cmd_execute_work.h"

void WriteLastResultFiles(const CommonWork& task);

#endif
