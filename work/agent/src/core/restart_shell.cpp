/*
 * Checks, ahead of time, whether a restart command's first word names a program the shell can
 * start, and runs the command when the work server stays silent. RestartShellProblem takes the
 * first blank-separated word. Words the shell handles itself pass unchecked, words with a '/' are
 * stat'ed and tested for execution, and the rest are searched along PATH the way the shell
 * searches. RunRestartShellCommand turns the wait status from system() into one exit code.
 */
#include "restart_shell.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "log.h"

namespace {

// Words the shell runs itself rather than as a program; those that also
// exist as programs (true, echo, kill) are found on PATH anyway.
const char* const SHELL_OWN_WORDS[] = {".",    ":",     "!",     "break",  "case",  "cd",    "command",  "continue",
                                       "eval", "exec",  "exit",  "export", "for",   "if",    "readonly", "return",
                                       "set",  "shift", "times", "trap",   "unset", "until", "while"};

// Characters that make the shell read a word as more than a name.
const char* const SHELL_SYNTAX = "\"'\\$`;&|<>(){}[]*?~=#";

bool IsExecutableFile(const std::string& strPath)
{
    struct stat st;
    // S_ISREG rejects a directory even when its execute bit is set; access() tests against this
    // process's own ids.
    return stat(strPath.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(strPath.c_str(), X_OK) == 0;
}

bool IsShellOwnWord(const std::string& strWord)
{
    for (const char* pszWord : SHELL_OWN_WORDS) {
        if (strWord == pszWord) {
            return true;
        }
    }
    // Any syntax character also counts, e.g. "$HOME/restart.sh" or "FOO=1", since only the shell
    // can say what those become.
    return strWord.find_first_of(SHELL_SYNTAX) != std::string::npos;
}

// As the shell searches PATH: an empty entry is the working directory.
bool IsOnPath(const std::string& strName)
{
    const char* pszPath = getenv("PATH");
    // An unset PATH becomes one empty entry, so only the working directory is searched.
    // "/usr/bin::/bin" checks /usr/bin, then ".", then /bin.
    const std::string strPath = pszPath != nullptr ? pszPath : "";
    size_t nBegin = 0;
    while (true) {
        const size_t nEnd = strPath.find(':', nBegin);
        const std::string strDir =
            strPath.substr(nBegin, nEnd == std::string::npos ? std::string::npos : nEnd - nBegin);
        if (IsExecutableFile((strDir.empty() ? "." : strDir) + "/" + strName)) {
            return true;
        }
        if (nEnd == std::string::npos) {
            return false;
        }
        nBegin = nEnd + 1;
    }
}

}  // namespace

std::string RestartShellProblem(const std::string& strShell)
{
    const size_t nBegin = strShell.find_first_not_of(" \t");
    // An empty or all-blank command reports no problem.
    if (nBegin == std::string::npos) {
        return std::string();
    }
    // When the word runs to the end, find_first_of gives npos; npos minus nBegin is huge, and
    // substr clamps it to the rest of the string.
    const std::string strWord = strShell.substr(nBegin, strShell.find_first_of(" \t", nBegin) - nBegin);
    if (IsShellOwnWord(strWord)) {
        return std::string();
    }
    if (strWord.find('/') == std::string::npos) {
        return IsOnPath(strWord) ? std::string() : "the restart command is not found on PATH";
    }
    struct stat st;
    // stat is tried first so that a missing file and a non-executable one get different messages.
    if (stat(strWord.c_str(), &st) != 0) {
        return "the restart command names no file";
    }
    return IsExecutableFile(strWord) ? std::string() : "the restart command names a file that is not executable";
}

int RunRestartShellCommand(const std::string& strShell)
{
    const int nRaw = system(strShell.c_str());
    if (nRaw == -1) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR, "CProcessCommon::DealHeartbeatTimeout(run restart shell failed)");
        return -1;
    }
    // A normal exit 3 gives 3; death by signal 9 gives 137, as the shell reports it.
    const int nStatus = WIFEXITED(nRaw) ? WEXITSTATUS(nRaw) : 128 + WTERMSIG(nRaw);
    if (nStatus != 0) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR,
                      "CProcessCommon::DealHeartbeatTimeout(the restart shell failed, exit status: %d, shell: %s)",
                      nStatus, strShell.c_str());
    }
    return nStatus;
}
