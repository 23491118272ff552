// intconvs.h
//
// The system's own integer <-> text conversions: decimal and fixed-width upper-case hex writers,
// a byte-string-to-hex writer, and strict decimal/hex parsers, each for char and wchar_t.
// They write into caller buffers, allocate nothing, use no locale and never throw, so the
// signal-name texts and the debug log may call them anywhere.
//
//   char buf[12];
//   cmn::int2ch(-42, buf);                 // "-42"
//   unsigned v; cmn::str2uint(v, "0x1F");  // v == 31
//
// No state: safe on any thread.
#pragma once

namespace cmn {

// Writes the decimal digits of value, most significant first, without a terminator; returns
// the position after the last digit.
template <typename UInt, typename Ch>
Ch* recurse_digit(UInt value, Ch* out) {
  if (value >= 10) out = recurse_digit<UInt, Ch>(value / 10, out);
  *out = static_cast<Ch>('0' + static_cast<int>(value % 10));
  return out + 1;
}

// Decimal writers. Buffers must hold 11 (unsigned int), 21 (unsigned long), 12 (int) and
// 21 (long) characters. They return the position of the terminating NUL.
char* uint2ch(unsigned int value, char* out);
wchar_t* uint2ch(unsigned int value, wchar_t* out);
char* uint2ch(unsigned long value, char* out);
wchar_t* uint2ch(unsigned long value, wchar_t* out);
char* int2ch(int value, char* out);
wchar_t* int2ch(int value, wchar_t* out);
char* int2ch(long value, char* out);
wchar_t* int2ch(long value, wchar_t* out);

// Fixed-width upper-case hex writers (2, 4 and 8 digits plus NUL); they return out.
char* byte2hex(unsigned char value, char* out);
wchar_t* byte2hex(unsigned char value, wchar_t* out);
char* short2hex(unsigned short value, char* out);
wchar_t* short2hex(unsigned short value, wchar_t* out);
char* int2hex(unsigned int value, char* out);
wchar_t* int2hex(unsigned int value, wchar_t* out);

// Two hex digits per byte in memory order, then NUL. outSize 0 means no limit; otherwise only
// the bytes whose text and terminator fit in outSize characters are written. Returns out.
char* bytes2hex(const void* data, unsigned int count, char* out, unsigned int outSize);
wchar_t* bytes2hex(const void* data, unsigned int count, wchar_t* out, unsigned int outSize);

// Parsers of a whole NUL-terminated text (not null); true when all of it was accepted.
// ch2uint/hex2uint/hex2int leave the number read before a refused character in value;
// ch2int leaves value unchanged on failure. An empty text gives 0 and true.
bool ch2uint(unsigned int& value, const char* text);
bool ch2uint(unsigned int& value, const wchar_t* text);
bool ch2int(int& value, const char* text);  // optional '+' or '-', then digits
bool ch2int(int& value, const wchar_t* text);
bool hex2uint(unsigned int& value, const char* text);  // at most 8 significant digits
bool hex2uint(unsigned int& value, const wchar_t* text);
bool hex2int(int& value, const char* text);  // the 32 bits as a signed value
bool hex2int(int& value, const wchar_t* text);
bool str2uint(unsigned int& value, const char* text);  // "0x"/"0X" hex, else decimal
bool str2uint(unsigned int& value, const wchar_t* text);
bool str2int(int& value, const char* text);
bool str2int(int& value, const wchar_t* text);

// Lenient readers of at most 2 and 8 characters; null or a bad first digit gives 0.
unsigned char hex2byte(const char* text);
unsigned char hex2byte(const wchar_t* text);
unsigned int hex2byte4(const char* text);  // inverse of bytes2hex over 4 bytes
unsigned int hex2byte4(const wchar_t* text);

}  // namespace cmn
