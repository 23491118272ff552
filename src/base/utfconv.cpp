#include "base/utfconv.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <stdexcept>

namespace text {
namespace {

// The texts callers have always seen from the standard converter; kept for their logs.
const char kToBytesError[] = "wstring_convert::to_bytes";
const char kFromBytesError[] = "wstring_convert::from_bytes";

constexpr uint32_t kMaxCodePoint = 0x10FFFF;

bool IsLowSurrogate(uint32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Exact UTF-8 size of the wide text, which is checked on the way: a lone surrogate or a value
// above U+10FFFF throws before anything is allocated.
size_t Utf8Size(const wchar_t* s, size_t n) {
  size_t size = 0;
  uint32_t special = 0;  // surrogates and 4-byte characters need the careful pass
  // 32-bit counters over blocks keep the loop in 32-bit vector lanes.
  for (size_t i = 0; i < n;) {
    const size_t blockEnd = std::min(n, i + (size_t{1} << 20));
    uint32_t blockSize = 0;
    for (; i < blockEnd; ++i) {
      const uint32_t c = static_cast<uint32_t>(s[i]);
      blockSize += 1 + (c >= 0x80) + (c >= 0x800);
      special |= c >= 0xD800;
    }
    size += blockSize;
  }
  if (!special) return size;

  size = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t c = static_cast<uint32_t>(s[i]);
    if (c < 0x80) {
      size += 1;
    } else if (c < 0x800) {
      size += 2;
    } else if (c < 0xD800 || (c > 0xDFFF && c < 0x10000)) {
      size += 3;
    } else if (c <= 0xDBFF && i + 1 < n && IsLowSurrogate(static_cast<uint32_t>(s[i + 1]))) {
      size += 4;  // a pair from the JSON builder: one character above U+FFFF
      ++i;
    } else if (c >= 0x10000 && c <= kMaxCodePoint) {
      size += 4;
    } else {
      throw std::range_error(kToBytesError);
    }
  }
  return size;
}

char* PutUtf8(uint32_t c, char* out) {
  if (c < 0x80) {
    *out++ = static_cast<char>(c);
  } else if (c < 0x800) {
    *out++ = static_cast<char>(0xC0 | (c >> 6));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (c >> 12));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (c >> 18));
    *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

std::string ToUtf8(const wchar_t* s, size_t n) {
  std::string result(Utf8Size(s, n), '\0');
  char* out = result.data();
  if (result.size() == n) {  // all ASCII: a plain narrowing copy the compiler vectorises
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(s[i]);
    return result;
  }
  size_t i = 0;
  while (i < n) {
    if (i + 4 <= n && static_cast<uint32_t>(s[i] | s[i + 1] | s[i + 2] | s[i + 3]) < 0x80) {
      for (int k = 0; k < 4; ++k) out[k] = static_cast<char>(s[i + k]);
      out += 4;
      i += 4;
      continue;
    }
    uint32_t c = static_cast<uint32_t>(s[i++]);
    if (c >= 0xD800 && c <= 0xDBFF) {  // Utf8Size has checked that its low half follows
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint32_t>(s[i++]) - 0xDC00);
    }
    out = PutUtf8(c, out);
  }
  return result;
}

// Upper bound of the characters in UTF-8 text: every byte that is not a continuation byte.
// Exact for well-formed text. Also tells whether the text is all ASCII.
size_t CountLeadBytes(const unsigned char* p, size_t n, bool& ascii) {
  size_t count = 0;
  unsigned char all = 0;
  // Byte-wide counters over short blocks keep the loop in narrow vector lanes.
  for (size_t i = 0; i < n;) {
    const size_t blockEnd = std::min(n, i + 255);
    unsigned char blockCount = 0;
    for (; i < blockEnd; ++i) {
      blockCount += (p[i] & 0xC0) != 0x80;
      all |= p[i];
    }
    count += blockCount;
  }
  ascii = all < 0x80;
  return count;
}

bool AllAscii8(const unsigned char* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return (word & 0x8080808080808080ULL) == 0;
}

// Decodes the character at p, which is not a 2-byte one of the fast path, and moves p past it.
// False when the input ends inside the character (p is left on it).
bool DecodeLong(const unsigned char*& p, const unsigned char* end, uint32_t& out) {
  // The allowed range of the second byte rules out overlong forms, surrogates
  // (ED A0..ED BF) and values above U+10FFFF as soon as that byte is seen.
  uint32_t c = *p;
  size_t tail;
  unsigned lo = 0x80, hi = 0xBF;
  if (c < 0xC2) {
    throw std::range_error(kFromBytesError);  // continuation byte, or overlong C0/C1
  } else if (c < 0xE0) {
    tail = 1;
    c &= 0x1F;
  } else if (c < 0xF0) {
    tail = 2;
    c &= 0x0F;
    if (c == 0x0) lo = 0xA0;
    if (c == 0xD) hi = 0x9F;
  } else if (c < 0xF5) {
    tail = 3;
    c &= 0x07;
    if (c == 0) lo = 0x90;
    if (c == 4) hi = 0x8F;
  } else {
    throw std::range_error(kFromBytesError);
  }
  const size_t avail = static_cast<size_t>(end - p - 1);
  for (size_t k = 0; k < tail; ++k) {
    if (k == avail) return false;
    const unsigned b = p[1 + k];
    const bool ok = k == 0 ? (b >= lo && b <= hi) : (b & 0xC0) == 0x80;
    if (!ok) throw std::range_error(kFromBytesError);
    c = (c << 6) | (b & 0x3F);
  }
  out = c;
  p += tail + 1;
  return true;
}

bool IsShortPair(const unsigned char* p, const unsigned char* end) {
  return p[0] >= 0xC2 && p[0] < 0xE0 && end - p >= 2 && (p[1] & 0xC0) == 0x80;
}

std::wstring FromUtf8(const char* text, size_t n) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* const end = p + n;
  bool ascii = false;
  std::wstring result(CountLeadBytes(p, n, ascii), L'\0');
  wchar_t* out = result.data();
  if (ascii) {  // a plain widening copy the compiler vectorises
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<wchar_t>(p[i]);
    return result;
  }
  while (p < end) {
    if (end - p >= 8 && AllAscii8(p)) {
      for (int k = 0; k < 8; ++k) out[k] = static_cast<wchar_t>(p[k]);
      out += 8;
      p += 8;
      continue;
    }
    uint32_t c = *p;
    if (c < 0x80) {
      *out++ = static_cast<wchar_t>(c);
      ++p;
      continue;
    }
    if (IsShortPair(p, end)) {  // Cyrillic and other 2-byte text
      *out++ = static_cast<wchar_t>(((c & 0x1F) << 6) | (p[1] & 0x3F));
      p += 2;
      continue;
    }
    if (!DecodeLong(p, end, c)) break;  // input ends inside a character: keep what came before it
    *out++ = static_cast<wchar_t>(c);
  }
  result.resize(static_cast<size_t>(out - result.data()));
  return result;
}

