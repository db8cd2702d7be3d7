// One output buffer of a command work (standard output or standard error).
//
// The executor fills it while the command runs; once the work has ended
// (CommonWork::FinalizeOutput) it shrinks to the bytes in use and never
// changes again, so a queued report may point into it instead of carrying a
// copy. Ownership is shared for that: the work record holds one reference,
// each queued report of the final output another, which the network
// client's thread drops once the report is written.
//
// A buffer of MAPPED_MIN_BYTES or more is a mapping of its own
// (mapped_memory.h): when the last reference goes, a result of many MiB
// goes back to the system at once instead of staying in a heap.
#ifndef QUV_CMD_EXECUTE_RESULT_BUFFER_H
#define QUV_CMD_EXECUTE_RESULT_BUFFER_H

#include <cstdint>
#include <memory>

class CResultBuffer {
public:
    // nCapacity (> 0) bytes; null when memory is short.
    static std::shared_ptr<CResultBuffer> Allocate(uint32_t nCapacity);
    ~CResultBuffer();
    CResultBuffer(const CResultBuffer&) = delete;
    CResultBuffer& operator=(const CResultBuffer&) = delete;

    char* Data() const { return m_pData; }
    uint32_t Capacity() const { return m_nCapacity; }
    // Keeps only the first nKeep bytes (0 < nKeep <= Capacity); the rest goes
    // back. Only while nobody else holds the buffer: the data may move.
    void ShrinkTo(uint32_t nKeep);

private:
    CResultBuffer(char* pData, uint32_t nCapacity, bool bMapped);

    char* m_pData;
    uint32_t m_nCapacity;
    const bool m_bMapped;
};

// The data of a buffer that may be absent (a stream not captured, or empty).
inline char* DataOf(const std::shared_ptr<CResultBuffer>& pBuffer)
{
    return pBuffer ? pBuffer->Data() : nullptr;
}

#endif
