#ifndef TOVR_LIB_INI_CHECK_H
#define TOVR_LIB_INI_CHECK_H

// What the process knows of its configuration across the many short-lived
// CIniFile objects that read it (each component loads the file on its own
// thread): the keys some component asked for with the value it took, and the
// warnings given in the current round of loading, so that a mistake read by
// three components is told once per round.
//
// Thread-safe: one lock guards the process-wide state; nothing is logged or
// called out while it is held.

#include <map>
#include <string>

namespace tovr_lib {

// Starts a round (the program's load at start and at each reload): warnings
// given before are given again when their cause is still there.
void IniBeginCheckRound();

// Records that a component read the key and took this value (text as used;
// the last reader's value stands).
void IniNoteKeyUsed(const std::string& strKey, const std::string& strUsed);
bool IniIsKeyKnown(const std::string& strKey);

// Every key read so far with the value taken, sorted by key.
std::map<std::string, std::string> IniUsedValues();

// Logs the text at WARNING unless this round has logged it already.
void IniWarnOnce(const std::string& strText);

}  // namespace tovr_lib

#endif  // TOVR_LIB_INI_CHECK_H
