#ifndef TOVR_LIB_DATA_BLOCK_POOL_H
#define TOVR_LIB_DATA_BLOCK_POOL_H

#include <cstddef>

namespace tovr_lib {

// Memory for the blocks of the packet queues. A block of 64 KiB or more is a
// mapping of its own (mapped_memory.h), kept for reuse when it is released,
// in size classes a quarter of a power of two apart, instead of going back to
// the system and being faulted in again page by page for the next MiB-sized
// packet. Blocks that wait unused for five seconds go back to the system at
// the next call (or DataBlockTrim), and at most 512 MiB wait in all. Smaller
// blocks are plain malloc blocks.
//
// Any thread; one lock guards the cached blocks. The returned memory is
// aligned to 16 bytes.
void* DataBlockAlloc(size_t nBytes);
// Releases a block of DataBlockAlloc; null is ignored.
void DataBlockFree(void* pBlock);
// Gives back the blocks that have waited longer than five seconds; callers with
// a periodic pass (the engines) call it, so an idle process keeps nothing.
void DataBlockTrim();

}  // namespace tovr_lib

#endif
