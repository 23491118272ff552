// md5_hash.h
//
// The MD5 message digest (RFC 1321) of a buffer, a narrow or wide string, or a file, as 16
// bytes or 32 upper-case hex digits. Wide text is hashed as UTF-32LE, so the hash of a wide
// string serves as a fingerprint of that text.
//
//   std::string hex = cmn::CalculateMD5BufferHash(data, size);
//
//   cmn::MD5Hash h;                                 // or piece by piece
//   h.ProcessDataToHash(part1, n1);
//   h.ProcessDataToHash(part2, n2);
//   h.CompleteHash();
//   h.GetHashAsString();
//
// An MD5Hash object belongs to one thread at a time; the free functions may run concurrently.
#pragma once

#include <cstdint>
#include <string>

namespace cmn {

class MD5Hash {
 public:
  MD5Hash();
  virtual ~MD5Hash() = default;

  void ResetHash();
  void ProcessDataToHash(const void* data, unsigned long size);
  // Pads and closes the message; the digest is then final (a second call does nothing).
  void CompleteHash();

  // Reset, feed, complete.
  bool CalculateHash(const void* data, unsigned long size);
  bool CalculateHash(const std::string& text);
  bool CalculateHash(const std::wstring& text);  // each character as 4 bytes, lowest first
  // The digest of a file's contents; false for a file that cannot be opened or read, and for
  // an empty file.
  bool CalculateFileHash(const wchar_t* path);

  const uint8_t* GetHashDataPtr() const { return _completed ? _digest : nullptr; }
  std::string GetHashAsString() const;  // empty until completed

  // Equal when both are completed with the same digest, or neither is completed.
  bool operator==(const MD5Hash& o) const;
  bool operator!=(const MD5Hash& o) const { return !(*this == o); }
  // Not completed before completed; completed hashes by digest bytes.
  bool operator<(const MD5Hash& o) const;

 private:
  void _Transform(const uint8_t* block);

  uint32_t _state[4];
  uint32_t _count[2];  // message bits, low word first
  uint8_t _digest[16];
  uint8_t _buffer[64];
  bool _completed;
};

// 32 upper-case hex digits of the digest of each input.
std::string CalculateMD5StringHash(const wchar_t* text);  // std::logic_error for null
std::string CalculateMD5BufferHash(const void* data, unsigned long size);
std::string CalculateMD5FileHash(const wchar_t* path);  // empty when the file cannot be hashed

}  // namespace cmn
