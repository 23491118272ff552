// aligned_memory_buffer.h
//
// The memory of every media buffer: a growable byte block whose data start is 32-byte aligned
// and which has 32 zero guard bytes before the data and after the usable memory, so sample
// routines may work in whole 32-byte units at both ends. It can also wrap outside memory
// (attached), which it never frees or grows.
//
//   media::AlignedMemoryBuffer mem;
//   if (!mem.PutDataToBuffer(0, bytes, n)) ...      // grows, keeps what was there
//   mem.GetDataFromBuffer(0, out, n);
//
// One thread at a time per buffer. Allocation failures are logged once per run of consecutive
// failures (media::mem_assert_flag); guard bytes found overwritten on release are logged.
#pragma once

#include <atomic>
#include <cstdint>

namespace media {

// Consecutive allocation failures; reset to 0 by every successful allocation.
extern std::atomic<std::uint64_t> mem_assert_flag;

// One record in the process debug log, when there is one.
void DoLogging(const char* text);

class AlignedMemoryBuffer {
 public:
  static constexpr std::uint64_t kAlignment = 32;
  static constexpr std::uint64_t kGuardBytes = 32;
  // The data starts at least a whole cache line into its block, on a 64-byte boundary: wide
  // vector copies into it then never split a cache line.
  static constexpr std::uint64_t kLeadBytes = 64;
  // Larger requests fail (logged) instead of wrapping the rounded size around.
  static constexpr std::uint64_t kMaxMemorySize = std::uint64_t{1} << 62;

  AlignedMemoryBuffer() = default;
  AlignedMemoryBuffer(const AlignedMemoryBuffer& other);
  virtual ~AlignedMemoryBuffer();
  // Throws std::bad_alloc when the memory cannot take the source's data.
  AlignedMemoryBuffer& operator=(const AlignedMemoryBuffer& other);

  unsigned char* GetMemoryPtr() const { return _data; }
  std::uint64_t GetDataSize() const { return _dataSize; }
  std::uint64_t GetMemorySize() const { return _memorySize; }
  bool IsMemoryAttached() const { return _attached; }

  std::uint64_t GetDataFromBuffer(std::uint64_t offset, void* dest, std::uint64_t n) const;
  // Wraps outside memory; a data size above the memory size is cut to it.
  void AttachMemoryToBuffer(void* p, std::uint64_t memorySize, std::uint64_t dataSize);
  void ReleaseBufferMemory();
  void DetachMemoryFromBuffer();
  void SwapBuffersMemory(AlignedMemoryBuffer& other);

  bool SetMemorySize(std::uint64_t n, bool exact);
  bool SetDataSize(std::uint64_t n);
  bool PopBack(std::uint64_t n);
  bool PopFront(std::uint64_t n);
  bool PushBack(const void* src, std::uint64_t n);
  bool PushFront(const void* src, std::uint64_t n);
  bool PutDataToBuffer(std::uint64_t offset, const void* src, std::uint64_t n);
  bool CopyDataFromAnotherBuffer(const AlignedMemoryBuffer& other);
  bool MoveDataFromAnotherBuffer(AlignedMemoryBuffer& other);

  // Test hook: overwrites one guard byte of owned memory so the release check fires.
  void CorruptGuardByteForTesting();
  // Test seam: the next `count` allocations fail as if memory had run out.
  static void FailNextAllocationsForTesting(int count);

 protected:
  // Frees an owned block given its data pointer and memory size; checks its guard bytes first.
  static void _FreeBufferMemory(unsigned char* data, std::uint64_t memorySize);
  // New owned memory for n bytes; data size and old memory untouched.
  bool _AllocateBufferMemory(std::uint64_t n);

 private:
  bool _GrowKeepingData(std::uint64_t n);
  bool _RoomForMore(const void* src, std::uint64_t n, const char* noSource, const char* noRoom);
  bool _CopyFrom(const AlignedMemoryBuffer& other);
  void _Clear();

  unsigned char* _data = nullptr;
  std::uint64_t _memorySize = 0;
  std::uint64_t _dataSize = 0;
  bool _attached = false;
};

}  // namespace media