char To1251(wchar_t w) {
  const uint32_t c = static_cast<uint32_t>(w);
  if (c >= 0x20 && c <= 0x7F) return static_cast<char>(c);
  if (c == 0xA7) return static_cast<char>(0xA7);
  if (c >= 0x410 && c <= 0x44F) return static_cast<char>(c - 0x350);
  return '?';
}

}  // namespace

std::string UTF16_UTF8(const std::wstring& wide) { return ToUtf8(wide.data(), wide.size()); }

std::string UTF16_UTF8(const wchar_t* wide) { return ToUtf8(wide, std::wcslen(wide)); }

std::wstring UTF8_UTF16(const std::string& utf8) { return FromUtf8(utf8.data(), utf8.size()); }

std::wstring UTF8_UTF16(const char* utf8) { return FromUtf8(utf8, std::strlen(utf8)); }

size_t CheckUTF8(const char* utf8, size_t size) {
  const auto* p = reinterpret_cast<const unsigned char*>(utf8);
  const unsigned char* const end = p + size;
  while (p < end) {
    if (end - p >= 8 && AllAscii8(p)) {
      p += 8;
    } else if (*p < 0x80) {
      ++p;
    } else if (IsShortPair(p, end)) {
      p += 2;
    } else {
      uint32_t c;
      if (!DecodeLong(p, end, c)) break;
    }
  }
  return static_cast<size_t>(p - reinterpret_cast<const unsigned char*>(utf8));
}

std::string UTF16_W1251(const wchar_t* wide) {
  if (wide == nullptr) return {};
  std::string result(std::wcslen(wide), '\0');
  for (char& b : result) b = To1251(*wide++);
  return result;
}

std::string UTF16_W1251(const std::wstring& wide) { return UTF16_W1251(wide.c_str()); }

}  // namespace text
