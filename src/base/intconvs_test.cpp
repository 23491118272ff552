/*
 * Checks the integer and text conversions against fixed expected results, mostly at the limits
 * where a branch or an overflow test changes its answer. The typed tests run once for char and
 * once for wchar_t; S widens the ASCII inputs and N narrows the results, so both runs share the
 * same literals. The parser and reader tests walk tables of cases and print the failing text. A
 * last plain test sends four bytes through the hex writer and back.
 */
#include "base/intconvs.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

// Every conversion exists for char and wchar_t with the same behaviour: each test runs on both.
template <typename Ch>
class IntConvsTest : public testing::Test {
 protected:
  using String = std::basic_string<Ch>;
  // Copies character by character, which is enough because the inputs are plain ASCII.
  static String S(const char* ascii) { return String(ascii, ascii + std::char_traits<char>::length(ascii)); }
  // A raw buffer passed here first becomes a String that ends at the first NUL, so a misplaced
  // terminator shows up as a wrong text.
  static std::string N(const String& s) { return std::string(s.begin(), s.end()); }
};
using CharTypes = testing::Types<char, wchar_t>;
TYPED_TEST_SUITE(IntConvsTest, CharTypes);

TYPED_TEST(IntConvsTest, WritesDecimal) {
  using Ch = TypeParam;
  // The longest results here have 20 characters, and the terminator makes 21.
  Ch buf[24];
  // Takes the returned pointer, which must stand on the terminator, and then compares the text
  // from the start of buf.
  const auto written = [&](Ch* end) {
    EXPECT_EQ(*end, Ch(0));
    return this->N(buf);
  };
  EXPECT_EQ(written(cmn::uint2ch(0u, buf)), "0");
  // This value and the next two surround the switch at 100000 from short output to head and tail;
  // the zeros of 100001 prove that the tail is padded.
  EXPECT_EQ(written(cmn::uint2ch(99999u, buf)), "99999");
  EXPECT_EQ(written(cmn::uint2ch(100000u, buf)), "100000");
  EXPECT_EQ(written(cmn::uint2ch(100001u, buf)), "100001");
  EXPECT_EQ(written(cmn::uint2ch(4294967295u, buf)), "4294967295");
  EXPECT_EQ(written(cmn::uint2ch(0ul, buf)), "0");
  // This literal and the LONG_MIN and LONG_MAX texts below assume a 64-bit long.
  EXPECT_EQ(written(cmn::uint2ch(18446744073709551615ul, buf)), "18446744073709551615");
  EXPECT_EQ(written(cmn::int2ch(0, buf)), "0");
  EXPECT_EQ(written(cmn::int2ch(-7, buf)), "-7");
  EXPECT_EQ(written(cmn::int2ch(1234567, buf)), "1234567");
  EXPECT_EQ(written(cmn::int2ch(INT_MIN, buf)), "-2147483648");
  EXPECT_EQ(written(cmn::int2ch(INT_MAX, buf)), "2147483647");
  EXPECT_EQ(written(cmn::int2ch(-100000L, buf)), "-100000");
  EXPECT_EQ(written(cmn::int2ch(LONG_MIN, buf)), "-9223372036854775808");
  EXPECT_EQ(written(cmn::int2ch(LONG_MAX, buf)), "9223372036854775807");
  Ch digits[8];
  EXPECT_EQ(cmn::recurse_digit(305u, digits), digits + 3);
  // recurse_digit writes no terminator, so the string is built with an explicit length of 3.
  EXPECT_EQ(this->N(typename TestFixture::String(digits, 3)), "305");
}

