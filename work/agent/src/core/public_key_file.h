// The work server's public key file, looked at before it is first needed, so
// that a missing or unreadable key is told at start and at each reload
// instead of only when a session key is asked for.
#ifndef QUV_PUBLIC_KEY_FILE_H
#define QUV_PUBLIC_KEY_FILE_H

#include <string>

// What keeps the file from giving an RSA public key; empty when it gives one.
std::string PublicKeyFileProblem(const std::string& strPath);

// The path with its folders resolved to an absolute one ("/srv/agent/etc/
// publickey.pem" for "/proc/<pid>/cwd/../etc/publickey.pem"), so that an
// operator finds where the key was looked for: the folders that exist are
// resolved, the rest is kept as written.
std::string ResolvedPath(const std::string& strPath);

#endif
