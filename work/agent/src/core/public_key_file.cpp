#include "public_key_file.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "quv_encrypt.h"

namespace {

// The path of an existing file or folder, resolved; empty when it cannot be.
std::string RealPath(const std::string& strPath)
{
    char szResolved[PATH_MAX];
    return realpath(strPath.c_str(), szResolved) != nullptr ? std::string(szResolved) : std::string();
}

}  // namespace

std::string PublicKeyFileProblem(const std::string& strPath)
{
    RSA* pKey = nullptr;
    const int nRet = quv_encrypt::ReadRSAPublicKey(&pKey, strPath);
    const int nErrno = errno;
    quv_encrypt::FreeRSAPublicKey(pKey);
    if (nRet == -1) {
        return std::string("file cannot be opened: ") + strerror(nErrno);
    }
    if (nRet != 0) {
        return "file holds no RSA public key in PKCS#1 PEM form";
    }
    return std::string();
}

std::string ResolvedPath(const std::string& strPath)
{
    // From the folder holding the file upward, the first that resolves.
    std::string strHead = strPath;
    std::string strTail;
    for (size_t nSlash = strHead.rfind('/'); nSlash != std::string::npos && nSlash > 0; nSlash = strHead.rfind('/')) {
        strTail = strHead.substr(nSlash) + strTail;
        strHead.erase(nSlash);
        const std::string strResolved = RealPath(strHead);
        if (!strResolved.empty()) {
            return strResolved + strTail;
        }
    }
    return strPath;
}
