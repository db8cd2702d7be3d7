/*
 * Hands out anonymous private read-write mappings rounded up to whole pages. Requests of at least
 * two huge pages are placed on a huge-page boundary and advised toward transparent huge pages.
 * UnmapBytes and ShrinkMappedBytes recompute the same page-rounded length from the byte count, so
 * callers pass the count they mapped with.
 */
#include "mapped_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cassert>
#include <cstdint>

namespace tovr_lib {

namespace {
const uintptr_t HUGE_PAGE_BYTES = 2 * 1024 * 1024;
// Smaller requests take a plain mapping and skip the alignment trimming.
const size_t MIN_HUGE_BYTES = 2 * HUGE_PAGE_BYTES;

size_t PageBytes()
{
    // Queried once; the static is initialized on the first call.
    static const size_t nPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return nPage;
}

size_t RoundUpToPage(size_t nBytes)
{
    const size_t nPage = PageBytes();
    // With 4096-byte pages, 5000 rounds to 8192 and 8192 stays 8192.
    return (nBytes + nPage - 1) / nPage * nPage;
}

void* MapAnonymous(size_t nBytes)
{
    void* p = mmap(nullptr, nBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // Failure becomes nullptr instead of MAP_FAILED.
    return p == MAP_FAILED ? nullptr : p;
}

// Maps nBytes (page-rounded) at a huge-page boundary: a mapping one huge page
// longer, its head and tail cut off.
void* MapHugeAligned(size_t nBytes)
{
    char* pRaw = static_cast<char*>(MapAnonymous(nBytes + HUGE_PAGE_BYTES));
    if (pRaw == nullptr) {
        return nullptr;
    }
    const uintptr_t nRaw = reinterpret_cast<uintptr_t>(pRaw);
    // Rounds up to the next 2 MiB multiple. Head plus tail always trim exactly one huge page: a
    // raw address 4 KiB past a boundary gives a head of 2 MiB minus 4 KiB and a tail of 4 KiB.
    char* pAligned = reinterpret_cast<char*>((nRaw + HUGE_PAGE_BYTES - 1) & ~(HUGE_PAGE_BYTES - 1));
    const size_t nHead = static_cast<size_t>(pAligned - pRaw);
    if (nHead > 0) {
        munmap(pRaw, nHead);
    }
    // When the raw address is already aligned, nHead is 0 and the whole extra huge page is cut
    // from the end.
    const size_t nTail = HUGE_PAGE_BYTES - nHead;
    if (nTail > 0) {
        munmap(pAligned + nBytes, nTail);
    }
    // Only a speed-up: a refusal (no transparent huge pages) changes nothing.
    madvise(pAligned, nBytes, MADV_HUGEPAGE);
    return pAligned;
}
}  // namespace

void* MapBytes(size_t nBytes)
{
    assert(nBytes > 0);
    const size_t nMapped = RoundUpToPage(nBytes);
    return nMapped >= MIN_HUGE_BYTES ? MapHugeAligned(nMapped) : MapAnonymous(nMapped);
}

void UnmapBytes(void* pData, size_t nBytes)
{
    if (pData != nullptr && nBytes > 0) {
        munmap(pData, RoundUpToPage(nBytes));
    }
}

void ShrinkMappedBytes(void* pData, size_t nBytes, size_t nKeep)
{
    assert(nKeep <= nBytes);
    const size_t nMapped = RoundUpToPage(nBytes);
    const size_t nKept = RoundUpToPage(nKeep);
    if (nKept < nMapped) {
        // With 4096-byte pages, nBytes 10000 and nKeep 5000 give 12288 mapped and 8192 kept, so
        // one page at offset 8192 is released.
        munmap(static_cast<char*>(pData) + nKept, nMapped - nKept);
    }
}

}  // namespace tovr_lib
