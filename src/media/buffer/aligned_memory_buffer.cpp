/*
 * Implements a growable byte buffer that either owns a cache-line aligned heap block or is
 * attached to memory owned by someone else. Owned blocks all come from _AllocateBufferMemory,
 * which places zeroed guard bytes on both sides of the data, and go back through
 * _FreeBufferMemory, which checks those guards and logs damage. The pushing, putting and resizing
 * methods grow through _GrowKeepingData, while copies go through _CopyFrom or a fresh allocation.
 * Attached memory is never freed or replaced, so a request that exceeds it fails.
 */
#include "media/buffer/aligned_memory_buffer.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "base/debug_log.h"

#if defined(__SANITIZE_ADDRESS__)
#define VELMAR_MEDIA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test is nested because a preprocessor without __has_feature could not parse it in
// the same condition as the defined() check.
#define VELMAR_MEDIA_ASAN 1
#endif
#endif
#ifdef VELMAR_MEDIA_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace media {

// Counts allocation failures since the last success. Only the step from 0 to 1 logs, so three
// failures in a row give one record, and the next success rearms it.
std::atomic<std::uint64_t> mem_assert_flag{0};

namespace {

// Reported when a source claims a data size but has a null pointer, a state that attaching null
// memory with nonzero sizes can produce.
constexpr char kNoData[] = "AlignedMemoryBuffer::PutDataToBuffer(): !pt_data";
std::atomic<int> g_failNext{0};

// Poisoned guards make ASan report a stray access where it happens, not at release.
void PoisonGuards(unsigned char* data, std::uint64_t memorySize, bool poison) {
#ifdef VELMAR_MEDIA_ASAN
  auto* before = data - AlignedMemoryBuffer::kGuardBytes;
  auto* after = data + memorySize;
  if (poison) {
    ASAN_POISON_MEMORY_REGION(before, AlignedMemoryBuffer::kGuardBytes);
    ASAN_POISON_MEMORY_REGION(after, AlignedMemoryBuffer::kGuardBytes);
  } else {
    ASAN_UNPOISON_MEMORY_REGION(before, AlignedMemoryBuffer::kGuardBytes);
    ASAN_UNPOISON_MEMORY_REGION(after, AlignedMemoryBuffer::kGuardBytes);
  }
#else
  (void)data, (void)memorySize, (void)poison;
#endif
}

// Word-wise: every release checks 64 guard bytes.
bool AllZero(const unsigned char* p, std::uint64_t n) {
  std::uint64_t bits = 0;
  for (std::uint64_t i = 0; i + 8 <= n; i += 8) {
    std::uint64_t word;
    // memcpy rather than a cast keeps the read valid for any alignment of p.
    std::memcpy(&word, p + i, 8);
    bits |= word;
  }
  // Picks up the tail that fills no whole word: for n = 20 the words cover bytes 0 to 15 and this
  // loop covers 16 to 19.
  for (std::uint64_t i = n - n % 8; i < n; ++i) bits |= p[i];
  return bits == 0;
}

// Blocks come from plain malloc: the allocator's aligned path costs twice as much, and every
// coded frame is a block of its own. The data starts at the first 64-byte boundary at least
// kLeadBytes into the block, and the block's address is kept at the start of those lead bytes
// (before the guard).
constexpr std::uint64_t kAlignSlack = AlignedMemoryBuffer::kLeadBytes - alignof(std::max_align_t);

// Valid only for data pointers set by _AllocateBufferMemory; attached memory has no such slot in
// front of it.
void*& BlockAddressOf(unsigned char* data) {
  return *reinterpret_cast<void**>(data - AlignedMemoryBuffer::kLeadBytes);
}

bool TakeInjectedFailure() {
  int left = g_failNext.load();
  // A failed exchange reloads left, so concurrent callers each take a separate failure and the
  // count never drops below zero. After a successful exchange left still holds the old positive
  // value, which makes the result true.
  while (left > 0 && !g_failNext.compare_exchange_weak(left, left - 1)) {
  }
  return left > 0;
}

void LogAllocationFailure(std::uint64_t n) {
  char text[160];
  std::snprintf(text, sizeof text,
                "AlignedMemoryBuffer::_AllocateBufferMemory - aligned_malloc() has failed to "
                "allocate %llu (0x%llX) bytes",
                static_cast<unsigned long long>(n), static_cast<unsigned long long>(n));
  if (mem_assert_flag.fetch_add(1) == 0) DoLogging(text);
}

}  // namespace

