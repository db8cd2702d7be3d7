// Templates of CProcessCommon that encode messages into the shared encode
// buffer; included at the end of process_common.h.
#ifndef QUV_PROCESS_COMMON_SEND_H
#define QUV_PROCESS_COMMON_SEND_H

#include <cassert>
#include <cstdlib>

#include "agent_globals.h"
#include "asn_parse.h"
#include "lock.h"
#include "log.h"
#include "quv_body.h"

// Encodes into the encode buffer, growing it to exactly the needed size when a
// value does not fit. The caller holds m_lock and uses the result before
// releasing it. Null on failure.
template <class T>
char* CProcessCommon::PacketObjToBuffer(uint32_t& nLen, T& value)
{
    assert(m_pPacketBuf != nullptr);
    char* pStart = nullptr;
    nLen = 0;
    if (tovr_lib::SerializeToBuffer(pStart, nLen, m_pPacketBuf, m_nPacketBufSize, value) == 0) {
        return pStart;
    }
    if (nLen <= m_nPacketBufSize) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR, "CProcessCommon::PacketObjToBuffer(some error 1, we do not know why)");
        return nullptr;
    }
    const uint32_t nNeed = nLen;
    free(m_pPacketBuf);
    m_pPacketBuf = static_cast<char*>(malloc(nNeed));
    if (m_pPacketBuf == nullptr) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR, "CProcessCommon::PacketObjToBuffer(malloc failed, we exit, size: %u)",
                      nNeed);
        QuvFastExit(1);
    }
    m_nPacketBufSize = nNeed;
    if (tovr_lib::SerializeToBuffer(pStart, nLen, m_pPacketBuf, m_nPacketBufSize, value) != 0) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR, "CProcessCommon::PacketObjToBuffer(some error 2, we do not know why)");
        return nullptr;
    }
    return pStart;
}

// The caller's message as the body of a version-4 packet for the length of
// one encoding: neither copied nor freed with the packet.
template <class T>
class CPacketAround {
public:
    CPacketAround(T& msg, int nChoiceId, int nAppend)
    {
        m_packet.version = CProcessCommon::PACKET_VERSION;
        m_packet.append = nAppend;
        m_packet.body = new Quv;
        m_packet.body->choiceId = static_cast<Quv::ChoiceIdEnum>(nChoiceId);
        QuvBodyAttach(*m_packet.body, &msg);
    }
    ~CPacketAround() { QuvBodyAttach(*m_packet.body, static_cast<T*>(nullptr)); }
    CPacketAround(const CPacketAround&) = delete;
    CPacketAround& operator=(const CPacketAround&) = delete;

    QuvPacket& Packet() { return m_packet; }

private:
    QuvPacket m_packet;
};

// Wraps the caller's message (not copied) in a version-4 packet, encodes it and
// queues it for the network client. A message that may be larger than the
// shared encode buffer (nSizeHint, an upper bound of its encoding) is encoded
// once into a queue block of that size, without the lock, and handed over
// without a copy; the rest go through the shared buffer under m_lock.
template <class T>
void CProcessCommon::SendToServer(T& msg, int nChoiceId, int nAppend, uint64_t nReplaceKey, size_t nSizeHint)
{
    CPacketAround<T> around(msg, nChoiceId, nAppend);
    QuvPacket& packet = around.Packet();
    if (nSizeHint <= DEFAULT_PACKET_BUF_SIZE || !SendInOwnBlock(packet, nSizeHint, nReplaceKey)) {
        tovr_lib::CAutoLock lock(m_lock);
        uint32_t nLen = 0;
        char* pData = PacketObjToBuffer(nLen, packet);
        if (pData != nullptr) {
            PushEncoded(pData, nLen, nReplaceKey);
        }
        ShrinkEncodeBuffer();
    }
}

#endif
