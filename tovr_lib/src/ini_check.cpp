/*
 * Records, process-wide under one lock, each configuration key that is read with the value
 * returned for it, and logs each warning text at most once per round; IniBeginCheckRound starts a
 * new round.
 */
#include "ini_check.h"

#include <set>

#include "lock.h"
#include "log.h"

namespace tovr_lib {

namespace {

struct IniCheckState {
    CLock lock;
    std::map<std::string, std::string> mapUsed;
    std::set<std::string> setWarned;  // this round's warnings
};

// Never destroyed: components may still read the file while the process ends.
IniCheckState& State()
{
    static IniCheckState* state = new IniCheckState();
    return *state;
}

}  // namespace

void IniBeginCheckRound()
{
    CAutoLock guard(State().lock);
    State().setWarned.clear();
}

void IniNoteKeyUsed(const std::string& strKey, const std::string& strUsed)
{
    CAutoLock guard(State().lock);
    // A later read of the same key replaces the recorded value.
    State().mapUsed[strKey] = strUsed;
}

bool IniIsKeyKnown(const std::string& strKey)
{
    CAutoLock guard(State().lock);
    return State().mapUsed.count(strKey) != 0;
}

std::map<std::string, std::string> IniUsedValues()
{
    CAutoLock guard(State().lock);
    return State().mapUsed;
}

void IniWarnOnce(const std::string& strText)
{
    {
        CAutoLock guard(State().lock);
        // The insert fails for a text already warned this round; the log call runs after the lock
        // is released.
        if (!State().setWarned.insert(strText).second) {
            return;
        }
    }
    Log(LOG_LEVEL_WARNING, "%s", strText.c_str());
}

}  // namespace tovr_lib
