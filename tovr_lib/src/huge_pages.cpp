/*
 * Asks the kernel to back the 2 MiB-aligned middle of a buffer with transparent huge pages,
 * ignoring buffers smaller than two huge pages.
 */
#include "huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace tovr_lib {

namespace {
const uintptr_t HUGE_PAGE_BYTES = 2 * 1024 * 1024;
const size_t MIN_ADVISED_BYTES = 2 * HUGE_PAGE_BYTES;
}  // namespace

void AdviseHugePages(void* pData, size_t nBytes)
{
    if (pData == nullptr || nBytes < MIN_ADVISED_BYTES) {
        return;
    }
    const uintptr_t nBegin = reinterpret_cast<uintptr_t>(pData);
    // The start rounds up and the end rounds down: a 5 MiB buffer starting at 1 MiB advises the 4
    // MiB from 2 MiB to 6 MiB.
    const uintptr_t nAlignedBegin = (nBegin + HUGE_PAGE_BYTES - 1) & ~(HUGE_PAGE_BYTES - 1);
    const uintptr_t nAlignedEnd = (nBegin + nBytes) & ~(HUGE_PAGE_BYTES - 1);
    if (nAlignedEnd > nAlignedBegin) {
        // Only a speed-up: a refusal (no transparent huge pages) changes nothing.
        madvise(reinterpret_cast<void*>(nAlignedBegin), nAlignedEnd - nAlignedBegin, MADV_HUGEPAGE);
    }
}

}  // namespace tovr_lib