TYPED_TEST(IntConvsTest, WritesFixedHex) {
  using Ch = TypeParam;
  Ch buf[9];
  EXPECT_EQ(this->N(cmn::int2hex(255u, buf)), "000000FF");
  EXPECT_EQ(this->N(cmn::int2hex(4096u, buf)), "00001000");
  EXPECT_EQ(this->N(cmn::int2hex(4294967295u, buf)), "FFFFFFFF");
  // buf still holds eight digits from the line before, so this passes only if the writer ends its
  // own text after four.
  EXPECT_EQ(this->N(cmn::short2hex(10, buf)), "000A");
  EXPECT_EQ(this->N(cmn::short2hex(0xBEEF, buf)), "BEEF");
  EXPECT_EQ(this->N(cmn::byte2hex(0, buf)), "00");
  EXPECT_EQ(this->N(cmn::byte2hex(0xA5, buf)), "A5");
}

TYPED_TEST(IntConvsTest, WritesByteStringHex) {
  using Ch = TypeParam;
  const unsigned char bytes[] = {0x01, 0xAB, 0xFF};
  struct Case {
    unsigned count, outSize;
    const char* text;
  };
  // With three bytes, outSize 7 is an exact fit for six digits and the terminator. Sizes 6 and 5
  // both leave room for two bytes, 1 for the terminator alone, and 0 sets no limit.
  const Case cases[] = {
      {3, 0, "01ABFF"}, {3, 7, "01ABFF"}, {3, 6, "01AB"}, {3, 5, "01AB"},
      {3, 1, ""},       {0, 0, ""},       {2, 0, "01AB"},
  };
  for (const auto& c : cases) {
    Ch buf[16];
    EXPECT_EQ(cmn::bytes2hex(bytes, c.count, buf, c.outSize), buf);
    EXPECT_EQ(this->N(buf), c.text) << c.count << " " << c.outSize;
  }
  // Forty bytes make two blocks of 16 and a rest of 8, so both loops of the writer run; the
  // expected text is built one byte at a time with byte2hex.
  unsigned char big[40];
  std::string expected;
  for (unsigned i = 0; i < sizeof big; ++i) {
    big[i] = static_cast<unsigned char>(i * 7);
    Ch two[3];
    expected += this->N(cmn::byte2hex(big[i], two));
  }
  Ch out[81];
  EXPECT_EQ(this->N(cmn::bytes2hex(big, sizeof big, out, 0)), expected);
  // With null data the buffer must keep its x, so not even a terminator may be written.
  Ch untouched[2] = {Ch('x'), 0};
  EXPECT_EQ(cmn::bytes2hex(nullptr, 3, untouched, 0), untouched);
  EXPECT_EQ(untouched[0], Ch('x'));
  EXPECT_EQ(cmn::bytes2hex(bytes, 3, static_cast<Ch*>(nullptr), 0), nullptr);
}

