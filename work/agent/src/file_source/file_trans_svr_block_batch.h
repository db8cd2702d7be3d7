// CBlockBatch: consecutive blocks of a source file that a read thread reads
// in one step. Each block is read into a buffer of the queues' block pool
// (data_block_pool.h), from which it is later sent without a copy, and handed
// to the digest pool as soon as it is read, so the MD5s of a batch run on
// several cores while the next block is read. The pool hands the same
// buffers out again, whatever the length of a request's last block, so
// blocks cost no fresh memory.
//
//   Read: pread 0 → MD5 0 on the pool ┐
//         pread 1 → MD5 1 on the pool ├ at once
//         pread 2 → MD5 2 on the pool ┘
//   Md5Of(i): block i's MD5, run here when no pool thread took it yet
//
// Thread ownership: the read thread that makes a batch owns it (Read and
// Md5Of check it); its MD5 jobs run on the digest pool in between, and the
// batch takes back or waits for those under way before its buffers go
// (destructor, which may run on the thread that stops the read thread).
#ifndef QUV_FILE_TRANS_SVR_BLOCK_BATCH_H
#define QUV_FILE_TRANS_SVR_BLOCK_BATCH_H

#include <cstdint>
#include <memory>

#include "block_digest_pool.h"
#include "thread_owner.h"

class CBlockBatch {
public:
    static const int MAX_BLOCKS = 4;

    // bHash: whether MD5s are computed (fixed for the batch, so a reload
    // cannot leave a job behind).
    CBlockBatch(CBlockDigestPool& hashPool, bool bHash) : m_hashPool(hashPool), m_bHash(bHash) { m_owner.Bind(); }
    ~CBlockBatch();
    CBlockBatch(const CBlockBatch&) = delete;
    CBlockBatch& operator=(const CBlockBatch&) = delete;

    // Reads up to nWant (<= MAX_BLOCKS) blocks of nSize bytes from lPos on,
    // stopping after a short one (the end of the file) or a failed read
    // (ReadErrno). False when not even the first block's buffer could be had.
    bool Read(int fd, uint64_t lPos, int32_t nSize, int nWant);

    uint64_t Pos() const { return m_lPos; }
    int32_t BlockSize() const { return m_nSize; }
    int Blocks() const { return m_nBlocks; }
    uint32_t LengthOf(int i) const { return m_anLen[i]; }
    const std::shared_ptr<char>& BufferOf(int i) const { return m_apBuf[i]; }
    // Block i's MD5 as 32 hexadecimal digits, null when none is computed.
    const char* Md5Of(int i);
    // errno of a read that failed after the blocks read, or 0.
    int ReadErrno() const { return m_nReadErrno; }
    // Whether the batch ends the file (a short or empty last block).
    bool EndsFile() const { return m_nBlocks > 0 && m_anLen[m_nBlocks - 1] != static_cast<uint32_t>(m_nSize); }

private:
    CBlockDigestPool& m_hashPool;
    const bool m_bHash;
    tovr_lib::CThreadOwner m_owner;  // the thread that made the batch
    uint64_t m_lPos = 0;
    int32_t m_nSize = 0;
    int m_nBlocks = 0;
    int m_nReadErrno = 0;
    std::shared_ptr<char> m_apBuf[MAX_BLOCKS];
    uint32_t m_anLen[MAX_BLOCKS] = {};
    CMd5Job m_aMd5[MAX_BLOCKS];
};

#endif
