// The work server's side of the session-key exchange, for tests: an RSA key
// pair made at test time, RSA private decryption, and AES-ECB encryption with
// PKCS#7 padding.
#ifndef QUV_E2E_TEST_CRYPTO_H
#define QUV_E2E_TEST_CRYPTO_H

#include <string>

typedef struct rsa_st RSA;

class CTestRsaKeyPair {
public:
    explicit CTestRsaKeyPair(int nBits = 2048);
    ~CTestRsaKeyPair();
    CTestRsaKeyPair(const CTestRsaKeyPair&) = delete;
    CTestRsaKeyPair& operator=(const CTestRsaKeyPair&) = delete;

    // The public key as a PKCS#1 PEM ("BEGIN RSA PUBLIC KEY").
    std::string PublicKeyPem() const;
    // Decrypts RSA_size blocks one after the other (PKCS#1 v1.5); false on any failure.
    bool PrivateDecrypt(const std::string& strCipher, std::string& strPlain) const;
    RSA* Get() const { return m_pRsa; }

private:
    RSA* m_pRsa;
};

// AES-ECB with PKCS#7 padding under a 16, 24 or 32-byte key.
std::string AesEncryptForTest(const std::string& strKey, const std::string& strPlain);
// Random bytes from the library's generator.
std::string RandomBytesForTest(size_t nLen);

#endif
