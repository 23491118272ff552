// aligned_memory.h
//
// Memory blocks whose address is a multiple of a chosen alignment (the media buffers need
// 16/32/64-byte aligned storage for vector code).
//
//   void* p = os::aligned_malloc(size, 64);   // null when size is 0 or the alignment is bad
//   ...
//   os::aligned_free(p);
//
// Stateless: any thread.
#pragma once

#include <cstdint>

namespace os {

// An uninitialised block of at least size bytes; null for size 0, for an alignment that is not
// a power of two multiple of the pointer size, or when memory runs out.
void* aligned_malloc(std::uint64_t size, std::uint64_t alignment);
// Releases a block from aligned_malloc; null does nothing.
void aligned_free(void* block);

}  // namespace os
