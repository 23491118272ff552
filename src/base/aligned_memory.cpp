#include "base/aligned_memory.h"

#include <cstdlib>

namespace os {

void* aligned_malloc(std::uint64_t size, std::uint64_t alignment) {
  if (size == 0) return nullptr;
  // posix_memalign refuses these too; checking first keeps sanitizers from aborting on them.
  const bool powerOfTwo = alignment != 0 && (alignment & (alignment - 1)) == 0;
  if (!powerOfTwo || alignment % sizeof(void*) != 0) return nullptr;
  void* block = nullptr;
  if (posix_memalign(&block, alignment, size) != 0) return nullptr;
  return block;
}

void aligned_free(void* block) { std::free(block); }

}  // namespace os
