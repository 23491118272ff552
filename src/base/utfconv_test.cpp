#include "base/utfconv.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

std::string Bytes(std::initializer_list<unsigned char> b) { return std::string(b.begin(), b.end()); }

TEST(UtfConvTest, WideToUtf8) {
  struct Case {
    std::wstring wide;
    std::string utf8;
  };
  const Case cases[] = {
      {L"", ""},
      {L"abc", "abc"},
      {std::wstring(1000, L'a'), std::string(1000, 'a')},
      {std::wstring(L"a\0b", 3), std::string("a\0b", 3)},  // the string form keeps U+0000
      {{0x416, 0x20AC}, Bytes({0xD0, 0x96, 0xE2, 0x82, 0xAC})},
      {{0x7F, 0x80, 0x7FF, 0x800, 0xFFFF}, Bytes({0x7F, 0xC2, 0x80, 0xDF, 0xBF, 0xE0, 0xA0, 0x80, 0xEF, 0xBF, 0xBF})},
      {{0x10000, 0x10FFFF}, Bytes({0xF0, 0x90, 0x80, 0x80, 0xF4, 0x8F, 0xBF, 0xBF})},
      {{0xFEFF, 0x41}, Bytes({0xEF, 0xBB, 0xBF, 0x41})},
      // A surrogate pair from the JSON builder is one character, never two encoded halves.
      {{0xD83D, 0xDE00}, Bytes({0xF0, 0x9F, 0x98, 0x80})},
      {{0x41, 0xDBFF, 0xDFFF, 0x42}, Bytes({0x41, 0xF4, 0x8F, 0xBF, 0xBF, 0x42})},
      {{0xD7FF, 0xE000}, Bytes({0xED, 0x9F, 0xBF, 0xEE, 0x80, 0x80})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::UTF16_UTF8(c.wide), c.utf8) << testing::PrintToString(c.utf8);
    EXPECT_EQ(text::UTF16_UTF8(c.wide.c_str()), c.utf8.substr(0, c.utf8.find('\0')));
  }
}

TEST(UtfConvTest, WideToUtf8RefusesInvalidCharacters) {
  const std::wstring cases[] = {
      {0x110000},
      {0x41, static_cast<wchar_t>(-1)},
      {0xD83D},                // lone high surrogate at the end
      {0xD83D, 0x41},          // high surrogate without its low half
      {0xDE00, 0x41},          // lone low surrogate
      {0xDE00, 0xD83D},        // pair in the wrong order
      {0xD83D, 0xD83D, 0xDE00},
  };
  for (const auto& wide : cases) {
    try {
      text::UTF16_UTF8(wide);
      ADD_FAILURE() << "no exception for " << testing::PrintToString(wide);
    } catch (const std::range_error& e) {
      EXPECT_STREQ(e.what(), "wstring_convert::to_bytes");
    }
    EXPECT_THROW(text::UTF16_UTF8(wide.c_str()), std::range_error);
  }
}