void DoLogging(const char* text) {
  if (auto log = cmn::ProcessDebugLog()) log->LogRecord(text);
}

void AlignedMemoryBuffer::FailNextAllocationsForTesting(int count) { g_failNext = count; }

// Unlike assignment, a failed copy here does not throw: the new buffer just stays empty, so
// callers must check its size. The copy always owns its memory, even if the source is attached.
AlignedMemoryBuffer::AlignedMemoryBuffer(const AlignedMemoryBuffer& other) {
  if (other._dataSize == 0) return;
  if (other._data == nullptr) {
    DoLogging(kNoData);
    return;
  }
  if (!_AllocateBufferMemory(other._dataSize)) return;
  std::memcpy(_data, other._data, other._dataSize);
  _dataSize = other._dataSize;
}

AlignedMemoryBuffer::~AlignedMemoryBuffer() {
  if (!_attached) _FreeBufferMemory(_data, _memorySize);
}

// Existing memory is reused when large enough, including attached memory, which is then written in
// place. The old contents are given up first, so after a throw this buffer has data size 0.
AlignedMemoryBuffer& AlignedMemoryBuffer::operator=(const AlignedMemoryBuffer& other) {
  if (this == &other) return *this;
  _dataSize = 0;
  if (other._dataSize == 0) return *this;
  if (other._data == nullptr) {
    DoLogging(kNoData);
    throw std::bad_alloc();
  }
  if (!_CopyFrom(other)) throw std::bad_alloc();
  return *this;
}

// Data size already 0; the source holds data at a real pointer.
bool AlignedMemoryBuffer::_CopyFrom(const AlignedMemoryBuffer& other) {
  if (other._dataSize > _memorySize) {
    if (_attached) return false;
    unsigned char* old = _data;
    std::uint64_t oldSize = _memorySize;
    // Allocating before freeing means a failure leaves the old block in place. The old pointer
    // must be saved because a successful allocation overwrites the members.
    if (!_AllocateBufferMemory(other._dataSize)) return false;
    _FreeBufferMemory(old, oldSize);
  }
  std::memcpy(_data, other._data, other._dataSize);
  _dataSize = other._dataSize;
  return true;
}

std::uint64_t AlignedMemoryBuffer::GetDataFromBuffer(std::uint64_t offset, void* dest,
                                                     std::uint64_t n) const {
  // Also keeps the subtraction below from wrapping. With 10 bytes held, offset 8 and n = 5 copy 2
  // bytes.
  if (offset >= _dataSize) return 0;
  std::uint64_t count = std::min(n, _dataSize - offset);
  std::memcpy(dest, _data + offset, count);
  return count;
}

// The caller keeps ownership of p and must keep it alive until this buffer detaches, releases or
// attaches to something else.
void AlignedMemoryBuffer::AttachMemoryToBuffer(void* p, std::uint64_t memorySize,
                                               std::uint64_t dataSize) {
  if (!_attached) _FreeBufferMemory(_data, _memorySize);
  _data = static_cast<unsigned char*>(p);
  _memorySize = memorySize;
  _dataSize = std::min(dataSize, memorySize);  // never claim bytes beyond the memory
  _attached = true;
}

// Forgets the memory without freeing it, so an owned block must be freed or handed over first.
void AlignedMemoryBuffer::_Clear() {
  _data = nullptr;
  _memorySize = _dataSize = 0;
  _attached = false;
}

void AlignedMemoryBuffer::ReleaseBufferMemory() {
  if (!_attached) _FreeBufferMemory(_data, _memorySize);
  _Clear();
}

// An owned block is freed by this call too; only attached memory survives it.
void AlignedMemoryBuffer::DetachMemoryFromBuffer() { ReleaseBufferMemory(); }

void AlignedMemoryBuffer::SwapBuffersMemory(AlignedMemoryBuffer& other) {
  std::swap(_data, other._data);
  std::swap(_memorySize, other._memorySize);
  std::swap(_dataSize, other._dataSize);
  // The ownership flag has to travel with the pointer, or one side would free foreign memory and
  // the other would leak its block.
  std::swap(_attached, other._attached);
}

