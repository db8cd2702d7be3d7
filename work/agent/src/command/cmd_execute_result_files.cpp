#include "cmd_execute_result_files.h"

#include "file_replace.h"
#include "log.h"

void WriteLastResultFiles(const CommonWork& task)
{
    FileReplaceOptions options;
    options.mode = 0640;  // command output: owner and group only
    const int nOutRet =
        ReplaceFileContents("../log/last_out", DataOf(task.pStdOut), task.pStdOut ? task.nUsedOutSize : 0, options);
    const int nErrRet =
        ReplaceFileContents("../log/last_err", DataOf(task.pStdErr), task.pStdErr ? task.nUsedErrSize : 0, options);
    if (nOutRet != 0 || nErrRet != 0) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_WARNING,
                      "WriteLastResultFiles(write result files is error, work id: %u, last_out errno: %d, last_err "
                      "errno: %d; a file not written keeps its previous content)",
                      task.nWorkId, nOutRet, nErrRet);
        return;
    }
    tovr_lib::Log(tovr_lib::LOG_LEVEL_DEBUG, "WriteLastResultFiles(result files are written, work id: %u)",
                  task.nWorkId);
}
