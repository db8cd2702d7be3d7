// An encode buffer of one thread: wraps a message (not copied) in a
// version-4 QuvPacket and encodes it, growing the buffer when a packet does
// not fit; steady operation allocates nothing.
//
// Thread ownership: used by the one thread that owns it.
#ifndef QUV_PACKET_ENCODER_H
#define QUV_PACKET_ENCODER_H

#include <cstdint>
#include <cstdlib>

#include "agent_globals.h"
#include "asn_parse.h"
#include "log.h"
#include "quv_body.h"

class CPacketEncoder {
public:
    // pszOwner names the class in the ERROR lines ("CFileWriteThread").
    CPacketEncoder(const char* pszOwner, uint32_t nInitialSize)
        : m_pszOwner(pszOwner), m_pBuf(static_cast<char*>(malloc(nInitialSize))), m_nBufSize(nInitialSize)
    {
        if (m_pBuf == nullptr) {
            tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR, "%s::PacketObjToBuffer(malloc failed, we exit, size: %u)",
                          m_pszOwner, nInitialSize);
            QuvFastExit(1);
        }
    }
    ~CPacketEncoder() { free(m_pBuf); }
    CPacketEncoder(const CPacketEncoder&) = delete;
    CPacketEncoder& operator=(const CPacketEncoder&) = delete;

    // The encoded packet (valid until the next call) or null on failure.
    template <class T>
    const char* Encode(T& msg, int nAppend, uint32_t& nLen)
    {
        QuvPacket packet;
        packet.version = 4;
        packet.append = nAppend;
        packet.body = new Quv;
        packet.body->choiceId = QuvChoiceIdOf(&msg);
        QuvBodyAttach(*packet.body, &msg);
        const char* pData = EncodePacket(packet, nLen);
        QuvBodyAttach(*packet.body, static_cast<T*>(nullptr));
        return pData;
    }

private:
    const char* EncodePacket(QuvPacket& packet, uint32_t& nLen)
    {
        char* pStart = nullptr;
        size_t nSize = 0;
        if (tovr_lib::SerializeToBuffer(pStart, nSize, m_pBuf, m_nBufSize, packet) == 0) {
            nLen = static_cast<uint32_t>(nSize);
            return pStart;
        }
        if (nSize <= m_nBufSize) {
            tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR, "%s::PacketObjToBuffer(some error 1, we do not know why)",
                          m_pszOwner);
            return nullptr;
        }
        free(m_pBuf);
        m_nBufSize = static_cast<uint32_t>(nSize);
        m_pBuf = static_cast<char*>(malloc(m_nBufSize));
        if (m_pBuf == nullptr) {
            tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR, "%s::PacketObjToBuffer(malloc failed, we exit, size: %u)",
                          m_pszOwner, m_nBufSize);
            QuvFastExit(1);
        }
        if (tovr_lib::SerializeToBuffer(pStart, nSize, m_pBuf, m_nBufSize, packet) != 0) {
            tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR, "%s::PacketObjToBuffer(some error 2, we do not know why)",
                          m_pszOwner);
            return nullptr;
        }
        nLen = static_cast<uint32_t>(nSize);
        return pStart;
    }

    const char* m_pszOwner;
    char* m_pBuf;
    uint32_t m_nBufSize;
};

#endif
