/*
 * Queues packets for a consumer in two deques, with high priority drained first. An entry is a
 * copied byte packet, a producer-filled block or a gathered packet, and each one is a single pool
 * block whose 32-byte BufferData header precedes its payload. Producers push under m_lock; a
 * normal push may evict the oldest normal entries to honour a count limit and a byte limit, and a
 * replace key lets a new copy take the place of its unsent older copy. m_dataEvent is set when the
 * queue turns non-empty and cleared when it empties. Consumers wait on it, then peek or pop; a
 * popped payload stays allocated until FreePopData returns it through its header.
 */
#include "data_buffer_stl_deque.h"

#include <cassert>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "data_block_pool.h"
#include "fatal_exit.h"
#include "log.h"
#include "time_util.h"

namespace tovr_lib {

CDataBufferSTLDeque::CDataBufferSTLDeque(bool bBlockGet, uint32_t nPacketNumToDel, uint64_t nByteLimit)
    : m_bBlockGet(bBlockGet), m_nPacketNumToDel(nPacketNumToDel), m_nByteLimit(nByteLimit), m_lPacketAllSize(0)
{
    // Without the event no consumer could be woken, so an init failure ends the process.
    int ret = m_dataEvent.Init();
    if (ret != 0) {
        Log(LOG_LEVEL_ERROR, "CDataBufferSTLDeque::CDataBufferSTLDeque(m_dataEvent init is error, ret: %d)", ret);
        FatalExit(1);
    }
}

CDataBufferSTLDeque::~CDataBufferSTLDeque()
{
    RemoveAll();
}

// Copied blocks have a lead of 0; producer-filled blocks have a lead of at least
// IN_PLACE_MIN_LEAD.
char* CDataBufferSTLDeque::PayloadOf(BufferData* pData)
{
    static_assert(sizeof(BufferData) == 32, "BufferData header must fit its 32-byte slot");
    static_assert(offsetof(BufferData, nLead) + sizeof(uint32_t) == sizeof(BufferData),
                  "nLead ends the header: the four bytes before a payload without lead");
    return reinterpret_cast<char*>(pData) + sizeof(BufferData) + pData->nLead;
}

// The lead is read from the four bytes just before the payload. With a lead of 0 those bytes are
// the header's own nLead field, so one read serves both layouts. For example, a lead of 8 puts the
// header at payload - 8 - 32.
CDataBufferSTLDeque::BufferData* CDataBufferSTLDeque::HeaderOf(void* pPayload)
{
    char* p = static_cast<char*>(pPayload);
    uint32_t nLead = 0;
    memcpy(&nLead, p - sizeof(nLead), sizeof(nLead));
    BufferData* pData = reinterpret_cast<BufferData*>(p - nLead - sizeof(BufferData));
    assert(pData->nLead == nLead);
    return pData;
}

int CDataBufferSTLDeque::Push(const void* pBuffer, uint32_t nSize, int priority)
{
    return Push3(pBuffer, nSize, 0, 0, priority);
}

int CDataBufferSTLDeque::Push2(const void* pBuffer, uint32_t nSize, int nAppend, int priority)
{
    return Push3(pBuffer, nSize, 0, nAppend, priority);
}

int CDataBufferSTLDeque::Push3(const void* pBuffer, uint32_t nSize, uint32_t nSpeed, int nAppend, int priority)
{
    // Null or empty packets are refused before anything is allocated.
    if (pBuffer == nullptr || nSize == 0) {
        return -1;
    }
    BufferData* pData = NewBlock(pBuffer, nSize, nSpeed, nAppend, 0);
    if (pData == nullptr) {
        return -1;
    }
    CAutoLock guard(m_lock);
    // Any priority other than TOVR_DATA_NORMAL_PRI goes to the high-priority deque, which neither
    // limit trims.
    QueueLocked(pData, priority == TOVR_DATA_NORMAL_PRI);
    return 0;
}

int CDataBufferSTLDeque::PushReplacing(const void* pBuffer, uint32_t nSize, uint64_t nReplaceKey)
{
    if (pBuffer == nullptr || nSize == 0) {
        return -1;
    }
    BufferData* pData = NewBlock(pBuffer, nSize, 0, 0, nReplaceKey);
    if (pData == nullptr) {
        return -1;
    }
    return QueueReplacing(pData, nReplaceKey);
}

// A newer copy takes its unsent older copy's place in the line: moved to the
// back on every resend, a message resent faster than the consumer drains the
// queue would never reach the front, or be the first dropped for the limits.
int CDataBufferSTLDeque::QueueReplacing(BufferData* pData, uint64_t nReplaceKey)
{
    CAutoLock guard(m_lock);
    // Key 0 is never searched for, so it always appends. Only the normal deque is searched.
    const size_t nPlace = nReplaceKey != 0 ? FindKeyLocked(nReplaceKey) : m_deDataBuffer.size();
    if (nPlace == m_deDataBuffer.size()) {
        QueueLocked(pData, true);
        return 0;
    }
    // The old entry is freed and its bytes swapped for the new ones. No event is set, because the
    // queue was already non-empty.
    BufferData* pOld = m_deDataBuffer[nPlace];
    m_lPacketAllSize -= pOld->nSize;
    FreeBlock(pOld);
    m_deDataBuffer[nPlace] = pData;
    m_lPacketAllSize += pData->nSize;
    // The byte limit is checked again, this time sparing the new entry.
    DropOldestOverBytesLocked(pData);
    return 0;
}

char* CDataBufferSTLDeque::AllocBlock(uint32_t nCapacity)
{
    if (nCapacity == 0) {
        return nullptr;
    }
    // The block holds the header, a minimum lead and nCapacity bytes of room. PushBlock later
    // finds the header from the lead that SetLead stores here.
    const size_t nBlockSize = sizeof(BufferData) + IN_PLACE_MIN_LEAD + static_cast<size_t>(nCapacity);
    BufferData* pData = static_cast<BufferData*>(DataBlockAlloc(nBlockSize));
    if (pData == nullptr) {
        Log(LOG_LEVEL_WARNING, "CDataBufferSTLDeque::Push(malloc buf is error, malloc size: %u)",
            static_cast<unsigned>(nBlockSize));
        return nullptr;
    }
    char* pRoom = reinterpret_cast<char*>(pData) + sizeof(BufferData) + IN_PLACE_MIN_LEAD;
    pData->nKind = KIND_BYTES;
    SetLead(pData, pRoom);
    return pRoom;
}

void CDataBufferSTLDeque::SetLead(BufferData* pData, char* pPayload)
{
    // The lead counts the bytes between the end of the header and the payload.
    const uint32_t nLead = static_cast<uint32_t>(pPayload - reinterpret_cast<char*>(pData) - sizeof(BufferData));
    assert(nLead >= IN_PLACE_MIN_LEAD);
    pData->nLead = nLead;
    // Storing the lead just before the payload is what lets HeaderOf work from a payload pointer
    // alone.
    memcpy(pPayload - sizeof(nLead), &nLead, sizeof(nLead));
}

int CDataBufferSTLDeque::PushBlock(char* pRoom, char* pPayload, uint32_t nSize, uint64_t nReplaceKey)
{
    if (pRoom == nullptr) {
        return -1;
    }
    // The header is located from the lead stored when the room was handed out.
    BufferData* pData = HeaderOf(pRoom);
    // A refused block is freed here, so the room is used up on failure too.
    if (nSize == 0 || pPayload < pRoom) {
        DataBlockFree(pData);
        return -1;
    }
    // The payload stays where the producer wrote it: only its lead is noted.
    SetLead(pData, pPayload);
    pData->nSize = nSize;
    pData->nSpeed = 0;
    pData->nAppend = 0;
    pData->nReplaceKey = nReplaceKey;
    return QueueReplacing(pData, nReplaceKey);
}

int CDataBufferSTLDeque::PushGather(std::unique_ptr<CGatherPacket> pPacket, uint64_t nReplaceKey, int nAppend)
{
    if (!pPacket || pPacket->Size() == 0) {
        return -1;
    }
    const CGatherPacket* pRaw = pPacket.get();
    // The payload holds only the packet pointer.
    BufferData* pData = NewBlock(&pRaw, sizeof(pRaw), 0, nAppend, nReplaceKey);
    if (pData == nullptr) {
        return -1;
    }
    // Ownership is released only after allocation succeeds; on failure the unique_ptr still
    // deletes the packet.
    pPacket.release();  // the entry owns it now
    pData->nKind = KIND_GATHER;
    // nSize becomes the packet's size rather than the pointer's, so the byte limit counts the
    // gathered bytes.
    pData->nSize = pRaw->Size();
    return QueueReplacing(pData, nReplaceKey);
}

const CGatherPacket* CDataBufferSTLDeque::GatherOf(const char* pPayload)
{
    BufferData* pData = HeaderOf(const_cast<char*>(pPayload));
    // Byte entries give null. The returned packet is still owned by its entry and is deleted when
    // the entry is freed.
    if (pData->nKind != KIND_GATHER) {
        return nullptr;
    }
    const CGatherPacket* pPacket = nullptr;
    memcpy(&pPacket, pPayload, sizeof(pPacket));
    return pPacket;
}

void CDataBufferSTLDeque::FreeBlock(BufferData* pData)
{
    // A gathered entry owns its packet, so freeing the entry deletes it.
    if (pData->nKind == KIND_GATHER) {
        const CGatherPacket* pPacket = nullptr;
        memcpy(&pPacket, PayloadOf(pData), sizeof(pPacket));
        delete pPacket;
    }
    DataBlockFree(pData);
}

// Allocated outside the lock. Null (logged) when memory is short.
CDataBufferSTLDeque::BufferData* CDataBufferSTLDeque::NewBlock(const void* pBuffer, uint32_t nSize, uint32_t nSpeed,
                                                               int nAppend, uint64_t nReplaceKey)
{
    // A copied packet sits at lead 0, right after the header.
    size_t blockSize = sizeof(BufferData) + static_cast<size_t>(nSize);
    BufferData* pData = static_cast<BufferData*>(DataBlockAlloc(blockSize));
    if (pData == nullptr) {
        Log(LOG_LEVEL_WARNING, "CDataBufferSTLDeque::Push(malloc buf is error, malloc size: %u)",
            static_cast<unsigned>(blockSize));
        return nullptr;
    }
    pData->nSize = nSize;
    pData->nSpeed = nSpeed;
    pData->nAppend = nAppend;
    pData->nReplaceKey = nReplaceKey;
    pData->nKind = KIND_BYTES;
    pData->nLead = 0;
    memcpy(PayloadOf(pData), pBuffer, nSize);
    return pData;
}

void CDataBufferSTLDeque::QueueLocked(BufferData* pData, bool bNormal)
{
    // Emptiness is taken across both deques before the push, so the first entry of either kind
    // sets the event.
    const bool bWasEmpty = EmptyLocked();
    // The count covers the normal deque only. With a limit of 3 and 3 queued, the oldest is
    // removed first, and 3 remain after the push.
    if (bNormal && m_nPacketNumToDel != 0 && m_deDataBuffer.size() >= m_nPacketNumToDel) {
        Log(LOG_LEVEL_DEBUG,
            "CDataBufferSTLDeque::Push(now data buf size is over the max size, we remove the first data, now "
            "data buf size: %u)",
            static_cast<unsigned>(m_deDataBuffer.size()));
        RemovePrivate(0, 1);
    }
    (bNormal ? m_deDataBuffer : m_deDataBufferHiPri).push_back(pData);
    // m_lPacketAllSize covers both deques.
    m_lPacketAllSize += pData->nSize;
    if (bNormal) {
        DropOldestOverBytesLocked(pData);
    }

    // Only the change from empty wakes the consumer: later pushes find it
    // awake or about to look.
    if (bWasEmpty) {
        int ret = m_dataEvent.SetEvent();
        if (ret != 0) {
            Log(LOG_LEVEL_ERROR, "CDataBufferSTLDeque::Push(m_dataEvent SetEvent is error, ret: %d)", ret);
            FatalExit(1);
        }
    }
}

void CDataBufferSTLDeque::DropOldestOverBytesLocked(const BufferData* pKeep)
{
    // The caller has just queued pKeep in the normal deque, so the deque is not empty.
    assert(!m_deDataBuffer.empty());
    while (m_nByteLimit != 0 && m_lPacketAllSize > m_nByteLimit) {
        // The entry just pushed or replaced is spared; when it is at the front, the second-oldest
        // goes instead.
        const size_t nOldest = m_deDataBuffer.front() != pKeep ? 0 : 1;
        if (nOldest == m_deDataBuffer.size()) {
            return;  // the entry kept is alone over the limit: it is still sent
        }
        Log(LOG_LEVEL_DEBUG,
            "CDataBufferSTLDeque::Push(now data buf bytes are over the max bytes, we remove the first data, now "
            "data buf bytes: %llu)",
            static_cast<unsigned long long>(m_lPacketAllSize));
        RemovePrivate(nOldest, nOldest + 1);
    }
}

size_t CDataBufferSTLDeque::FindKeyLocked(uint64_t nReplaceKey) const
{
    // This is a linear scan of the normal deque; the first match wins, and size() means no match.
    for (size_t i = 0; i < m_deDataBuffer.size(); ++i) {
        if (m_deDataBuffer[i]->nReplaceKey == nReplaceKey) {
            return i;
        }
    }
    return m_deDataBuffer.size();
}

int CDataBufferSTLDeque::RemovePrivate(size_t nBeginPos, size_t nEndPos)
{
    size_t count = m_deDataBuffer.size();
    // A bad range returns -1 and changes nothing.
    if (nBeginPos >= count || nEndPos > count || nBeginPos > nEndPos) {
        return -1;
    }
    for (size_t i = nBeginPos; i < nEndPos; ++i) {
        // Sizes are subtracted before each block is freed, keeping the byte total equal to what is
        // queued.
        m_lPacketAllSize -= m_deDataBuffer[i]->nSize;
        FreeBlock(m_deDataBuffer[i]);
    }
    m_deDataBuffer.erase(m_deDataBuffer.begin() + static_cast<std::ptrdiff_t>(nBeginPos),
                         m_deDataBuffer.begin() + static_cast<std::ptrdiff_t>(nEndPos));
    return 0;
}

void CDataBufferSTLDeque::LockOrExit()
{
    // A lock failure cannot be recovered from here, so it ends the process.
    int ret = m_lock.Lock();
    if (ret != 0) {
        Log(LOG_LEVEL_ERROR, "CDataBufferSTLDeque::GetFrontPrivate(lock is error, ret: %d)", ret);
        FatalExit(1);
    }
}

void CDataBufferSTLDeque::UnLockOrExit()
{
    int ret = m_lock.UnLock();
    if (ret != 0) {
        Log(LOG_LEVEL_ERROR, "CDataBufferSTLDeque::GetFrontPrivate(unlock is error, ret: %d)", ret);
        FatalExit(1);
    }
}

// Takes m_lock once the queue holds an entry and returns true with the lock
// held; false (lock released) when none came within the time-out, or when the
// wait was woken by a signal without an entry (an explicit SetEvent), which
// is consumed here so that the consumer's next get waits again.
bool CDataBufferSTLDeque::LockWhenNotEmpty(uint32_t nTimeoutMilliSecond)
{
    int64_t remaining = nTimeoutMilliSecond;
    uint64_t start = GetMonotonicMilliSecond();
    bool bWaited = false;
    LockOrExit();
    while (EmptyLocked()) {
        // At most one wait happens per call: a wake that finds the queue still empty clears the
        // event and returns false.
        if (bWaited) {
            m_dataEvent.ClearEvent();
        }
        // Non-blocking gets and spent time-outs return at once, without waiting.
        if (bWaited || !m_bBlockGet || remaining <= 0) {
            UnLockOrExit();
            return false;
        }
        UnLockOrExit();
        int ret = m_dataEvent.WaitSignalled(static_cast<uint32_t>(remaining));
        // A return of 0 is a time-out, and the lock is not held at that point.
        if (ret == 0) {
            return false;
        }
        if (ret < 0) {
            Log(LOG_LEVEL_ERROR, "CDataBufferSTLDeque::GetFrontPrivate(wait for the data event is error, ret: %d)",
                ret);
            FatalExit(1);
        }
        uint64_t now = GetMonotonicMilliSecond();
        // The time spent waiting is taken off the remaining time-out.
        remaining -= static_cast<int64_t>(now - start);
        start = now;
        bWaited = true;
        LockOrExit();
    }
    return true;
}

// Removes the front entry (high priority first); the queue is not empty.
CDataBufferSTLDeque::BufferData* CDataBufferSTLDeque::PopFrontLocked()
{
    std::deque<BufferData*>& source = m_deDataBufferHiPri.empty() ? m_deDataBuffer : m_deDataBufferHiPri;
    assert(!source.empty());
    BufferData* pData = source.front();
    assert(m_lPacketAllSize >= pData->nSize);
    m_lPacketAllSize -= pData->nSize;
    source.pop_front();
    // Clearing the event once both deques are empty makes the next get wait instead of spinning.
    if (EmptyLocked()) {
        m_dataEvent.ClearEvent();
    }
    return pData;
}

char* CDataBufferSTLDeque::GetFrontPrivate(uint32_t& nSize, uint32_t& nSpeed, int& nAppend,
                                           uint32_t nTimeoutMilliSecond, bool bPop)
{
    // Outputs are zeroed, so a null return leaves zeros.
    nSize = 0;
    nSpeed = 0;
    nAppend = 0;
    if (!LockWhenNotEmpty(nTimeoutMilliSecond)) {
        return nullptr;
    }
    // A peek leaves the entry queued and owned by the queue; only a popped payload is the caller's
    // to free.
    BufferData* pData =
        bPop ? PopFrontLocked() : (m_deDataBufferHiPri.empty() ? m_deDataBuffer : m_deDataBufferHiPri).front();
    nSize = pData->nSize;
    nSpeed = pData->nSpeed;
    nAppend = pData->nAppend;
    UnLockOrExit();
    return PayloadOf(pData);
}

size_t CDataBufferSTLDeque::GetFrontAndPopBatch(PoppedEntry* pOut, size_t nMax, uint32_t nTimeoutMilliSecond)
{
    // A batch takes up to nMax entries under one lock hold: with nMax 8 and 3 queued, it returns
    // 3. Each payload goes back through FreePopData.
    if (nMax == 0 || !LockWhenNotEmpty(nTimeoutMilliSecond)) {
        return 0;
    }
    size_t nCount = 0;
    while (nCount < nMax && !EmptyLocked()) {
        BufferData* pData = PopFrontLocked();
        pOut[nCount++] = PoppedEntry{PayloadOf(pData), pData->nSize, pData->nSpeed, pData->nAppend};
    }
    UnLockOrExit();
    return nCount;
}

char* CDataBufferSTLDeque::GetFront(uint32_t& nSize, uint32_t nTimeoutMilliSecond)
{
    uint32_t nSpeed;
    int nAppend;
    return GetFrontPrivate(nSize, nSpeed, nAppend, nTimeoutMilliSecond, false);
}

char* CDataBufferSTLDeque::GetFront2(uint32_t& nSize, int& nAppend, uint32_t nTimeoutMilliSecond)
{
    uint32_t nSpeed;
    return GetFrontPrivate(nSize, nSpeed, nAppend, nTimeoutMilliSecond, false);
}

char* CDataBufferSTLDeque::GetFront3(uint32_t& nSize, uint32_t& nSpeed, int& nAppend, uint32_t nTimeoutMilliSecond)
{
    return GetFrontPrivate(nSize, nSpeed, nAppend, nTimeoutMilliSecond, false);
}

char* CDataBufferSTLDeque::GetFrontAndPop(uint32_t& nSize, uint32_t nTimeoutMilliSecond)
{
    uint32_t nSpeed;
    int nAppend;
    return GetFrontPrivate(nSize, nSpeed, nAppend, nTimeoutMilliSecond, true);
}

char* CDataBufferSTLDeque::GetFrontAndPop2(uint32_t& nSize, int& nAppend, uint32_t nTimeoutMilliSecond)
{
    uint32_t nSpeed;
    return GetFrontPrivate(nSize, nSpeed, nAppend, nTimeoutMilliSecond, true);
}

char* CDataBufferSTLDeque::GetFrontAndPop3(uint32_t& nSize, uint32_t& nSpeed, int& nAppend,
                                           uint32_t nTimeoutMilliSecond)
{
    return GetFrontPrivate(nSize, nSpeed, nAppend, nTimeoutMilliSecond, true);
}

void CDataBufferSTLDeque::Pop()
{
    CAutoLock guard(m_lock);
    if (!EmptyLocked()) {
        // Pop frees the front entry itself and does nothing on an empty queue.
        FreeBlock(PopFrontLocked());
    }
}

void CDataBufferSTLDeque::FreePopData(void* pBuffer)
{
    if (pBuffer == nullptr) {
        return;
    }
    // The header is found from the payload's stored lead, and a gathered packet is deleted along
    // with its block.
    FreeBlock(HeaderOf(pBuffer));
}

void CDataBufferSTLDeque::RemoveAll()
{
    CAutoLock guard(m_lock);
    for (BufferData* pData : m_deDataBufferHiPri) {
        FreeBlock(pData);
    }
    for (BufferData* pData : m_deDataBuffer) {
        FreeBlock(pData);
    }
    m_deDataBufferHiPri.clear();
    m_deDataBuffer.clear();
    // The byte total and the event are reset together with the deques, so a waiting get blocks
    // until the next push.
    m_lPacketAllSize = 0;
    m_dataEvent.ClearEvent();
}

bool CDataBufferSTLDeque::Empty()
{
    CAutoLock guard(m_lock);
    return m_deDataBuffer.empty() && m_deDataBufferHiPri.empty();
}

uint32_t CDataBufferSTLDeque::GetDataNum()
{
    CAutoLock guard(m_lock);
    return static_cast<uint32_t>(m_deDataBuffer.size() + m_deDataBufferHiPri.size());
}

uint64_t CDataBufferSTLDeque::GetDataSize()
{
    CAutoLock guard(m_lock);
    return m_lPacketAllSize;
}

void CDataBufferSTLDeque::SetEvent()
{
    // A consumer woken with nothing queued gets null from this, not an entry.
    m_dataEvent.SetEvent();
}

void CDataBufferSTLDeque::ClearEvent()
{
    m_dataEvent.ClearEvent();
}

}  // namespace tovr_lib
