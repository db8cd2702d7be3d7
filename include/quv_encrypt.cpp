// The wire protocol fixes the primitives (PKCS#1 RSA keys, RSA_public_encrypt,
// raw AES blocks), so the low-level OpenSSL interfaces are used on purpose.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "quv_encrypt.h"

#include <openssl/aes.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace quv_encrypt {

// *ppKey is set to null first, so every failure return leaves the caller with no key.
int ReadRSAPublicKey(RSA** ppKey, const std::string& strPath)
{
    *ppKey = nullptr;
    // The "e" mode flag is glibc's way to open with O_CLOEXEC, so the descriptor is not inherited
    // across exec.
    FILE* pFile = fopen(strPath.c_str(), "re");
    if (pFile == nullptr) {
        return -1;
    }
    RSA* pKey = PEM_read_RSAPublicKey(pFile, nullptr, nullptr, nullptr);
    fclose(pFile);
    if (pKey == nullptr) {
        // Clears the error queue left by the failed parse so later ERR_get_error calls on this
        // thread do not report it.
        ERR_clear_error();
        return -2;
    }
    *ppKey = pKey;
    return 0;
}

void FreeRSAPublicKey(RSA* pKey)
{
    RSA_free(pKey);
}

int RSAPublicEncrypt(unsigned char** ppOut, uint32_t* pOutLen, const unsigned char* pIn, uint32_t nInLen, RSA* pKey,
                     int nPadding)
{
    *ppOut = nullptr;
    *pOutLen = 0;
    if (pKey == nullptr) {
        return -1;
    }
    const uint32_t nRsaSize = static_cast<uint32_t>(RSA_size(pKey));
    uint32_t nBlockSize = 0;
    switch (nPadding) {
    case QUV_RSA_NO_PADDING:
        nBlockSize = nRsaSize;
        break;
    case QUV_RSA_PKCS1_OAEP_PADDING:
        // OAEP costs 41 bytes a block and PKCS#1 v1.5 costs 11; for example, RSA_size 256 carries
        // 245 input bytes a block under PKCS#1.
        nBlockSize = nRsaSize > 41 ? nRsaSize - 41 : 0;
        break;
    case QUV_RSA_PKCS1_PADDING:
        nBlockSize = nRsaSize > 11 ? nRsaSize - 11 : 0;
        break;
    default:
        return -1;
    }
    if (nBlockSize == 0) {
        return -1;
    }
    // Rounds up: 500 bytes in 245-byte blocks gives 3 blocks and 768 output bytes; empty input
    // gives 0 blocks and success with *pOutLen 0.
    const uint32_t nBlocks = (nInLen + nBlockSize - 1) / nBlockSize;
    const uint64_t nOutLen = static_cast<uint64_t>(nRsaSize) * nBlocks;
    if (nOutLen > 0xFFFFFFFFu) {
        return -1;
    }
    // At least one byte is allocated, so a zero-block result still hands over a non-null buffer.
    std::unique_ptr<unsigned char[]> out(new unsigned char[nOutLen > 0 ? nOutLen : 1]);
    for (uint32_t i = 0; i < nBlocks; ++i) {
        const uint32_t nOffset = i * nBlockSize;
        const uint32_t nLen = (nInLen - nOffset < nBlockSize) ? nInLen - nOffset : nBlockSize;
        int nRet = RSA_public_encrypt(static_cast<int>(nLen), pIn + nOffset, out.get() + i * nRsaSize, pKey, nPadding);
        if (nRet < 0) {
            unsigned long nErr = ERR_get_error();
            ERR_clear_error();
            // The OpenSSL error code is masked to its low 31 bits so it fits a non-negative int;
            // -1 when the queue held no error.
            return nErr != 0 ? static_cast<int>(nErr & 0x7FFFFFFF) : -1;
        }
    }
    *ppOut = out.release();
    *pOutLen = static_cast<uint32_t>(nOutLen);
    return 0;
}

bool IsValidAESKeyLength(size_t nKeyLen)
{
    return nKeyLen == 16 || nKeyLen == 24 || nKeyLen == 32;
}

int AESDecrypt(unsigned char** ppOut, uint32_t* pOutLen, const unsigned char* pIn, uint32_t nInLen,
               const std::string& strKeyData)
{
    *ppOut = nullptr;
    *pOutLen = 0;
    if (!IsValidAESKeyLength(strKeyData.size())) {
        return -1;
    }
    AES_KEY aesKey;
    // The length goes in bits: 16, 24 or 32 bytes become 128, 192 or 256; a non-zero return is
    // passed back unchanged.
    int nRet = AES_set_decrypt_key(reinterpret_cast<const unsigned char*>(strKeyData.data()),
                                   static_cast<int>(strKeyData.size() * 8), &aesKey);
    if (nRet != 0) {
        return nRet;
    }
    // ECB decrypts whole 16-byte blocks only, so input that is empty or not a multiple of 16 is
    // refused.
    if (nInLen == 0 || nInLen % AES_BLOCK_SIZE != 0) {
        return -2;
    }
    std::unique_ptr<unsigned char[]> out(new unsigned char[nInLen]);
    for (uint32_t nOffset = 0; nOffset < nInLen; nOffset += AES_BLOCK_SIZE) {
        AES_decrypt(pIn + nOffset, out.get() + nOffset, &aesKey);
    }
    // Wipes the key schedule from the stack once all blocks are done.
    OPENSSL_cleanse(&aesKey, sizeof(aesKey));
    // Under PKCS#7 the last byte is the pad length: 32 bytes ending in 0x05 give 27 bytes of
    // output; 0 or above 16 is refused and the plaintext is wiped before returning.
    const uint32_t nPad = out[nInLen - 1];
    if (nPad == 0 || nPad > AES_BLOCK_SIZE) {
        OPENSSL_cleanse(out.get(), nInLen);
        return -3;
    }
    *ppOut = out.release();
    *pOutLen = nInLen - nPad;
    return 0;
}

}  // namespace quv_encrypt
