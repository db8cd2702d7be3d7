// RSA and AES helpers of the agent core: the session-key exchange with the work
// server (RSA public-key encryption of the agent's requests) and the decryption
// of encrypted work requests (AES-ECB with PKCS#7 padding, the wire format of the
// work server).
#ifndef QUV_ENCRYPT_H
#define QUV_ENCRYPT_H

#include <cstdint>
#include <string>

typedef struct rsa_st RSA;

namespace quv_encrypt {

// Padding values accepted by RSAPublicEncrypt (OpenSSL's numbering).
enum {
    QUV_RSA_PKCS1_PADDING = 1,
    QUV_RSA_NO_PADDING = 3,
    QUV_RSA_PKCS1_OAEP_PADDING = 4,
};

// Reads a PKCS#1 RSA public key ("BEGIN RSA PUBLIC KEY") from a PEM file.
// Returns 0 and sets *ppKey (free with FreeRSAPublicKey), -1 when the file cannot
// be opened, -2 when it holds no readable key. The file is always closed.
int ReadRSAPublicKey(RSA** ppKey, const std::string& strPath);
void FreeRSAPublicKey(RSA* pKey);

// Encrypts the input block by block; each block yields RSA_size bytes.
// On success returns 0 and *ppOut (free with delete[]) holds *pOutLen bytes;
// otherwise returns the failure code and *ppOut stays null.
int RSAPublicEncrypt(unsigned char** ppOut, uint32_t* pOutLen, const unsigned char* pIn, uint32_t nInLen, RSA* pKey,
                     int nPadding);

// True for the key sizes AES accepts: 16, 24 or 32 bytes.
bool IsValidAESKeyLength(size_t nKeyLen);

// Decrypts AES-ECB with PKCS#7 padding under the given key. On success returns 0
// and *ppOut (free with delete[]) holds *pOutLen bytes; otherwise a non-zero code
// and *ppOut stays null. Malformed ciphertext (empty, not a multiple of 16, bad
// pad length) is a failure like a wrong key.
int AESDecrypt(unsigned char** ppOut, uint32_t* pOutLen, const unsigned char* pIn, uint32_t nInLen,
               const std::string& strKeyData);

}  // namespace quv_encrypt

#endif
