// memory_file.h
//
// Test and fuzz helper: an fs::IFile over bytes in memory, for readers of untrusted headers.
//
//   media_testing::MemoryFile file(bytes);
//   fs::IFile* f = &file;  info.Setup(f);
//
// One thread at a time.
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/fsapi.h"

namespace media_testing {

// Owns its bytes and keeps one read position, which Read advances and SetPointer moves. It is
// read-only: writes and SetEnd fail, and the lock calls do nothing.
class MemoryFile : public fs::IFile {
 public:
  explicit MemoryFile(std::vector<unsigned char> bytes) : _bytes(std::move(bytes)) {}

  long GetLastError() const override { return 0; }
  int Close() override { return 0; }
  // Reaching the end is not an error: the call still returns true and `got` tells how much came.
  // With 10 bytes and the position at 8, asking for 4 gives 2, then 0.
  bool Read(void* buffer, unsigned size, unsigned& got) override {
    // The position may lie past the end, where a plain subtraction would wrap to a huge count.
    const size_t left = _pos < _bytes.size() ? _bytes.size() - _pos : 0;
    got = static_cast<unsigned>(std::min<size_t>(size, left));
    if (got) std::memcpy(buffer, _bytes.data() + _pos, got);
    _pos += got;
    return true;
  }
  // Fails regardless of arguments, so readers must use SetPointer followed by Read.
  bool ReadAt(unsigned long, void*, unsigned, unsigned& got, bool) override { got = 0; return false; }
  bool Write(const void*, unsigned, unsigned& written) override { written = 0; return false; }
  bool WriteAt(unsigned long, const void*, unsigned, unsigned& written, bool) override {
    written = 0;
    return false;
  }
  bool Flush() override { return true; }
  // Accepts only offsets from the start, without checking them against the size; a refused origin
  // leaves the position unchanged.
  bool SetPointer(unsigned long offset, unsigned origin) override {
    if (origin != 0) return false;
    _pos = offset;
    return true;
  }
  bool SetPointer(unsigned long offset, unsigned origin, unsigned long& newPos) override {
    const bool ok = SetPointer(offset, origin);
    newPos = ok ? _pos : ~0ul;
    return ok;
  }
  bool GetPointer(unsigned long& pos) override { pos = _pos; return true; }
  bool GetSize(unsigned long& size) override { size = _bytes.size(); return true; }
  bool SetEnd() override { return false; }
  int Lock(bool) override { return 0; }
  int TryLock(bool) override { return 0; }
  int Unlock() override { return 0; }
  TimeVal GetLastWriteTime() override { return TimeVal{}; }
  FileTimeVal GetLastWriteTime64() override { return FileTimeVal{}; }
  bool GetFileTimes(TimeVal&, TimeVal&, TimeVal&) override { return false; }
  bool GetFileTimes64(FileTimeVal&, FileTimeVal&, FileTimeVal&) override { return false; }

  unsigned long Position() const { return _pos; }

 private:
  std::vector<unsigned char> _bytes;
  unsigned long _pos = 0;
};

}  // namespace media_testing