TEST(UtfConvTest, Utf8ToWide) {
  struct Case {
    std::string utf8;
    std::wstring wide;
  };
  const Case cases[] = {
      {"", L""},
      {"plain ascii text longer than eight", L"plain ascii text longer than eight"},
      {std::string(1000, 'a'), std::wstring(1000, L'a')},
      {std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
      {Bytes({0xD0, 0x96, 0xE2, 0x82, 0xAC}), {0x416, 0x20AC}},
      {Bytes({0xEF, 0xBB, 0xBF, 0x41}), {0xFEFF, 0x41}},  // a byte-order mark is kept
      {Bytes({0xF0, 0x9F, 0x98, 0x80}), {0x1F600}},
      {Bytes({0xF4, 0x8F, 0xBF, 0xBF}), {0x10FFFF}},
      {Bytes({0xE0, 0xA0, 0x80, 0xED, 0x9F, 0xBF, 0xEE, 0x80, 0x80}), {0x800, 0xD7FF, 0xE000}},
      // The input ends inside a character: what came before it is returned.
      {Bytes({0x41, 0xC3}), L"A"},
      {Bytes({0x41, 0xE2, 0x82}), L"A"},
      {Bytes({0x41, 0xF0, 0x9F, 0x98}), L"A"},
      {Bytes({0xF4}), L""},
      {"12345678" + Bytes({0xD0, 0x96}) + "abcdefgh" + Bytes({0xD0}), L"12345678\x416" L"abcdefgh"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::UTF8_UTF16(c.utf8), c.wide) << testing::PrintToString(c.utf8);
    EXPECT_EQ(text::UTF8_UTF16(c.utf8.c_str()), c.wide.substr(0, c.wide.find(L'\0')));
    // The checked length is the part that decodes: a cut-off last character is left out.
    size_t checked = text::CheckUTF8(c.utf8.data(), c.utf8.size());
    EXPECT_EQ(text::UTF8_UTF16(c.utf8.substr(0, checked)), c.wide) << testing::PrintToString(c.utf8);
    EXPECT_TRUE(checked == c.utf8.size() || c.utf8.size() - checked < 4);
  }
}

TEST(UtfConvTest, Utf8ToWideRefusesMalformedInput) {
  const std::string cases[] = {
      Bytes({0x41, 0xC3, 0x41}),        // lead byte followed by a non-continuation byte
      Bytes({0x80}),                    // continuation byte where a character begins
      Bytes({0x41, 0xBF, 0x41}),
      Bytes({0xC0, 0x80}),              // overlong U+0000
      Bytes({0xC1, 0xBF}),
      Bytes({0xE0, 0x9F, 0xBF}),        // overlong three-byte form
      Bytes({0xE0, 0x80}),              // overlong, seen before the input ends
      Bytes({0xF0, 0x8F, 0xBF, 0xBF}),  // overlong four-byte form
      Bytes({0xF4, 0x90, 0x80, 0x80}),  // above U+10FFFF
      Bytes({0xF5, 0x80, 0x80, 0x80}),
      Bytes({0xFF}),
      Bytes({0xED, 0xA0, 0x80}),        // encoded surrogates are not characters
      Bytes({0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80}),
      Bytes({0xE2, 0x82, 0x41}),
      Bytes({0xF0, 0x9F, 0x98, 0x41}),
      "0123456789" + Bytes({0xFE}) + "0123456789",
  };
  for (const auto& utf8 : cases) {
    try {
      text::UTF8_UTF16(utf8);
      ADD_FAILURE() << "no exception for " << testing::PrintToString(utf8);
    } catch (const std::range_error& e) {
      EXPECT_STREQ(e.what(), "wstring_convert::from_bytes");
    }
    EXPECT_THROW(text::CheckUTF8(utf8.data(), utf8.size()), std::range_error) << testing::PrintToString(utf8);
  }
}

TEST(UtfConvTest, RoundTripsEveryScalarValue) {
  std::wstring all;
  for (wchar_t c = 1; c <= 0x10FFFF; ++c) {
    if (c < 0xD800 || c > 0xDFFF) all.push_back(c);
  }
  EXPECT_EQ(text::UTF8_UTF16(text::UTF16_UTF8(all)), all);
}

TEST(UtfConvTest, WideTo1251) {
  struct Case {
    std::wstring wide;
    std::string bytes;
  };
  const Case cases[] = {
      {L"", ""},
      {{0x41, 0x7A, 0xA7, 0x401, 0x451, 0x09}, Bytes({0x41, 0x7A, 0xA7, 0x3F, 0x3F, 0x3F})},
      {{0x410, 0x44F}, Bytes({0xC0, 0xFF})},
      {{0x20, 0x7F, 0x1F, 0x80, 0xA6, 0xA8, 0x40F, 0x450}, Bytes({0x20, 0x7F, '?', '?', '?', '?', '?', '?'})},
      {{0x1F600, static_cast<wchar_t>(-1)}, "??"},
      {std::wstring(L"ab\0cd", 5), "ab"},  // stops at the first U+0000
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::UTF16_W1251(c.wide), c.bytes) << testing::PrintToString(c.bytes);
    EXPECT_EQ(text::UTF16_W1251(c.wide.c_str()), c.bytes);
  }
  EXPECT_EQ(text::UTF16_W1251(static_cast<const wchar_t*>(nullptr)), "");
}

}  // namespace
