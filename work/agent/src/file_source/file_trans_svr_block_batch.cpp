// CBlockBatch: see file_trans_svr_block_batch.h.
#include "file_trans_svr_block_batch.h"

#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>

#include "data_block_pool.h"

// Each block read is passed to Forget before the buffers go, including blocks too small to have
// been submitted to the pool.
CBlockBatch::~CBlockBatch()
{
    for (int i = 0; m_bHash && i < m_nBlocks; ++i) {
        m_hashPool.Forget(m_aMd5[i]);
    }
}

bool CBlockBatch::Read(int fd, uint64_t lPos, int32_t nSize, int nWant)
{
    TOVR_ASSERT_OWNER_THREAD(m_owner);
    assert(m_nBlocks == 0 && nWant > 0 && nWant <= MAX_BLOCKS && nSize >= 0);
    m_lPos = lPos;
    m_nSize = nSize;
    // A block size of 0 still gets a one-byte buffer. Its pread then returns 0, and the batch ends
    // as at the end of the file.
    const size_t nBytes = std::max<size_t>(static_cast<size_t>(nSize), 1);
    while (m_nBlocks < nWant) {
        const int i = m_nBlocks;
        char* pData = static_cast<char*>(tovr_lib::DataBlockAlloc(nBytes));
        if (pData == nullptr) {
            return i > 0;  // the blocks read are sent, the next step asks again
        }
        m_apBuf[i].reset(pData, tovr_lib::DataBlockFree);
        // pread does not move the descriptor's offset, so the position is tracked in lPos.
        const ssize_t n = pread(fd, m_apBuf[i].get(), static_cast<size_t>(nSize), static_cast<off_t>(lPos));
        if (n < 0) {
            m_nReadErrno = errno;
            break;
        }
        // The count grows only after a successful read, so a failed read leaves no block behind.
        m_anLen[m_nBlocks++] = static_cast<uint32_t>(n);
        lPos += static_cast<uint64_t>(n);
        if (m_bHash) {
            m_aMd5[i].Set(m_apBuf[i].get(), m_anLen[i]);
            if (m_anLen[i] >= CBlockDigestPool::MIN_POOLED_BYTES) {
                m_hashPool.Submit(m_aMd5[i]);  // a smaller one is hashed when it is sent
            }
        }
        // For example, with nSize 4096 a read of 1000 bytes ends the batch, and EndsFile then
        // reports the end of the file.
        if (n != nSize) {
            break;
        }
    }
    return true;
}

const char* CBlockBatch::Md5Of(int i)
{
    TOVR_ASSERT_OWNER_THREAD(m_owner);
    assert(i < m_nBlocks);
    if (!m_bHash) {
        return nullptr;
    }
    // Finish makes sure the digest is complete before it is read, whether the pool ran it or not.
    m_hashPool.Finish(m_aMd5[i]);
    return m_aMd5[i].HexDigest();
}
