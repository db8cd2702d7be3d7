/*
 * Puts the caller's request into a version-4 packet, encodes it into a member buffer that grows
 * when needed, and pushes the encoded bytes onto the send queue that the network client's thread
 * drains. The packet uses the request only while encoding and is detached from it before it goes
 * out of scope. Any encoding failure is logged and ends the process through FatalExit.
 */
#include "speed_request_sender.h"

#include <new>

#include "asn_parse.h"
#include "fatal_exit.h"
#include "log.h"

CSpeedRequestSender::CSpeedRequestSender(tovr_lib::CDataBufferSTLDeque& sendQueue) : m_sendQueue(sendQueue) {}

void CSpeedRequestSender::SendRequestPacket(ReqTestSpeedGet& request, int nAppend)
{
    QuvPacket packet;
    packet.version = 4;
    packet.append = nAppend;
    packet.body = new Quv;
    packet.body->choiceId = Quv::reqTestSpeedGetCid;
    packet.body->reqTestSpeedGet = &request;

    char* pStart = nullptr;
    size_t nLen = 0;
    // The buffer starts empty, so the first call fails here. When nLen comes back larger than the
    // buffer, the code takes it as the length needed, grows the buffer and encodes again.
    int nRet = tovr_lib::SerializeToBuffer(pStart, nLen, m_encodeBuffer.data(), m_encodeBuffer.size(), packet);
    const char* pFailure = nullptr;
    if (nRet != 0) {
        if (nLen <= m_encodeBuffer.size()) {
            pFailure = "CProcessCommon::PacketObjToBuffer(some error 1, we do not know why)";
        } else {
            try {
                // The buffer grows to exactly nLen, so a later packet of the same or a smaller
                // size encodes on the first try.
                m_encodeBuffer.assign(nLen, 0);
            } catch (const std::bad_alloc&) {
                // The request is detached on this path too, before the process is ended.
                packet.body->reqTestSpeedGet = nullptr;
                tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR,
                              "CProcessCommon::PacketObjToBuffer(malloc failed, we exit, size: %u)",
                              static_cast<unsigned>(nLen));
                tovr_lib::FatalExit(1);
            }
            nRet = tovr_lib::SerializeToBuffer(pStart, nLen, m_encodeBuffer.data(), m_encodeBuffer.size(), packet);
            if (nRet != 0) {
                pFailure = "CProcessCommon::PacketObjToBuffer(some error 2, we do not know why)";
            }
        }
    }
    // Detach before the packet goes out of scope, so it never frees the caller's message.
    packet.body->reqTestSpeedGet = nullptr;
    if (pFailure != nullptr) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR, "%s", pFailure);
        tovr_lib::FatalExit(1);
    }
    // pStart and nLen mark the encoded bytes inside m_encodeBuffer, which the next call reuses.
    m_sendQueue.Push(pStart, static_cast<uint32_t>(nLen), tovr_lib::TOVR_DATA_NORMAL_PRI);
}
