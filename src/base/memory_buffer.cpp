/*
 * Manages one malloc block, or a borrowed one, together with its capacity, data size and an
 * ownership flag. Paths that need more room allocate the new block first and release the old one
 * afterwards, so a failed allocation leaves the old storage in place. _Release frees only owned
 * storage, and an empty buffer counts as owned because freeing null is harmless.
 */
#include "base/memory_buffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

namespace {

unsigned char* AllocateBlock(uint64_t size) {
  if (size == 0) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(size));
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

}  // namespace

MemoryBuffer::~MemoryBuffer() { _Release(); }

// The source is left empty and owning, so its destructor frees nothing and it can be filled again.
MemoryBuffer::MemoryBuffer(MemoryBuffer&& other) noexcept
    : _data(other._data), _capacity(other._capacity), _dataSize(other._dataSize), _owned(other._owned) {
  other._data = nullptr;
  other._capacity = other._dataSize = 0;
  other._owned = true;
}

MemoryBuffer& MemoryBuffer::operator=(MemoryBuffer&& other) noexcept {
  if (this != &other) {
    _Release();
    _data = other._data;
    _capacity = other._capacity;
    _dataSize = other._dataSize;
    _owned = other._owned;
    other._data = nullptr;
    other._capacity = other._dataSize = 0;
    other._owned = true;
  }
  return *this;
}

// Leaves _data pointing at the old block, so callers must replace it at once or be the destructor.
void MemoryBuffer::_Release() {
  if (_owned) std::free(_data);
}

void MemoryBuffer::_Grow(uint64_t capacity) {
  unsigned char* block = AllocateBlock(capacity);
  // An attached block may claim more data than its capacity: copy only what really is there.
  const uint64_t keep = std::min({_dataSize, _capacity, capacity});
  // Skipped for nothing to keep, when either pointer may be null.
  if (keep != 0) std::memcpy(block, _data, keep);
  _Release();
  _data = block;
  _capacity = capacity;
  _owned = true;
}

unsigned char* MemoryBuffer::EnsureFreeSpace(unsigned long n) {
  // Sizes may come from a peer: a sum that wraps would leave a block smaller than promised.
  if (n > UINT64_MAX - _dataSize) throw std::length_error("MemoryBuffer: size overflow");
  // The first test protects the unsigned subtraction, which would wrap if an attached size
  // exceeded the capacity. With capacity 8, 5 bytes of data and n = 4, only 3 are free, so the
  // block grows to 9.
  if (_capacity < _dataSize || _capacity - _dataSize < n) _Grow(_dataSize + n);
  return _data == nullptr ? nullptr : _data + _dataSize;
}

unsigned long MemoryBuffer::SetDataSize(unsigned long size) {
  if (_capacity < size) _Grow(size);
  _dataSize = size;
  return size;
}

// Reuses the present block when it is big enough, even a borrowed one, whose contents are then
// overwritten.
void MemoryBuffer::CopyFrom(const MemoryBuffer& other) {
  if (&other == this) return;
  _dataSize = 0;
  if (other._data == nullptr || other._dataSize == 0) return;
  if (_capacity < other._dataSize) {
    unsigned char* block = AllocateBlock(other._dataSize);
    _Release();
    _data = block;
    _capacity = other._dataSize;
    _owned = true;
  }
  std::memcpy(_data, other._data, other._dataSize);
  _dataSize = other._dataSize;
}

// Old contents are not carried over to a new block. The result is null if size is 0 and there is
// no storage.
unsigned char* MemoryBuffer::Allocate(unsigned long size) {
  _dataSize = 0;
  if (_capacity >= size) return _data;
  unsigned char* block = AllocateBlock(size);
  _Release();
  _data = block;
  _capacity = size;
  _owned = true;
  return _data;
}

void MemoryBuffer::Free() {
  _Release();
  _data = nullptr;
  _capacity = _dataSize = 0;
  _owned = true;
}

// A block passed with owned = true must come from malloc, since _Release hands it to free.
void MemoryBuffer::Attach(unsigned char* data, unsigned long capacity, unsigned long size, bool owned) {
  if (data != _data) _Release();  // re-attaching our own block must not free it
  _data = data;
  _capacity = capacity;
  _dataSize = size;
  _owned = owned;
}
