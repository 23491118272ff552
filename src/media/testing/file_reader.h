// file_reader.h
//
// Test and fuzz helper: the raw-byte side of a media file (IAbstractFileReader) over any
// fs::IFile, counting its locks and reads, so parsers can run over a MemoryFile.
//
//   media_testing::MemoryFile file(bytes);
//   media_testing::FileReader reader(&file);
//   auto parser = media::CreateMpeg1AudioStreamParser(reader, 0, bytes.size());
//
// One thread at a time.
#pragma once

#include <cstdint>

#include "base/fsapi.h"
#include "media/media_interfaces.h"

namespace media_testing {

class FileReader : public media::IAbstractFileReader {
 public:
  explicit FileReader(fs::IFile* file) : _file(file) {}

  void Lock() override { ++_depth, ++locks; }
  void Unlock() override { --_depth; }
  bool IsFileOpened() const override { return _file != nullptr; }
  bool SetFilePointer(uint64_t offset, int origin, uint64_t& newPosition) override {
    unsigned long pos = 0;
    const bool ok = _file && _file->SetPointer(offset, unsigned(origin), pos);
    newPosition = ok ? pos : ~uint64_t(0);
    return ok;
  }
  uint64_t GetFilePointer() const override {
    unsigned long pos = 0;
    return _file && _file->GetPointer(pos) ? pos : ~uint64_t(0);
  }
  bool ReadRawFileBytes(void* buffer, uint32_t count, uint32_t& read) override {
    read = 0;
    if (!_file) return false;
    if (_depth <= 0) ++unlockedReads;
    ++reads;
    unsigned got = 0;
    const bool ok = _file->Read(buffer, count, got);
    read = got;
    return ok;
  }

  void Close() { _file = nullptr; }
  bool Balanced() const { return _depth == 0; }

  int locks = 0;
  int reads = 0;
  int unlockedReads = 0;  // reads outside Lock/Unlock

 private:
  fs::IFile* _file;
  int _depth = 0;
};

}  // namespace media_testing
