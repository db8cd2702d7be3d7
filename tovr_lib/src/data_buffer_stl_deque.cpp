#include "data_buffer_stl_deque.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

#include "data_block_pool.h"
#include "log.h"
#include "time_util.h"

namespace tovr_lib {

static_assert(sizeof(uint32_t) * 3 <= 16, "BufferData header must fit its 16-byte slot");

CDataBufferSTLDeque::CDataBufferSTLDeque(bool bBlockGet, uint32_t nPacketNumToDel)
    : m_bBlockGet(bBlockGet), m_nPacketNumToDel(nPacketNumToDel), m_lPacketAllSize(0) {
    int ret = m_dataEvent.Init();
    if (ret != 0) {
        Log(6, "CDataBufferSTLDeque::CDataBufferSTLDeque(m_dataEvent init is error, ret: %d)", ret);
        exit(1);
    }
}

CDataBufferSTLDeque::~CDataBufferSTLDeque() { RemoveAll(); }

char* CDataBufferSTLDeque::PayloadOf(BufferData* pData) {
    return reinterpret_cast<char*>(pData) + sizeof(BufferData);
}

int CDataBufferSTLDeque::Push(const void* pBuffer, uint32_t nSize, int priority) {
    return Push3(pBuffer, nSize, 0, 0, priority);
}

int CDataBufferSTLDeque::Push2(const void* pBuffer, uint32_t nSize, int nAppend, int priority) {
    return Push3(pBuffer, nSize, 0, nAppend, priority);
}

int CDataBufferSTLDeque::Push3(const void* pBuffer, uint32_t nSize, uint32_t nSpeed, int nAppend,
                               int priority) {
    if (pBuffer == nullptr || nSize == 0) {
        return -1;
    }
    size_t blockSize = sizeof(BufferData) + static_cast<size_t>(nSize);
    BufferData* pData = static_cast<BufferData*>(DataBlockAlloc(blockSize));
    if (pData == nullptr) {
        Log(5, "CDataBufferSTLDeque::Push(malloc buf is error, malloc size: %u)", static_cast<unsigned>(blockSize));
        return -1;
    }
    pData->nSize = nSize;
    pData->nSpeed = nSpeed;
    pData->nAppend = nAppend;
    memcpy(PayloadOf(pData), pBuffer, nSize);

    CAutoLock guard(m_lock);
    bool bNormal = (priority == TOVR_DATA_NORMAL_PRI);
    if (bNormal && m_nPacketNumToDel != 0 && m_deDataBuffer.size() >= m_nPacketNumToDel) {
        Log(3,
            "CDataBufferSTLDeque::Push(now data buf size is over the max size, we remove the first data, now "
            "data buf size: %u)",
            static_cast<unsigned>(m_deDataBuffer.size()));
        RemovePrivate(0, 1);
    }
    (bNormal ? m_deDataBuffer : m_deDataBufferHiPri).push_back(pData);
    m_lPacketAllSize += nSize;

    int ret = m_dataEvent.SetEvent();
    if (ret != 0) {
        Log(6, "CDataBufferSTLDeque::Push(m_dataEvent SetEvent is error, ret: %d)", ret);
        exit(1);
    }
    return 0;
}

int CDataBufferSTLDeque::RemovePrivate(size_t nBeginPos, size_t nEndPos) {
    size_t count = m_deDataBuffer.size();
    if (nBeginPos >= count || nEndPos > count || nBeginPos > nEndPos) {
        return -1;
    }
    for (size_t i = nBeginPos; i < nEndPos; ++i) {
        m_lPacketAllSize -= m_deDataBuffer[i]->nSize;
        DataBlockFree(m_deDataBuffer[i]);
    }
    m_deDataBuffer.erase(m_deDataBuffer.begin() + static_cast<std::ptrdiff_t>(nBeginPos),
                         m_deDataBuffer.begin() + static_cast<std::ptrdiff_t>(nEndPos));
    return 0;
}

void CDataBufferSTLDeque::LockOrExit() {
    int ret = m_lock.Lock();
    if (ret != 0) {
        Log(6, "CDataBufferSTLDeque::GetFrontPrivate(lock is error, ret: %d)", ret);
        exit(1);
    }
}

void CDataBufferSTLDeque::UnLockOrExit() {
    int ret = m_lock.UnLock();
    if (ret != 0) {
        Log(6, "CDataBufferSTLDeque::GetFrontPrivate(unlock is error, ret: %d)", ret);
        exit(1);
    }
}

char* CDataBufferSTLDeque::GetFrontPrivate(uint32_t& nSize, uint32_t& nSpeed, int& nAppend,
                                           uint32_t nTimeoutMilliSecond, bool bPop) {
    nSize = 0;
    nSpeed = 0;
    nAppend = 0;
    int64_t remaining = nTimeoutMilliSecond;
    uint64_t start = GetMonotonicMilliSecond();
    bool bWaited = false;

    LockOrExit();
    while (m_deDataBuffer.empty() && m_deDataBufferHiPri.empty()) {
        UnLockOrExit();
        if (!m_bBlockGet) {
            return nullptr;
        }
        // The event is level-triggered (bytes in a pipe), so a push that
        // lands between the unlock above and this wait is not missed.
        int ret = m_dataEvent.WaitForSingleObject(static_cast<uint32_t>(remaining));
        if (ret == 0) {
            return nullptr;
        }
        if (ret < 0) {
            Log(6, "CDataBufferSTLDeque::GetFrontPrivate(wait for the data event is error, ret: %d)", ret);
            exit(1);
        }
        uint64_t now = GetMonotonicMilliSecond();
        LockOrExit();
        if (!m_deDataBuffer.empty() || !m_deDataBufferHiPri.empty()) {
            bWaited = true;
            break;
        }
        int64_t elapsed = static_cast<int64_t>(now - start);
        if (elapsed >= remaining) {
            UnLockOrExit();
            return nullptr;
        }
        remaining -= elapsed;
        start = now;
    }

    std::deque<BufferData*>& source = m_deDataBufferHiPri.empty() ? m_deDataBuffer : m_deDataBufferHiPri;
    BufferData* pData = source.front();
    nSize = pData->nSize;
    nSpeed = pData->nSpeed;
    nAppend = pData->nAppend;
    if (bPop) {
        assert(m_lPacketAllSize >= pData->nSize);
        m_lPacketAllSize -= pData->nSize;
        source.pop_front();
        if (!bWaited) {
            m_dataEvent.ClearEvent();
        }
    }
    UnLockOrExit();
    return PayloadOf(pData);
}

char* CDataBufferSTLDeque::GetFront(uint32_t& nSize, uint32_t nTimeoutMilliSecond) {
    uint32_t nSpeed;
    int nAppend;
    return GetFrontPrivate(nSize, nSpeed, nAppend, nTimeoutMilliSecond, false);
}

char* CDataBufferSTLDeque::GetFront2(uint32_t& nSize, int& nAppend, uint32_t nTimeoutMilliSecond) {
    uint32_t nSpeed;
    return GetFrontPrivate(nSize, nSpeed, nAppend, nTimeoutMilliSecond, false);
}

char* CDataBufferSTLDeque::GetFront3(uint32_t& nSize, uint32_t& nSpeed, int& nAppend,
                                     uint32_t nTimeoutMilliSecond) {
    return GetFrontPrivate(nSize, nSpeed, nAppend, nTimeoutMilliSecond, false);
}

char* CDataBufferSTLDeque::GetFrontAndPop(uint32_t& nSize, uint32_t nTimeoutMilliSecond) {
    uint32_t nSpeed;
    int nAppend;
    return GetFrontPrivate(nSize, nSpeed, nAppend, nTimeoutMilliSecond, true);
}

char* CDataBufferSTLDeque::GetFrontAndPop2(uint32_t& nSize, int& nAppend, uint32_t nTimeoutMilliSecond) {
    uint32_t nSpeed;
    return GetFrontPrivate(nSize, nSpeed, nAppend, nTimeoutMilliSecond, true);
}

char* CDataBufferSTLDeque::GetFrontAndPop3(uint32_t& nSize, uint32_t& nSpeed, int& nAppend,
                                           uint32_t nTimeoutMilliSecond) {
    return GetFrontPrivate(nSize, nSpeed, nAppend, nTimeoutMilliSecond, true);
}

void CDataBufferSTLDeque::Pop() {
    CAutoLock guard(m_lock);
    std::deque<BufferData*>& source = m_deDataBufferHiPri.empty() ? m_deDataBuffer : m_deDataBufferHiPri;
    if (source.empty()) {
        return;
    }
    BufferData* pData = source.front();
    source.pop_front();
    m_lPacketAllSize -= pData->nSize;
    DataBlockFree(pData);
    if (m_deDataBuffer.empty() && m_deDataBufferHiPri.empty()) {
        m_dataEvent.ClearEvent();
    }
}

void CDataBufferSTLDeque::FreePopData(void* pBuffer) {
    if (pBuffer == nullptr) {
        return;
    }
    DataBlockFree(static_cast<char*>(pBuffer) - sizeof(BufferData));
}

void CDataBufferSTLDeque::RemoveAll() {
    CAutoLock guard(m_lock);
    for (BufferData* pData : m_deDataBufferHiPri) {
        DataBlockFree(pData);
    }
    for (BufferData* pData : m_deDataBuffer) {
        DataBlockFree(pData);
    }
    m_deDataBufferHiPri.clear();
    m_deDataBuffer.clear();
    m_lPacketAllSize = 0;
}

bool CDataBufferSTLDeque::Empty() {
    CAutoLock guard(m_lock);
    return m_deDataBuffer.empty() && m_deDataBufferHiPri.empty();
}

uint32_t CDataBufferSTLDeque::GetDataNum() {
    CAutoLock guard(m_lock);
    return static_cast<uint32_t>(m_deDataBuffer.size() + m_deDataBufferHiPri.size());
}

uint64_t CDataBufferSTLDeque::GetDataSize() {
    CAutoLock guard(m_lock);
    return m_lPacketAllSize;
}

void CDataBufferSTLDeque::SetEvent() { m_dataEvent.SetEvent(); }

void CDataBufferSTLDeque::ClearEvent() { m_dataEvent.ClearEvent(); }

}  // namespace tovr_lib
