#include "data_block_pool.h"

#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "lock.h"
#include "mapped_memory.h"
#include "time_util.h"

namespace tovr_lib {

namespace {

const size_t kPooledMinBytes = MAPPED_MIN_BYTES;
const uint64_t kMaxCachedBytes = 512ull << 20;
const uint64_t kIdleMilliSecond = 5000;
const unsigned kMinShift = 16;  // log2(kPooledMinBytes)
static_assert(kPooledMinBytes == size_t(1) << kMinShift, "the smallest class starts at the pooled size");
const unsigned kClasses = 4 * (64 - kMinShift) + 1;

// Every block starts with this hidden header; the caller gets the bytes after it.
//
//   | nClass (0: plain) | pad to 16 | caller's bytes ...
//   ^ start of the malloc'd block   ^ returned
//     or of the mapping (pooled)
struct alignas(16) BlockHeader {
    uint32_t nClass;
};

// Class of a pooled size: capacity base + q * base / 4 for the smallest such
// capacity that holds nBytes (base a power of two); 0 for plain blocks.
unsigned ClassOf(size_t nBytes)
{
    if (nBytes < kPooledMinBytes) {
        return 0;
    }
    unsigned nShift = 63 - static_cast<unsigned>(__builtin_clzll(nBytes));
    const size_t nBase = size_t(1) << nShift;
    size_t nQuarters = (nBytes - nBase + nBase / 4 - 1) / (nBase / 4);
    if (nQuarters == 4) {
        ++nShift;
        nQuarters = 0;
    }
    return 1 + 4 * (nShift - kMinShift) + static_cast<unsigned>(nQuarters);
}

size_t CapacityOf(unsigned nClass)
{
    assert(nClass != 0);
    const unsigned nShift = kMinShift + (nClass - 1) / 4;
    const size_t nBase = size_t(1) << nShift;
    return nBase + (nClass - 1) % 4 * (nBase / 4);
}

size_t MappedBytesOf(unsigned nClass)
{
    return sizeof(BlockHeader) + CapacityOf(nClass);
}

// A pooled block is a mapping of its own, so a block the pool lets go of
// goes back to the system (see mapped_memory.h).
void ReleasePooled(BlockHeader* pBlock)
{
    UnmapBytes(pBlock, MappedBytesOf(pBlock->nClass));
}

struct Cached {
    BlockHeader* pBlock;
    uint64_t nReleasedMs;
};

class CBlockCache {
public:
    BlockHeader* Take(unsigned nClass)
    {
        CAutoLock lock(m_lock);
        std::vector<Cached>& bin = m_bins[nClass];
        if (bin.empty()) {
            return nullptr;
        }
        BlockHeader* pBlock = bin.back().pBlock;  // the most recently used: its pages are warm
        bin.pop_back();
        m_nCachedBytes -= CapacityOf(nClass);
        return pBlock;
    }
    // False when the cache is full; the caller frees the block.
    bool Keep(BlockHeader* pBlock)
    {
        const uint64_t nNow = GetMonotonicMilliSecond();
        const size_t nCapacity = CapacityOf(pBlock->nClass);
        CAutoLock lock(m_lock);
        ReleaseIdleLocked(nNow);
        if (m_nCachedBytes + nCapacity > kMaxCachedBytes) {
            return false;
        }
        m_bins[pBlock->nClass].push_back(Cached{pBlock, nNow});
        m_nCachedBytes += nCapacity;
        return true;
    }
    void Trim()
    {
        const uint64_t nNow = GetMonotonicMilliSecond();
        CAutoLock lock(m_lock);
        ReleaseIdleLocked(nNow);
    }

private:
    // Each bin is oldest first: the idle blocks are a prefix.
    void ReleaseIdleLocked(uint64_t nNow) REQUIRES(m_lock)
    {
        for (unsigned nClass = 1; nClass < kClasses && m_nCachedBytes != 0; ++nClass) {
            std::vector<Cached>& bin = m_bins[nClass];
            size_t nIdle = 0;
            while (nIdle < bin.size() && nNow - bin[nIdle].nReleasedMs >= kIdleMilliSecond) {
                ReleasePooled(bin[nIdle].pBlock);
                m_nCachedBytes -= CapacityOf(nClass);
                ++nIdle;
            }
            bin.erase(bin.begin(), bin.begin() + static_cast<std::ptrdiff_t>(nIdle));
        }
    }

    CLock m_lock;
    std::vector<Cached> m_bins[kClasses] GUARDED_BY(m_lock);
    uint64_t m_nCachedBytes GUARDED_BY(m_lock) = 0;
};

// Never destroyed: blocks may be released during static destruction.
CBlockCache& Cache()
{
    static CBlockCache* pCache = new CBlockCache;
    return *pCache;
}

}  // namespace

void* DataBlockAlloc(size_t nBytes)
{
    const unsigned nClass = ClassOf(nBytes);
    BlockHeader* pBlock = nullptr;
    if (nClass == 0) {
        pBlock = static_cast<BlockHeader*>(malloc(sizeof(BlockHeader) + nBytes));
    } else {
        pBlock = Cache().Take(nClass);
        if (pBlock == nullptr) {
            pBlock = static_cast<BlockHeader*>(MapBytes(MappedBytesOf(nClass)));
        }
    }
    if (pBlock == nullptr) {
        return nullptr;
    }
    pBlock->nClass = nClass;
    return pBlock + 1;
}

void DataBlockFree(void* pData)
{
    if (pData == nullptr) {
        return;
    }
    BlockHeader* pBlock = static_cast<BlockHeader*>(pData) - 1;
    if (pBlock->nClass == 0) {
        free(pBlock);
    } else if (!Cache().Keep(pBlock)) {
        ReleasePooled(pBlock);
    }
}

void DataBlockTrim()
{
    Cache().Trim();
}

}  // namespace tovr_lib
