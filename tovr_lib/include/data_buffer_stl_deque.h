#ifndef TOVR_LIB_DATA_BUFFER_STL_DEQUE_H
#define TOVR_LIB_DATA_BUFFER_STL_DEQUE_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

#include "event.h"
#include "gather_packet.h"
#include "lock.h"

namespace tovr_lib {

enum {
    TOVR_DATA_HIGH_PRI = 0,
    TOVR_DATA_NORMAL_PRI = 1,
};

// Thread-safe queue of privately copied packets with a high-priority and a
// normal deque. Each entry is one heap block:
//
//   +------------------------ BufferData ------------------+------+------------------+
//   | nSize | nSpeed | nAppend | nReplaceKey | ... | nLead | lead | payload (nSize)  |
//   +------------------------------------------------------+------+------------------+
//   ^ block start                                           <nLead>^ address handed out
//
// A copied packet has no lead. A block written in place (AllocBlock) may
// start its payload further in, where the producer's encoder put it; the
// lead's last four bytes then repeat nLead, so that the four bytes before
// any payload tell how far back its header is. A get returns the payload
// address; FreePopData steps back over the lead and the header.
// A block belongs to the queue while queued, to the consumer after a pop.
//
// A gather entry (PushGather) holds no bytes of the packet: its payload is
// the pointer to a CGatherPacket, nSize the packet's size on the wire, and
// GatherOf tells the two kinds apart. Only a consumer that writes packets
// with SendAsnBufData (asn_stream_transfer.h) may be given gather entries.
//
// Ownership: any thread pushes; one consumer thread gets. Both deques and the
// byte count are guarded by m_lock; waiting is done with the lock released.
//
// Event contract (m_dataEvent, an eventfd that epoll loops may watch): it is
// signalled by the push that makes the queue non-empty and cleared by the pop
// (or RemoveAll) that empties it, both under m_lock, so a busy queue costs no
// system call per entry. Between those, the event mirrors "entries wait"
// unless the consumer itself calls ClearEvent (it then finds the entries by
// other means, e.g. socket writability) or SetEvent. A SetEvent on an empty
// queue wakes a waiting get, which then returns null: the consumer's way to
// be woken for work other than entries.
class CDataBufferSTLDeque {
public:
    // bBlockGet: gets on an empty queue may wait. nPacketNumToDel: most normal
    // entries kept (the oldest is dropped first); 0 means no limit.
    // nByteLimit: most payload bytes kept; normal entries are dropped, oldest
    // first, until a new packet fits (a packet larger than the limit is still
    // queued, alone among the normal entries); 0 means no limit.
    CDataBufferSTLDeque(bool bBlockGet, uint32_t nPacketNumToDel, uint64_t nByteLimit = 0);
    ~CDataBufferSTLDeque();
    CDataBufferSTLDeque(const CDataBufferSTLDeque&) = delete;
    CDataBufferSTLDeque& operator=(const CDataBufferSTLDeque&) = delete;

    // Copy the packet in. 0, or -1 for a null/empty packet or a failed allocation.
    // Priority TOVR_DATA_NORMAL_PRI goes to the normal deque, any other value
    // to the high-priority one.
    int Push(const void* pBuffer, uint32_t nSize, int priority);
    int Push2(const void* pBuffer, uint32_t nSize, int nAppend, int priority);
    int Push3(const void* pBuffer, uint32_t nSize, uint32_t nSpeed, int nAppend, int priority);
    // A normal-priority push that replaces the queued normal entry pushed
    // with the same non-zero key in its place: a newer copy of a message
    // takes its unsent older copy's turn instead of adding another.
    int PushReplacing(const void* pBuffer, uint32_t nSize, uint64_t nReplaceKey);

    // For a large packet that the producer writes in place instead of having
    // it copied: AllocBlock gives room for nCapacity payload bytes (null when
    // memory is short); PushBlock queues the nSize bytes at pPayload, which
    // lie anywhere in that room, at normal priority, replacing as
    // PushReplacing does when nReplaceKey is non-zero. The block then
    // belongs to the queue, also when PushBlock fails (-1).
    static char* AllocBlock(uint32_t nCapacity);
    int PushBlock(char* pRoom, char* pPayload, uint32_t nSize, uint64_t nReplaceKey);

    // Queues a packet whose bytes stay where they lie (see CGatherPacket) at
    // normal priority, replacing as PushReplacing does when nReplaceKey is
    // non-zero. The queue owns the packet from here on, also on failure (-1).
    // nAppend tags the entry as a push's does.
    int PushGather(std::unique_ptr<CGatherPacket> pPacket, uint64_t nReplaceKey, int nAppend = 0);
    // The packet of a popped gather entry; null for an entry of bytes. It is
    // released with the entry (FreePopData).
    static const CGatherPacket* GatherOf(const char* pPayload);