TYPED_TEST(IntConvsTest, ParsesUnsigned) {
  struct Case {
    // The pointer type selects the char or wchar_t overload when a function name is put in the
    // table.
    bool (*parse)(unsigned&, const TypeParam*);
    const char* text;
    bool ok;
    unsigned value;  // on failure: what was read before the refused character
  };
  // The decimal cases stop one step before the overflow: 4294967296 fails at its last digit and
  // leaves 429496729. In hex the ninth significant digit is refused, while twelve digits with
  // leading zeros pass.
  const Case cases[] = {
      {cmn::ch2uint, "", true, 0},
      {cmn::ch2uint, "0", true, 0},
      {cmn::ch2uint, "4294967295", true, 4294967295u},
      {cmn::ch2uint, "4294967296", false, 429496729},
      {cmn::ch2uint, "4294967299", false, 429496729},
      {cmn::ch2uint, "12a", false, 12},
      {cmn::ch2uint, " 1", false, 0},
      {cmn::ch2uint, "+5", false, 0},
      {cmn::hex2uint, "", true, 0},
      {cmn::hex2uint, "ffffffff", true, 0xFFFFFFFFu},
      {cmn::hex2uint, "000000000001", true, 1},
      {cmn::hex2uint, "aBcD", true, 0xABCD},
      {cmn::hex2uint, "100000000", false, 0x10000000},
      {cmn::hex2uint, "12G4", false, 0x12},
      {cmn::str2uint, "0x1F", true, 31},
      {cmn::str2uint, "0X", true, 0},
      {cmn::str2uint, "0x", true, 0},
      {cmn::str2uint, "017", true, 17},
      {cmn::str2uint, "+5", false, 0},
      {cmn::str2uint, "0x1FG", false, 31},
  };
  for (const auto& c : cases) {
    // Starts from a number no case expects, so a parser that leaves value unset is noticed.
    unsigned value = 12345;
    // The temporary string lives until the end of this statement, long enough for the parser to
    // use its pointer.
    EXPECT_EQ(c.parse(value, this->S(c.text).c_str()), c.ok) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
}

TYPED_TEST(IntConvsTest, ParsesSigned) {
  // Expected wherever the signed decimal parser fails. The failing hex cases expect the digits
  // read so far instead, such as 0x12345678 from a nine-digit text.
  constexpr int kUnchanged = 12345;
  struct Case {
    bool (*parse)(int&, const TypeParam*);
    const char* text;
    bool ok;
    int value;
  };
  const Case cases[] = {
      {cmn::ch2int, "", true, 0},
      {cmn::ch2int, "-", true, 0},
      {cmn::ch2int, "+", true, 0},
      {cmn::ch2int, "-2147483648", true, INT_MIN},
      {cmn::ch2int, "+2147483647", true, INT_MAX},
      {cmn::ch2int, "2147483648", false, kUnchanged},
      {cmn::ch2int, "-2147483649", false, kUnchanged},
      {cmn::ch2int, "12a", false, kUnchanged},  // failure leaves the value alone
      {cmn::ch2int, "--1", false, kUnchanged},
      {cmn::hex2int, "FFFFFFFF", true, -1},
      {cmn::hex2int, "7fffffff", true, INT_MAX},
      {cmn::hex2int, "1x", false, 1},
      {cmn::str2int, "-15", true, -15},
      {cmn::str2int, "0", true, 0},
      {cmn::str2int, "0x80000000", true, INT_MIN},
      {cmn::str2int, "-0x10", false, kUnchanged},  // hex takes no sign
      {cmn::str2int, "0x123456789", false, 0x12345678},
  };
  for (const auto& c : cases) {
    int value = kUnchanged;
    EXPECT_EQ(c.parse(value, this->S(c.text).c_str()), c.ok) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
}

TYPED_TEST(IntConvsTest, ReadsHexBytes) {
  struct Case {
    const char* text;
    unsigned byte, four;
  };
  // In "7856341" the last digit stands alone and becomes the top byte 0x01. Characters after the
  // eighth are ignored, as "785634129A" shows.
  const Case cases[] = {
      {"", 0, 0},
      {"7f", 127, 127},
      {"A", 10, 10},
      {"AZ", 10, 10},
      {"Z101", 0, 0x100},  // each pair is read on its own
      {"FF", 255, 255},
      {"78563412", 0x78, 0x12345678},
      {"785634", 0x78, 0x345678},
      {"7856341", 0x78, 0x01345678},
      {"785634129A", 0x78, 0x12345678},
  };
  for (const auto& c : cases) {
    const auto text = this->S(c.text);
    EXPECT_EQ(cmn::hex2byte(text.c_str()), c.byte) << c.text;
    EXPECT_EQ(cmn::hex2byte4(text.c_str()), c.four) << c.text;
  }
  // The cast is needed to choose an overload, since a bare nullptr fits both pointer types.
  EXPECT_EQ(cmn::hex2byte(static_cast<const TypeParam*>(nullptr)), 0);
  EXPECT_EQ(cmn::hex2byte4(static_cast<const TypeParam*>(nullptr)), 0u);
}

TEST(IntConvsTest, Hex2Byte4InvertsBytes2Hex) {
  const unsigned char bytes[4] = {0x78, 0x56, 0x34, 0x12};
  char text[9];
  // The nine characters of text are just enough for four bytes: (9 - 1) / 2 = 4. The first byte,
  // 0x78, returns as the lowest one.
  EXPECT_EQ(cmn::hex2byte4(cmn::bytes2hex(bytes, 4, text, sizeof text)), 0x12345678u);
}

}  // namespace
