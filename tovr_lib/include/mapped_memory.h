#ifndef TOVR_LIB_MAPPED_MEMORY_H
#define TOVR_LIB_MAPPED_MEMORY_H

#include <cstddef>

namespace tovr_lib {

// Memory for large buffers, each a mapping of its own: unmapped, it goes back
// to the system at once. From the C library's heap it could not be relied on
// to: after a large block is freed the library serves the next ones from its
// heaps, which keep their memory when those are freed too.
//
// A mapping of 4 MiB or more starts on a 2 MiB boundary and asks for huge
// pages: such a buffer is written once end to end (a command's output, a
// packet), and with 4 KiB pages every page would be a fault of its own, which
// on virtualised hosts costs more than the copy. A kernel that refuses huge
// pages changes nothing.
//
// Any thread; no state of its own.

// From this size up a buffer is worth a mapping of its own; smaller ones cost
// less from the heap.
const size_t MAPPED_MIN_BYTES = 64 * 1024;

// nBytes (> 0) of zeroed, page-aligned memory; null when memory is short.
void* MapBytes(size_t nBytes);
// Releases what MapBytes gave for nBytes (fewer after ShrinkMappedBytes).
// Null, or 0 bytes, is ignored.
void UnmapBytes(void* pData, size_t nBytes);
// Gives back the whole pages past the first nKeep bytes of a mapping of
// nBytes; the start stays where it is. Unmapping then takes nKeep.
void ShrinkMappedBytes(void* pData, size_t nBytes, size_t nKeep);

}  // namespace tovr_lib

#endif
