#include "cmd_execute_result_files.h"

#include "file_replace.h"

void WriteLastResultFiles(const CommonWork& task)
{
    FileReplaceOptions options;
    options.mode = 0640;  // command output: owner and group only
    ReplaceFileContents("../log/last_out", task.pStdOut, task.pStdOut != nullptr ? task.nUsedOutSize : 0, options);
    ReplaceFileContents("../log/last_err", task.pStdErr, task.pStdErr != nullptr ? task.nUsedErrSize : 0, options);
}
