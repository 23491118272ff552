// Byte strings as text, shared by command bytes and restriction tables. Reading is lenient:
// the text in steps of two characters (a last single one alone), an optional leading "0x",
// each piece read the way strtol reads base 16 and kept as its low 8 bits. Writing gives two
// lower-case digits per byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/intconvs.h"
#include "base/utfconv.h"

namespace media::impl {

// At most `limit` bytes; a text that has no UTF-8 form gives none.
inline std::vector<uint8_t> HexPiecesToBytes(const std::wstring& hex, size_t limit) {
  std::vector<uint8_t> bytes;
  if (hex.empty()) return bytes;
  std::string utf8;
  try {
    utf8 = text::UTF16_UTF8(hex);
  } catch (const std::range_error&) {
    return bytes;
  }
  size_t at = utf8.compare(0, 2, "0x") == 0 ? 2 : 0;
  for (; at < utf8.size() && bytes.size() < limit; at += 2) {
    const std::string piece = utf8.substr(at, 2);
    bytes.push_back(static_cast<uint8_t>(std::strtol(piece.c_str(), nullptr, 16)));
  }
  return bytes;
}

inline std::wstring BytesToLowerHex(const unsigned char* bytes, size_t count) {
  std::wstring digits(count * 2 + 1, L'\0');
  cmn::bytes2hex(bytes, static_cast<unsigned>(count), digits.data(), 0);
  digits.pop_back();
  // The digits are ASCII: no locale look-up per character (envelopes write thousands).
  for (wchar_t& c : digits)
    if (c >= L'A' && c <= L'F') c = static_cast<wchar_t>(c - L'A' + L'a');
  return digits;
}

}  // namespace media::impl