    // Front entry, left queued: valid until the next Pop; never freed by the caller.
    // Null (all outputs 0) when nothing was available within the time-out.
    char* GetFront(uint32_t& nSize, uint32_t nTimeoutMilliSecond);
    char* GetFront2(uint32_t& nSize, int& nAppend, uint32_t nTimeoutMilliSecond);
    char* GetFront3(uint32_t& nSize, uint32_t& nSpeed, int& nAppend, uint32_t nTimeoutMilliSecond);

    // Front entry, removed: the caller releases it with FreePopData.
    char* GetFrontAndPop(uint32_t& nSize, uint32_t nTimeoutMilliSecond);
    char* GetFrontAndPop2(uint32_t& nSize, int& nAppend, uint32_t nTimeoutMilliSecond);
    char* GetFrontAndPop3(uint32_t& nSize, uint32_t& nSpeed, int& nAppend, uint32_t nTimeoutMilliSecond);

    // One popped entry of a batch; pData is released with FreePopData.
    struct PoppedEntry {
        char* pData;
        uint32_t nSize;
        uint32_t nSpeed;
        int nAppend;
    };
    // Up to nMax front entries, removed under one lock: the count taken, 0
    // when nothing came within the time-out.
    size_t GetFrontAndPopBatch(PoppedEntry* pOut, size_t nMax, uint32_t nTimeoutMilliSecond);

    // Removes and frees the front entry (high priority first).
    void Pop();
    // Releases an entry returned by any queue's pop; null is ignored.
    static void FreePopData(void* pBuffer);
    void RemoveAll();

    bool Empty();
    uint32_t GetDataNum();
    uint64_t GetDataSize();

    int GetReadableFd() const { return m_dataEvent.GetReadableFd(); }
    void SetEvent();
    void ClearEvent();

private:
    enum : uint32_t { KIND_BYTES = 0, KIND_GATHER = 1 };
    struct alignas(16) BufferData {
        uint32_t nSize;
        uint32_t nSpeed;
        int32_t nAppend;
        uint64_t nReplaceKey;  // 0: none
        uint32_t nKind;        // KIND_BYTES, or KIND_GATHER (payload: CGatherPacket*)
        uint32_t nLead;        // bytes between the header and the payload
    };
    // Room an in-place block keeps before its payload at least: the copy of nLead.
    static const uint32_t IN_PLACE_MIN_LEAD = sizeof(uint32_t);
    static char* PayloadOf(BufferData* pData);
    static BufferData* HeaderOf(void* pPayload);
    // An in-place block's payload starts at pPayload: notes the lead in both places.
    static void SetLead(BufferData* pData, char* pPayload);
    static BufferData* NewBlock(const void* pBuffer, uint32_t nSize, uint32_t nSpeed, int nAppend,
                                uint64_t nReplaceKey);
    // Releases a block of any kind (a gather entry's packet with it).
    static void FreeBlock(BufferData* pData);
    int QueueReplacing(BufferData* pData, uint64_t nReplaceKey);
    // Lock held: queues the block, dropping old normal entries for the limits.
    void QueueLocked(BufferData* pData, bool bNormal) REQUIRES(m_lock);
    // Drops the oldest normal entries other than pKeep while the bytes are over the limit.
    void DropOldestOverBytesLocked(const BufferData* pKeep) REQUIRES(m_lock);
    // The place of the normal entry pushed with the key; the deque's size when none.
    size_t FindKeyLocked(uint64_t nReplaceKey) const REQUIRES(m_lock);

    char* GetFrontPrivate(uint32_t& nSize, uint32_t& nSpeed, int& nAppend, uint32_t nTimeoutMilliSecond, bool bPop);
    bool LockWhenNotEmpty(uint32_t nTimeoutMilliSecond) TRY_ACQUIRE(true, m_lock);
    bool EmptyLocked() const REQUIRES(m_lock) { return m_deDataBuffer.empty() && m_deDataBufferHiPri.empty(); }
    BufferData* PopFrontLocked() REQUIRES(m_lock);
    int RemovePrivate(size_t nBeginPos, size_t nEndPos) REQUIRES(m_lock);
    void LockOrExit() ACQUIRE(m_lock);
    void UnLockOrExit() RELEASE(m_lock);

    std::deque<BufferData*> m_deDataBuffer GUARDED_BY(m_lock);
    std::deque<BufferData*> m_deDataBufferHiPri GUARDED_BY(m_lock);
    CLock m_lock;
    CEvent m_dataEvent;
    bool m_bBlockGet;
    uint32_t m_nPacketNumToDel;
    uint64_t m_nByteLimit;
    uint64_t m_lPacketAllSize GUARDED_BY(m_lock);
};

}  // namespace tovr_lib

#endif
