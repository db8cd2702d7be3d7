#ifndef TOVR_LIB_HUGE_PAGES_H
#define TOVR_LIB_HUGE_PAGES_H

#include <cstddef>

namespace tovr_lib {

// Asks the kernel to back the 2 MiB-aligned inside of a large buffer (4 MiB
// and more) with huge pages. A fresh buffer of that size is written once end
// to end (a command's output, a report's encoding); with 4 KiB pages every
// page is a fault of its own, which on virtualised hosts costs more than the
// copy. Smaller buffers, and a kernel that refuses, are left as they are.
void AdviseHugePages(void* pData, size_t nBytes);

}  // namespace tovr_lib

#endif
