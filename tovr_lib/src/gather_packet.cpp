/*
 * Builds one logical packet from pieces, each either copied into the packet's own string or
 * pointing at caller memory, and hands it out as iovec entries or as one flattened string. Shared
 * pieces are not copied, so their bytes must stay valid; AddOwner keeps shared_ptr owners alive
 * with the packet for that.
 */
#include "gather_packet.h"

#include <algorithm>
#include <cassert>
#include <climits>

namespace tovr_lib {

void CGatherPacket::AppendCopy(const char* pData, uint32_t nLen)
{
    if (nLen == 0) {
        return;
    }
    assert(m_nSize <= UINT32_MAX - nLen);
    // The offset is stored instead of a pointer because appending may reallocate m_strOwn.
    m_vecPieces.push_back(Piece{nullptr, static_cast<uint32_t>(m_strOwn.size()), nLen});
    m_strOwn.append(pData, nLen);
    m_nSize += nLen;
}

void CGatherPacket::AppendShared(const char* pData, uint32_t nLen)
{
    if (nLen == 0) {
        return;
    }
    assert(pData != nullptr && m_nSize <= UINT32_MAX - nLen);
    m_vecPieces.push_back(Piece{pData, 0, nLen});
    m_nSize += nLen;
}

void CGatherPacket::AddOwner(std::shared_ptr<const void> pOwner)
{
    if (pOwner) {
        m_vecOwners.push_back(std::move(pOwner));
    }
}

// Own bytes are addressed through their offset: m_strOwn may have moved
// while later pieces were appended.
const char* CGatherPacket::DataOf(const Piece& piece) const
{
    return piece.pShared != nullptr ? piece.pShared : m_strOwn.data() + piece.nOwnOffset;
}

// Example: with pieces of 10 and 20 bytes, nOffset 15 and nMaxBytes 8 give one entry at byte 5 of
// the second piece, 8 bytes long; the return value counts the entries filled.
int CGatherPacket::Slice(uint32_t nOffset, uint32_t nMaxBytes, struct iovec* pIov, int nMaxIov) const
{
    int nCount = 0;
    uint32_t nPieceBegin = 0;
    for (const Piece& piece : m_vecPieces) {
        if (nCount == nMaxIov || nMaxBytes == 0) {
            break;
        }
        const uint32_t nPieceEnd = nPieceBegin + piece.nLen;
        if (nOffset < nPieceEnd) {
            const uint32_t nSkip = nOffset > nPieceBegin ? nOffset - nPieceBegin : 0;
            const uint32_t nTake = std::min(piece.nLen - nSkip, nMaxBytes);
            pIov[nCount].iov_base = const_cast<char*>(DataOf(piece) + nSkip);
            pIov[nCount].iov_len = nTake;
            ++nCount;
            nMaxBytes -= nTake;
        }
        nPieceBegin = nPieceEnd;
    }
    return nCount;
}

std::string CGatherPacket::Flatten() const
{
    std::string strAll;
    strAll.reserve(m_nSize);
    for (const Piece& piece : m_vecPieces) {
        strAll.append(DataOf(piece), piece.nLen);
    }
    return strAll;
}

}  // namespace tovr_lib
