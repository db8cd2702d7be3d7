// In-place rewrite of keys of the agent's configuration file, done in the
// process rather than through a shell so that values received from the network
// never reach a command line.
//
// Each line is tested against the keys in order, exactly as the substitution
// "s/^key.*=.*$/key = value/" would: a line that starts with the key and holds
// an '=' after it becomes "key = value"; every other line, comments and order
// included, stays byte for byte.
#ifndef QUV_CONFIG_REWRITE_H
#define QUV_CONFIG_REWRITE_H

#include <string>
#include <utility>
#include <vector>

typedef std::vector<std::pair<std::string, std::string>> ConfigKeyValues;

// Rewrites the file through a temporary file in the same directory that is
// renamed over it (keeping its permission bits and owner). 0 on success,
// otherwise an errno value; the file is unchanged on failure.
int RewriteConfigKeys(const std::string& strPath, const ConfigKeyValues& keyValues);

// Applies the rules above to one line (without its line feed).
std::string RewriteConfigLine(const std::string& strLine, const ConfigKeyValues& keyValues);

// "../etc/config" relative to the process's working directory, as reached
// through its own /proc entry.
std::string OwnConfigFilePath();

#endif
