// CPacketEncoder: encodes one QuvPacket (version 4) around a caller's message
// into a buffer of its own, for the file managers and their threads, which
// send without the agent core's encode buffer. The buffer grows when a packet
// does not fit (to the needed size, or at least the owner's minimum growth)
// and goes back to its initial size on Reset.
//
// Thread ownership: one encoder belongs to one thread; the result is valid
// until that thread's next Encode or Reset.
#ifndef QUV_PACKET_ENCODER_H
#define QUV_PACKET_ENCODER_H

#include <cstdint>
#include <memory>
#include <string>

#include "gather_encoding.h"
#include "quv_body.h"
#include "quv_pkt.h"

class CPacketEncoder {
public:
    static const int PACKET_VERSION = 4;

    // pszOwner names the class in the log lines ("<owner>::PacketObjToBuffer").
    CPacketEncoder(const char* pszOwner, uint32_t nInitialSize, uint32_t nMinGrowSize);
    ~CPacketEncoder();
    CPacketEncoder(const CPacketEncoder&) = delete;
    CPacketEncoder& operator=(const CPacketEncoder&) = delete;

    // The encoded packet and its length, or null (logged) when it could not
    // be encoded. The message is not copied and stays the caller's.
    template <class T>
    const char* Encode(uint32_t& nLen, T& msg, int nAppend)
    {
        QuvPacket packet;
        packet.version = PACKET_VERSION;
        packet.append = nAppend;
        packet.body = new Quv;
        packet.body->choiceId = QuvChoiceIdOf(&msg);
        QuvBodyAttach(*packet.body, &msg);
        const char* pData = EncodePacket(nLen, packet);
        QuvBodyAttach(*packet.body, static_cast<T*>(nullptr));
        return pData;
    }

    // Encodes msg with the octets of shared (one of its members) left out
    // and sent from where they lie, which pOwner keeps alive until the
    // packet is gone: a large block goes out without a copy. Only the rest
    // of the packet is written into the buffer. Null (logged) when it could
    // not be encoded.
    template <class T>
    std::unique_ptr<tovr_lib::CGatherPacket> EncodeSharing(T& msg, int nAppend, QuvOcts& shared,
                                                           std::shared_ptr<const void> pOwner)
    {
        QuvEncodeHoles holes;
        shared.LeaveOutOfEncoding(&holes);
        uint32_t nLen = 0;
        const char* pStart = Encode(nLen, msg, nAppend);
        shared.LeaveOutOfEncoding(nullptr);
        if (pStart == nullptr) {
            return nullptr;
        }
        std::unique_ptr<tovr_lib::CGatherPacket> pPacket =
            GatherEncoding(pStart, static_cast<size_t>(m_pBuf + m_nBufSize - pStart), holes);
        pPacket->AddOwner(std::move(pOwner));
        return pPacket;
    }

    // Gives back a grown buffer.
    void Reset();
    uint32_t BufferSize() const { return m_nBufSize; }

private:
    const char* EncodePacket(uint32_t& nLen, QuvPacket& packet);
    void Allocate(uint32_t nSize);

    const std::string m_strOwner;
    const uint32_t m_nInitialSize;
    const uint32_t m_nMinGrowSize;
    char* m_pBuf;
    uint32_t m_nBufSize;
};

#endif
