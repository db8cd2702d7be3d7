// CPacketEncoder: see packet_encoder.h.
#include "packet_encoder.h"

#include <cstdlib>

#include "agent_globals.h"
#include "asn_parse.h"
#include "log.h"

CPacketEncoder::CPacketEncoder(const char* pszOwner, uint32_t nInitialSize, uint32_t nMinGrowSize)
    : m_strOwner(pszOwner), m_nInitialSize(nInitialSize), m_nMinGrowSize(nMinGrowSize), m_pBuf(nullptr), m_nBufSize(0)
{
    Allocate(m_nInitialSize);
}

CPacketEncoder::~CPacketEncoder()
{
    free(m_pBuf);
}

void CPacketEncoder::Reset()
{
    if (m_nBufSize != m_nInitialSize) {
        Allocate(m_nInitialSize);
    }
}

// A process that cannot get a packet buffer cannot serve anything.
void CPacketEncoder::Allocate(uint32_t nSize)
{
    free(m_pBuf);
    m_pBuf = static_cast<char*>(malloc(nSize));
    if (m_pBuf == nullptr) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR, "%s::PacketObjToBuffer(malloc failed, we exit, size: %u)",
                      m_strOwner.c_str(), nSize);
        QuvFastExit(1);
    }
    m_nBufSize = nSize;
}

const char* CPacketEncoder::EncodePacket(uint32_t& nLen, QuvPacket& packet)
{
    char* pStart = nullptr;
    nLen = 0;
    if (tovr_lib::SerializeToBuffer(pStart, nLen, m_pBuf, m_nBufSize, packet) == 0) {
        return pStart;
    }
    if (nLen <= m_nBufSize) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR, "%s::PacketObjToBuffer(some error 1, we do not know why)",
                      m_strOwner.c_str());
        return nullptr;
    }
    Allocate(nLen < m_nMinGrowSize ? m_nMinGrowSize : nLen);
    if (tovr_lib::SerializeToBuffer(pStart, nLen, m_pBuf, m_nBufSize, packet) != 0) {
        tovr_lib::Log(tovr_lib::LOG_LEVEL_ERROR, "%s::PacketObjToBuffer(some error 2, we do not know why)",
                      m_strOwner.c_str());
        return nullptr;
    }
    return pStart;
}
