// uuid.h
//
// `Random::UUIDdata`: the system's 16-byte identifiers, made from the wall clock (with the
// monotonic clock's sub-second part), a process counter and a shared random generator;
// their 35-character GUID text (8-4-4-16 upper-case hex digits) and short hashes.
//
//   Random::UUIDdata id;
//   std::wstring text = Random::UUIDdata::MakeNewUuid(&id);   // "1A2B3C4D-...."
//   id.ReadGUID(text.c_str(), nullptr);
//
// Generate and the MakeNew functions may be called from any thread; everything else touches
// only the object itself.
#pragma once

#include <cstdint>
#include <string>

namespace Random {

struct UUIDdata {
  uint8_t bytes[16] = {};

  // A new identifier: version 4 nibble in byte 6, variant bits 10 in byte 8.
  void Generate();

  // Sums of the bytes folded to the width; carries run into the next higher byte.
  uint8_t GetHash8() const;
  uint16_t GetHash16() const;
  uint32_t GetHash32() const;
  uint64_t GetHash64() const;

  bool operator==(const UUIDdata& o) const;
  bool operator!=(const UUIDdata& o) const { return !(*this == o); }
  // By the first word (bytes 0-7, byte 0 lowest), then the second (bytes 8-15).
  bool operator<(const UUIDdata& o) const;

  // Characters FormatGUID writes before its NUL.
  static constexpr unsigned GetFormattedGuidSize() { return 35; }
  // Bytes 3..0 "-" 5,4 "-" 7,6 "-" 8..15 and a NUL (room for 36); returns out.
  wchar_t* FormatGUID(wchar_t* out) const;
  // Reads dash-separated groups of hex pairs (the 35-character form above or the common
  // 8-4-4-4-12 form); true when all 16 bytes were read. *end (when given) is where reading
  // stopped.
  bool ReadGUID(const wchar_t* text, const wchar_t** end);

  // Generates into *out (or a temporary) and returns its GUID text.
  static std::wstring MakeNewUuid(UUIDdata* out);
  // Generates as above; returns GetHash64 as 16 hex digits, lowest-order byte first.
  static std::wstring MakeNewHash64(UUIDdata* out, uint64_t* hash);
  // Generates as above; returns GetHash32 as 8 hex digits, most significant first.
  static std::wstring MakeNewHash32(UUIDdata* out, uint32_t* hash);

 private:
  uint64_t _Word(int first) const;
};

}  // namespace Random