// memorySize must be the rounded size stored at allocation, since it locates the rear guard.
// Damage is only logged; the block is freed regardless.
void AlignedMemoryBuffer::_FreeBufferMemory(unsigned char* data, std::uint64_t memorySize) {
  if (data == nullptr) return;
  // The guards must be readable before the check, or ASan would report the check itself.
  PoisonGuards(data, memorySize, false);
  if (!AllZero(data - kGuardBytes, kGuardBytes) || !AllZero(data + memorySize, kGuardBytes)) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "AlignedMemoryBuffer: guard bytes overwritten (block %p, %llu bytes)",
                  static_cast<void*>(data), static_cast<unsigned long long>(memorySize));
    DoLogging(text);
  }
  std::free(BlockAddressOf(data));
}

// On success this replaces the members without freeing the previous block and leaves _dataSize
// alone, so callers save the old pointer and set the size themselves. On failure no member
// changes. The new bytes are uninitialised.
bool AlignedMemoryBuffer::_AllocateBufferMemory(std::uint64_t n) {
  void* block = nullptr;
  std::uint64_t size = 0;
  // The limit is tested before any size arithmetic, and an oversized request does not use up an
  // injected failure.
  if (n <= kMaxMemorySize && !TakeInjectedFailure()) {
    size = (n + kAlignment - 1) / kAlignment * kAlignment;
    block = std::malloc(size + kLeadBytes + kGuardBytes + kAlignSlack);
  }
  if (block == nullptr) {
    LogAllocationFailure(n);
    return false;
  }
  // Only a run of failures needs the reset and its barrier; the usual success skips both.
  if (mem_assert_flag.load(std::memory_order_relaxed) != 0) {
    mem_assert_flag.store(0);
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
  const auto lead = reinterpret_cast<std::uintptr_t>(block) + kLeadBytes;
  // The masked negation is the distance to the next boundary. If the block address is 16 past a
  // 64-byte boundary, lead is 80 past it, 48 bytes are added, and the data starts 112 bytes in, at
  // 128. With 16-byte malloc alignment 48 is the largest such step, which is exactly what
  // kAlignSlack reserves.
  _data = static_cast<unsigned char*>(block) + (kLeadBytes + (-lead & (kLeadBytes - 1)));
  BlockAddressOf(_data) = block;
  _memorySize = size;
  _attached = false;
  std::memset(_data - kGuardBytes, 0, kGuardBytes);
  std::memset(_data + size, 0, kGuardBytes);
  // Poisoning comes last, because clearing the guards afterwards would itself be reported.
  PoisonGuards(_data, size, true);
  return true;
}

// Serves shrinking as well: data beyond the new memory size is cut off. Must not be called on
// attached memory, since the old pointer is freed. If allocation fails, the old block and its data
// remain.
bool AlignedMemoryBuffer::_GrowKeepingData(std::uint64_t n) {
  if (_data == nullptr) {
    if (!_AllocateBufferMemory(n)) return false;
    _dataSize = 0;
    return true;
  }
  unsigned char* old = _data;
  std::uint64_t oldMemory = _memorySize, oldData = _dataSize;
  if (!_AllocateBufferMemory(n)) return false;
  std::uint64_t keep = std::min(oldData, _memorySize);
  std::memcpy(_data, old, keep);
  _dataSize = keep;
  _FreeBufferMemory(old, oldMemory);
  return true;
}

// Without exact, n is a minimum and nothing shrinks. With exact, an owned block is reallocated to
// n rounded up to kAlignment, or released for 0. Attached memory only reports whether n fits.
bool AlignedMemoryBuffer::SetMemorySize(std::uint64_t n, bool exact) {
  if (n <= _memorySize && (!exact || _attached)) return true;
  if (_attached) return false;
  if (!exact && n <= _memorySize) return true;
  if (n == 0) {
    ReleaseBufferMemory();
    return true;
  }
  return _GrowKeepingData(n);
}

// Bytes gained by raising the size are not initialised; the caller has to fill them.
bool AlignedMemoryBuffer::SetDataSize(std::uint64_t n) {
  if (n > _memorySize) {
    if (_attached || !_GrowKeepingData(n)) return false;
  }
  _dataSize = n;
  return true;
}

bool AlignedMemoryBuffer::PopBack(std::uint64_t n) {
  if (n == 0) return true;
  if (n > _dataSize) {
    DoLogging("AlignedMemoryBuffer::PopBack byte_size > _DataSize");
    _dataSize = 0;
    return false;
  }
  _dataSize -= n;
  return true;
}

// Asking for more than is held empties the buffer and returns false; asking for exactly the held
// size empties it and returns true.
bool AlignedMemoryBuffer::PopFront(std::uint64_t n) {
  if (n == 0) return true;
  bool ok = n <= _dataSize;
  if (n < _dataSize) {
    std::memmove(_data, _data + n, _dataSize - n);
    _dataSize -= n;
  } else {
    _dataSize = 0;
  }
  return ok;
}

// Checks the source and makes room for n more bytes; logs the caller's texts on failure.
bool AlignedMemoryBuffer::_RoomForMore(const void* src, std::uint64_t n, const char* noSource,
                                       const char* noRoom) {
  if (src == nullptr) {
    DoLogging(noSource);
    return false;
  }
  std::uint64_t need = _dataSize + n;
  // A sum smaller than n means the addition wrapped: 16 held bytes plus n = 2^64 - 8 gives 8.
  // Failure leaves the contents as they were.
  if (need < n || (need > _memorySize && (_attached || !_GrowKeepingData(need)))) {
    DoLogging(noRoom);
    return false;
  }
  return true;
}

// src must not point into this buffer, because growing frees the old block before the copy.
bool AlignedMemoryBuffer::PushBack(const void* src, std::uint64_t n) {
  if (n == 0) return true;
  if (!_RoomForMore(src, n, "AlignedMemoryBuffer::PushBack() - !buf",
                    "AlignedMemoryBuffer::PushBack() - SetMemorySize has failed"))
    return false;
  std::memcpy(_data + _dataSize, src, n);
  _dataSize += n;
  return true;
}

bool AlignedMemoryBuffer::PushFront(const void* src, std::uint64_t n) {
  if (n == 0) return true;
  if (!_RoomForMore(src, n, "AlignedMemoryBuffer::PushFront() !buf",
                    "AlignedMemoryBuffer::PushFront() - SetMemorySize has failed"))
    return false;
  // The ranges overlap when n is smaller than the held data, hence memmove; it must run before src
  // is written over the front.
  std::memmove(_data + n, _data, _dataSize);
  std::memcpy(_data, src, n);
  _dataSize += n;
  return true;
}

// Everything from offset on is replaced, not patched: with 10 bytes held, putting 3 at offset 4
// leaves 7. An offset past the current end leaves the gap unfilled. The cut to offset stays in
// effect even if a later step fails.
bool AlignedMemoryBuffer::PutDataToBuffer(std::uint64_t offset, const void* src,
                                          std::uint64_t n) {
  if (!SetDataSize(offset)) return false;
  if (n == 0) return true;
  if (src == nullptr) {
    DoLogging(kNoData);
    return false;
  }
  std::uint64_t end = offset + n;
  if (end < n) return false;
  if (end > _memorySize && (_attached || !_GrowKeepingData(end))) return false;
  std::memcpy(_data + offset, src, n);
  _dataSize = end;
  return true;
}

bool AlignedMemoryBuffer::CopyDataFromAnotherBuffer(const AlignedMemoryBuffer& other) {
  if (this == &other) return true;
  _dataSize = 0;
  if (other._dataSize == 0) return true;
  if (other._data == nullptr) {
    DoLogging(kNoData);
    return false;
  }
  return _CopyFrom(other);
}

// An owned block changes hands without copying, and the source ends up empty because this buffer
// was released before the swap. Attached memory is copied into a new block instead, and the source
// then lets go of it. If that allocation fails, the source keeps its data but this buffer's old
// contents are gone.
bool AlignedMemoryBuffer::MoveDataFromAnotherBuffer(AlignedMemoryBuffer& other) {
  if (this == &other) return true;
  ReleaseBufferMemory();
  if (!other._attached) {
    SwapBuffersMemory(other);
    return true;
  }
  if (other._dataSize == 0) {
    other._Clear();
    return true;
  }
  if (other._data == nullptr) {
    DoLogging(kNoData);
    return false;
  }
  if (!_AllocateBufferMemory(other._dataSize)) return false;
  std::memcpy(_data, other._data, other._dataSize);
  _dataSize = other._dataSize;
  other._Clear();
  return true;
}

void AlignedMemoryBuffer::CorruptGuardByteForTesting() {
  if (_data == nullptr || _attached) return;
  // Lifts the poison so that this deliberate write passes ASan and the damage is found by the
  // guard check at release.
  PoisonGuards(_data, _memorySize, false);
  _data[_memorySize] = 0xA5;
  PoisonGuards(_data, _memorySize, true);
}

}  // namespace media
