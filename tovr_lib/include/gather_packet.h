#ifndef TOVR_LIB_GATHER_PACKET_H
#define TOVR_LIB_GATHER_PACKET_H

#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tovr_lib {

// One packet to send whose bytes lie in several places: a few bytes of its
// own (copied in) and long spans of buffers it shares with their owner, so a
// packet of many MiB is queued and written without a copy of those spans.
//
//   wire:   | own bytes | shared span | own bytes | shared span | own bytes |
//   pieces:   offset 0    pData, nLen   offset n    ...
//
// A shared span must not change while the packet exists; the owners added
// keep the spans' memory alive until the packet is destroyed.
//
// Built by one thread, then handed over whole (a queue entry): never used by
// two threads at once.
class CGatherPacket {
public:
    void AppendCopy(const char* pData, uint32_t nLen);
    void AppendShared(const char* pData, uint32_t nLen);
    void AddOwner(std::shared_ptr<const void> pOwner);

    // Bytes on the wire.
    uint32_t Size() const { return m_nSize; }
    // Fills up to nMaxIov entries with the bytes from nOffset on, at most
    // nMaxBytes of them; the count filled.
    int Slice(uint32_t nOffset, uint32_t nMaxBytes, struct iovec* pIov, int nMaxIov) const;
    // All the bytes in one string (for checks, not for sending).
    std::string Flatten() const;

private:
    struct Piece {
        const char* pShared;  // null: the piece lies in m_strOwn at nOwnOffset
        uint32_t nOwnOffset;
        uint32_t nLen;
    };
    const char* DataOf(const Piece& piece) const;

    std::string m_strOwn;
    std::vector<Piece> m_vecPieces;
    std::vector<std::shared_ptr<const void>> m_vecOwners;
    uint32_t m_nSize = 0;
};

}  // namespace tovr_lib

#endif
