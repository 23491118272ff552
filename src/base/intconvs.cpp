/*
 * Turns integers and byte strings into decimal or hex text and back, for char and wchar_t. One
 * template in the unnamed namespace does each job, and the public overloads at the end only choose
 * its types, digit count or parser. Decimal writing goes from the signed to the unsigned writer,
 * which prints values from 100000 up as a head and a five-digit tail. The parsers work up to the
 * terminator through DecValue or HexValue, where -1 means a refused character, and test for
 * overflow before taking in each digit.
 */
#include "base/intconvs.h"

#include <cstdint>

namespace cmn {
namespace {

const char kHexDigits[] = "0123456789ABCDEF";

template <typename Ch>
Ch Digit(uint32_t d) {
  return static_cast<Ch>('0' + d);
}

// Values below 100000 without a loop or a division chain of unknown length.
template <typename Ch>
Ch* PutShort(uint32_t v, Ch* out) {
  // No % 10 is needed here because v is below 100000. Each test looks at the whole of v, so inner
  // zeros survive: 1005 skips this line and gives 1, 0, 0, 5.
  if (v >= 10000) *out++ = Digit<Ch>(v / 10000);
  if (v >= 1000) *out++ = Digit<Ch>(v / 1000 % 10);
  if (v >= 100) *out++ = Digit<Ch>(v / 100 % 10);
  if (v >= 10) *out++ = Digit<Ch>(v / 10 % 10);
  *out++ = Digit<Ch>(v % 10);
  return out;
}

// Writes exactly five digits with leading zeros, for the tail of a longer number: 1 becomes 00001.
template <typename Ch>
Ch* PutFive(uint32_t v, Ch* out) {
  out[0] = Digit<Ch>(v / 10000);
  out[1] = Digit<Ch>(v / 1000 % 10);
  out[2] = Digit<Ch>(v / 100 % 10);
  out[3] = Digit<Ch>(v / 10 % 10);
  out[4] = Digit<Ch>(v % 10);
  return out + 5;
}

template <typename UInt, typename Ch>
Ch* WriteUnsigned(UInt value, Ch* out) {
  if (value < 100000) {
    out = PutShort(static_cast<uint32_t>(value), out);
  } else {
    // The quotient is at least 1 here, so the head has no leading zero. 100001 splits into head 1
    // and tail 1, and the padded tail makes it 100001 instead of 11.
    out = recurse_digit<UInt, Ch>(value / 100000, out);
    out = PutFive(static_cast<uint32_t>(value % 100000), out);
  }
  *out = 0;
  return out;
}

template <typename UInt, typename Int, typename Ch>
Ch* WriteSigned(Int value, Ch* out) {
  UInt magnitude = static_cast<UInt>(value);
  if (value < 0) {
    *out++ = static_cast<Ch>('-');
    // Unsigned subtraction wraps, so for a 32-bit int -2147483648 becomes 0x80000000 and then
    // 2147483648, which int itself cannot hold.
    magnitude = UInt(0) - magnitude;  // also right for the most negative value
  }
  return WriteUnsigned(magnitude, out);
}

template <typename Ch>
Ch* WriteHex(uint32_t value, int digits, Ch* out) {
  // Fills from the right, since the lowest four bits are the last digit. Value 255 with 8 digits
  // gives FF at the end and zeros for the rest.
  for (int i = digits - 1; i >= 0; --i) {
    out[i] = static_cast<Ch>(kHexDigits[value & 0xF]);
    value >>= 4;
  }
  out[digits] = 0;
  return out;
}

template <typename Ch>
Ch* WriteBytesHex(const void* data, unsigned int count, Ch* out, unsigned int outSize) {
  // A null argument returns before anything is written, so out gets no terminator in that case.
  if (data == nullptr || out == nullptr) return out;
  // One character is kept for the terminator and only whole bytes count: outSize 6 allows (6 - 1)
  // / 2 = 2 bytes. The test for 0 must come first, as outSize - 1 would wrap.
  if (outSize != 0 && count > (outSize - 1) / 2) count = (outSize - 1) / 2;
  const auto* p = static_cast<const unsigned char*>(data);
  Ch* o = out;
  unsigned int i = 0;
  for (; i + 16 <= count; i += 16, o += 32) {
    for (int k = 0; k < 16; ++k) {
      o[2 * k] = static_cast<Ch>(kHexDigits[p[i + k] >> 4]);
      o[2 * k + 1] = static_cast<Ch>(kHexDigits[p[i + k] & 0xF]);
    }
  }
  // Takes the up to 15 bytes left after the blocks of 16; o already stands behind their text.
  for (; i < count; ++i, o += 2) {
    o[0] = static_cast<Ch>(kHexDigits[p[i] >> 4]);
    o[1] = static_cast<Ch>(kHexDigits[p[i] & 0xF]);
  }
  *o = 0;
  return out;
}

template <typename Ch>
int DecValue(Ch c) {
  return c >= '0' && c <= '9' ? static_cast<int>(c - '0') : -1;
}

template <typename Ch>
int HexValue(Ch c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  return -1;
}

template <typename Ch>
bool ParseDec(unsigned int& value, const Ch* text) {
  value = 0;
  for (; *text; ++text) {
    const int d = DecValue(*text);
    if (d < 0) return false;
    // Tests before multiplying, so value never wraps. After 429496729 a 5 is still taken, as
    // (4294967295 - 5) / 10 is 429496729, but for a 6 the limit drops to 429496728 and the digit
    // is refused.
    if (value > (0xFFFFFFFFu - static_cast<unsigned>(d)) / 10) return false;
    value = value * 10 + static_cast<unsigned>(d);
  }
  return true;
}

template <typename Ch>
bool ParseSignedDec(int& value, const Ch* text) {
  const bool negative = *text == '-';
  if (*text == '-' || *text == '+') ++text;
  // Parsing into a local keeps the caller's value untouched on failure. A second sign reaches
  // ParseDec and is refused there, while a lone sign leaves an empty text and gives 0.
  unsigned int magnitude;
  if (!ParseDec(magnitude, text)) return false;
  // The negative range reaches one further than the positive: 2147483648 is accepted only after a
  // minus.
  if (magnitude > (negative ? 0x80000000u : 0x7FFFFFFFu)) return false;
  value = static_cast<int>(negative ? 0u - magnitude : magnitude);
  return true;
}

template <typename Ch>
bool ParseHex(unsigned int& value, const Ch* text) {
  value = 0;
  for (; *text; ++text) {
    const int d = HexValue(*text);
    // From 0x10000000 up the top four bits are in use and another shift would lose them. Leading
    // zeros keep value at 0, so they do not count towards the eight digits.
    if (d < 0 || value >= 0x10000000u) return false;
    value = (value << 4) | static_cast<unsigned>(d);
  }
  return true;
}

template <typename Ch>
bool ParseSignedHex(int& value, const Ch* text) {
  unsigned int u;
  const bool ok = ParseHex(u, text);
  // ParseHex sets u even when it fails, so value receives the digits read so far in both cases.
  value = static_cast<int>(u);
  return ok;
}

template <typename Ch>
bool HasHexPrefix(const Ch* text) {
  return text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

template <typename Ch>
unsigned char HexByte(const Ch* text) {
  if (text == nullptr) return 0;
  const int high = HexValue(text[0]);
  // Returning here also keeps an empty text from being read beyond its terminator.
  if (high < 0) return 0;
  const int low = HexValue(text[1]);
  // A single good digit is the whole value, not the high half: "A" gives 10.
  return static_cast<unsigned char>(low < 0 ? high : high * 16 + low);
}

template <typename Ch>
unsigned int HexByte4(const Ch* text) {
  if (text == nullptr) return 0;
  unsigned int result = 0;
  for (int k = 0; k < 4 && text[0] != 0; ++k) {
    // The first pair lands in the lowest byte, so "78563412" gives 0x12345678 on any host. A pair
    // with a bad first digit adds 0 and the next pair is still read.
    result |= static_cast<unsigned int>(HexByte(text)) << (8 * k);
    if (text[1] == 0) break;  // never read past the terminator
    text += 2;
  }
  return result;
}

}  // namespace

char* uint2ch(unsigned int value, char* out) { return WriteUnsigned(value, out); }
wchar_t* uint2ch(unsigned int value, wchar_t* out) { return WriteUnsigned(value, out); }
char* uint2ch(unsigned long value, char* out) { return WriteUnsigned(value, out); }
wchar_t* uint2ch(unsigned long value, wchar_t* out) { return WriteUnsigned(value, out); }
// The unsigned type has to be named because it cannot be deduced from the arguments; it must be as
// wide as the signed one.
char* int2ch(int value, char* out) { return WriteSigned<unsigned int>(value, out); }
wchar_t* int2ch(int value, wchar_t* out) { return WriteSigned<unsigned int>(value, out); }
char* int2ch(long value, char* out) { return WriteSigned<unsigned long>(value, out); }
wchar_t* int2ch(long value, wchar_t* out) { return WriteSigned<unsigned long>(value, out); }

char* byte2hex(unsigned char value, char* out) { return WriteHex(value, 2, out); }
wchar_t* byte2hex(unsigned char value, wchar_t* out) { return WriteHex(value, 2, out); }
char* short2hex(unsigned short value, char* out) { return WriteHex(value, 4, out); }
wchar_t* short2hex(unsigned short value, wchar_t* out) { return WriteHex(value, 4, out); }
char* int2hex(unsigned int value, char* out) { return WriteHex(value, 8, out); }
wchar_t* int2hex(unsigned int value, wchar_t* out) { return WriteHex(value, 8, out); }

char* bytes2hex(const void* data, unsigned int count, char* out, unsigned int outSize) {
  return WriteBytesHex(data, count, out, outSize);
}
wchar_t* bytes2hex(const void* data, unsigned int count, wchar_t* out, unsigned int outSize) {
  return WriteBytesHex(data, count, out, outSize);
}

bool ch2uint(unsigned int& value, const char* text) { return ParseDec(value, text); }
bool ch2uint(unsigned int& value, const wchar_t* text) { return ParseDec(value, text); }
bool ch2int(int& value, const char* text) { return ParseSignedDec(value, text); }
bool ch2int(int& value, const wchar_t* text) { return ParseSignedDec(value, text); }
bool hex2uint(unsigned int& value, const char* text) { return ParseHex(value, text); }
bool hex2uint(unsigned int& value, const wchar_t* text) { return ParseHex(value, text); }
bool hex2int(int& value, const char* text) { return ParseSignedHex(value, text); }
bool hex2int(int& value, const wchar_t* text) { return ParseSignedHex(value, text); }

bool str2uint(unsigned int& value, const char* text) {
  // The prefix is looked for at the very start only. "0x" alone leaves an empty text, which counts
  // as 0 and true.
  return HasHexPrefix(text) ? ParseHex(value, text + 2) : ParseDec(value, text);
}
bool str2uint(unsigned int& value, const wchar_t* text) {
  return HasHexPrefix(text) ? ParseHex(value, text + 2) : ParseDec(value, text);
}
bool str2int(int& value, const char* text) {
  // A sign before the prefix sends the text to the decimal parser, so "-0x10" fails at the x.
  return HasHexPrefix(text) ? ParseSignedHex(value, text + 2) : ParseSignedDec(value, text);
}
bool str2int(int& value, const wchar_t* text) {
  return HasHexPrefix(text) ? ParseSignedHex(value, text + 2) : ParseSignedDec(value, text);
}

unsigned char hex2byte(const char* text) { return HexByte(text); }
unsigned char hex2byte(const wchar_t* text) { return HexByte(text); }
unsigned int hex2byte4(const char* text) { return HexByte4(text); }
unsigned int hex2byte4(const wchar_t* text) { return HexByte4(text); }

}  // namespace cmn
