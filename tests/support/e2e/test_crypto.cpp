/*
 * Backs the work server's session-key exchange in tests with OpenSSL. The constructor makes an RSA
 * key pair with public exponent RSA_F4, which PublicKeyPem writes out through a memory BIO and
 * PrivateDecrypt uses block by block. AesEncryptForTest encrypts with a key the test chooses, and
 * RandomBytesForTest draws raw bytes from the library's generator. The define keeps the low-level
 * RSA calls from raising deprecation warnings.
 */
#define OPENSSL_SUPPRESS_DEPRECATED
#include "test_crypto.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <stdexcept>
#include <vector>

CTestRsaKeyPair::CTestRsaKeyPair(int nBits) : m_pRsa(RSA_new())
{
    BIGNUM* e = BN_new();
    BN_set_word(e, RSA_F4);
    // A null RSA object or a failed generation throws, so a constructed object always holds a
    // generated key.
    if (m_pRsa == nullptr || RSA_generate_key_ex(m_pRsa, nBits, e, nullptr) != 1) {
        BN_free(e);
        throw std::runtime_error("RSA key generation failed");
    }
    BN_free(e);
}

CTestRsaKeyPair::~CTestRsaKeyPair()
{
    RSA_free(m_pRsa);
}

std::string CTestRsaKeyPair::PublicKeyPem() const
{
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_RSAPublicKey(bio, m_pRsa);
    char* p = nullptr;
    long n = BIO_get_mem_data(bio, &p);
    std::string strPem(p, static_cast<size_t>(n));
    BIO_free(bio);
    return strPem;
}

bool CTestRsaKeyPair::PrivateDecrypt(const std::string& strCipher, std::string& strPlain) const
{
    const size_t nSize = static_cast<size_t>(RSA_size(m_pRsa));
    // The cipher must be whole RSA_size blocks. With 2048 bits a block is 256 bytes, so 512 bytes
    // decrypt as two blocks, while 300 bytes fail here.
    if (strCipher.empty() || strCipher.size() % nSize != 0) {
        return false;
    }
    strPlain.clear();
    std::vector<unsigned char> block(nSize);
    for (size_t nOffset = 0; nOffset < strCipher.size(); nOffset += nSize) {
        int n = RSA_private_decrypt(static_cast<int>(nSize),
                                    reinterpret_cast<const unsigned char*>(strCipher.data()) + nOffset, block.data(),
                                    m_pRsa, RSA_PKCS1_PADDING);
        if (n < 0) {
            return false;
        }
        // Each block's plaintext is appended in order, so the blocks' plaintexts come out joined.
        strPlain.append(reinterpret_cast<const char*>(block.data()), static_cast<size_t>(n));
    }
    return true;
}

std::string AesEncryptForTest(const std::string& strKey, const std::string& strPlain)
{
    const EVP_CIPHER* pCipher = strKey.size() == 32   ? EVP_aes_256_ecb()
                                : strKey.size() == 24 ? EVP_aes_192_ecb()
                                                      : EVP_aes_128_ecb();
    // Any key length other than 16, 24 or 32 throws here, before a context is made.
    if (strKey.size() != 16 && strKey.size() != 24 && strKey.size() != 32) {
        throw std::runtime_error("bad AES key length");
    }
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, pCipher, nullptr, reinterpret_cast<const unsigned char*>(strKey.data()), nullptr);
    // PKCS#7 padding adds at most one 16-byte block, so 32 spare bytes suffice: 20 bytes of
    // plaintext encrypt to 32.
    std::vector<unsigned char> out(strPlain.size() + 32);
    int n1 = 0;
    int n2 = 0;
    EVP_EncryptUpdate(ctx, out.data(), &n1, reinterpret_cast<const unsigned char*>(strPlain.data()),
                      static_cast<int>(strPlain.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
    return std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n1 + n2));
}

std::string RandomBytesForTest(size_t nLen)
{
    std::string s(nLen, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(&s[0]), static_cast<int>(nLen));
    return s;
}
