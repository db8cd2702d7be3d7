#ifndef TOVR_LIB_ASN_RECV_BUFFER_H
#define TOVR_LIB_ASN_RECV_BUFFER_H

#include <cassert>
#include <cstdint>

namespace tovr_lib {

// The receive side of one connection: the bytes that arrived and do not yet
// form a whole packet, and when the packet now arriving began. Used only by
// the thread that reads the connection.
//
//   pBuf
//   |<---- Used(): received, not yet a whole packet ---->|<-- nUnused -->|
//   |<------------------------------ nLen -------------------------------->|
//
// The received part always starts at a packet boundary (ReceiveAsnBufData
// moves what is left of a packet to the front). The memory comes from
// malloc and is released by its holder with Free, so a connection record
// that holds one stays copyable field by field.
struct AsnRecvBuffer {
    char* pBuf = nullptr;
    uint32_t nLen = 0;
    uint32_t nUnused = 0;         // free bytes at the end
    uint64_t lPacketBeginMs = 0;  // monotonic ms when the packet now arriving began

    uint32_t Used() const { return nLen - nUnused; }
    bool Empty() const { return nUnused == nLen; }
    char* FreeSpace() const { return pBuf + Used(); }
    // Drops a partly received packet.
    void Clear() { nUnused = nLen; }
    void Received(uint32_t nBytes)
    {
        assert(nBytes <= nUnused);
        nUnused -= nBytes;
    }
    // The first nBytes are what is left of a packet after the whole ones went.
    void KeepFirst(uint32_t nBytes)
    {
        assert(nBytes <= nLen);
        nUnused = nLen - nBytes;
    }

    // An empty buffer of nSize bytes in place of the one held. False when
    // the memory cannot be had: the buffer held stays as it was.
    bool Replace(uint32_t nSize);
    // Twice the size, the received bytes kept. False when the memory cannot
    // be had: the buffer stays as it was. The size must not pass 2^31.
    bool Double();
    void Free();
};

}  // namespace tovr_lib

#endif  // TOVR_LIB_ASN_RECV_BUFFER_H
