/*
 * Owns the receive buffer's malloc block: nLen bytes in all, of which the last nUnused are free.
 */
#include "asn_recv_buffer.h"

#include <climits>
#include <cstdlib>

namespace tovr_lib {

bool AsnRecvBuffer::Replace(uint32_t nSize)
{
    // The new block is allocated before the old one is freed, so a failed allocation leaves the
    // buffer as it was.
    char* pNew = static_cast<char*>(malloc(nSize));
    if (pNew == nullptr) {
        return false;
    }
    free(pBuf);
    pBuf = pNew;
    nLen = nSize;
    nUnused = nSize;
    return true;
}

bool AsnRecvBuffer::Double()
{
    // Callers check this bound first, so the doubled length fits 32 bits.
    assert(nLen <= UINT_MAX / 2);
    const uint32_t nNewLen = nLen * 2;
    char* pNew = static_cast<char*>(realloc(pBuf, nNewLen));
    if (pNew == nullptr) {
        return false;
    }
    pBuf = pNew;
    // For example, nLen 4096 and nUnused 0 become 8192 and 4096; realloc keeps the bytes already
    // held.
    nUnused += nNewLen - nLen;
    nLen = nNewLen;
    return true;
}

void AsnRecvBuffer::Free()
{
    free(pBuf);
    pBuf = nullptr;
    nLen = 0;
    nUnused = 0;
}

}  // namespace tovr_lib
