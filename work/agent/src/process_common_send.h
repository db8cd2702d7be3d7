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
        tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR, "CProcessCommon::PacketObjToBuffer(malloc failed, we exit, size: %u)", nNeed);
        QuvFastExit(1);
    }
    m_nPacketBufSize = nNeed;
    if (tovr_lib::SerializeToBuffer(pStart, nLen, m_pPacketBuf, m_nPacketBufSize, value) != 0) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR, "CProcessCommon::PacketObjToBuffer(some error 2, we do not know why)");
        return nullptr;
    }
    return pStart;
}

// Wraps the caller's message (not copied) in a version-4 packet, encodes it and
// queues a copy for the network client.
template <class T>
void CProcessCommon::SendToServer(T& msg, int nChoiceId, int nAppend, uint64_t nReplaceKey)
{
    tovr_lib::CAutoLock lock(m_lock);
    QuvPacket packet;
    packet.version = PACKET_VERSION;
    packet.append = nAppend;
    packet.body = new Quv;
    packet.body->choiceId = static_cast<Quv::ChoiceIdEnum>(nChoiceId);
    QuvBodyAttach(*packet.body, &msg);
    uint32_t nLen = 0;
    char* pData = PacketObjToBuffer(nLen, packet);
    QuvBodyAttach(*packet.body, static_cast<T*>(nullptr));
    if (pData != nullptr) {
        PushEncoded(pData, nLen, nReplaceKey);
    }
}

#endif
