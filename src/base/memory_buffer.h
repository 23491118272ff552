// memory_buffer.h
//
// A plain growable byte buffer over malloc/free: the whole-file reader fills one with a file's
// contents. It can also wrap storage owned by somebody else (Attach with owned = false), which it
// never frees. Growth allocates exactly what is asked for, no headroom.
//
//   MemoryBuffer buf;
//   unsigned char* p = buf.EnsureFreeSpace(n);   // room for n more bytes after the data
//   memcpy(p, src, n); buf.SetDataSize(buf.DataSize() + n);
//
// Not thread-safe: one thread at a time.
#pragma once

#include <cstdint>

class MemoryBuffer {
 public:
  MemoryBuffer() = default;
  ~MemoryBuffer();  // frees owned storage, so a forgotten Free() does not leak
  MemoryBuffer(const MemoryBuffer&) = delete;
  MemoryBuffer& operator=(const MemoryBuffer&) = delete;
  MemoryBuffer(MemoryBuffer&& other) noexcept;
  MemoryBuffer& operator=(MemoryBuffer&& other) noexcept;

  // Room for n more bytes after the data; returns where they go, or null when the buffer has no
  // storage at all (n and the size both 0). Throws std::bad_alloc when malloc fails and
  // std::length_error when size + n does not fit in 64 bits.
  unsigned char* EnsureFreeSpace(unsigned long n);
  // Grows the storage when needed; new bytes are left for the caller to fill. Returns size.
  unsigned long SetDataSize(unsigned long size);
  void CopyFrom(const MemoryBuffer& other);
  // Drops the data and returns storage of at least size bytes (the old block when big enough).
  unsigned char* Allocate(unsigned long size);
  void Free();
  // Frees owned storage, then wraps the given block.
  void Attach(unsigned char* data, unsigned long capacity, unsigned long size, bool owned);

  unsigned char* Data() { return _data; }
  const unsigned char* Data() const { return _data; }
  uint64_t Capacity() const { return _capacity; }
  uint64_t DataSize() const { return _dataSize; }
  bool Owned() const { return _owned; }

 private:
  void _Grow(uint64_t capacity);
  void _Release();

  unsigned char* _data = nullptr;
  uint64_t _capacity = 0;
  uint64_t _dataSize = 0;
  bool _owned = true;
};
