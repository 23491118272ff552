/*
 * Pins the edges of the three formatters: plain directives first, then text lengths on either side
 * of each buffer limit. The fixed-buffer pair differ on overflow, so each has its own limit test,
 * while the growing form is checked around its first allocation.
 */
#include "base/string_format.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(StringFormatTest, Narrow) {
  EXPECT_EQ(string_format("%lu", 42ul), "42");
  EXPECT_EQ(string_format(""), "");
  EXPECT_EQ(string_format("%s=%ld", "key", -5L), "key=-5");
  // The lowest long is written as a subtraction because 9223372036854775808 does not fit in a long
  // literal.
  EXPECT_EQ(string_format("%s|%lu|%ld", "a", 18446744073709551615ul, -9223372036854775807L - 1),
            "a|18446744073709551615|-9223372036854775808");
  EXPECT_EQ(string_format(std::string("ab\0cd", 5)), "ab");  // the format ends at its NUL
  EXPECT_EQ(string_format("x%sy", "a\0b"), "xay");
}

TEST(StringFormatTest, NarrowOutputIsCutAt2046) {
  const std::string long_text(3000, 'n');
  // snprintf returns 3000 here, which is positive, so the truncated buffer is still returned.
  EXPECT_EQ(string_format("%s", long_text.c_str()), long_text.substr(0, 2046));
  const std::string fits(2046, 'f');
  EXPECT_EQ(string_format("%s", fits.c_str()), fits);
}

TEST(StringFormatTest, Wide) {
  EXPECT_EQ(wstring_format(L"%ls", L"x"), L"x");
  EXPECT_EQ(wstring_format(L""), L"");
  EXPECT_EQ(wstring_format(L"ID=%ls SUB_ID=%ls MSG=%ls", L"a", L"b", L"c"), L"ID=a SUB_ID=b MSG=c");
  EXPECT_EQ(wstring_format(L"%ls: %ls (%d)", L"f", L"g", -3), L"f: g (-3)");
  EXPECT_EQ(wstring_format(L"%ls %u", L"n", 4000000000u), L"n 4000000000");
  EXPECT_EQ(wstring_format(L"%ls %ls %u.%u.%u.%u", L"v", L"w", 1u, 2u, 3u, 4u), L"v w 1.2.3.4");
  // Non-ASCII wide arguments pass through without any locale.
  EXPECT_EQ(wstring_format(L"<%ls>", L"Привет €"), L"<Привет €>");
}

TEST(StringFormatTest, WideOutputThatDoesNotFitIsEmpty) {
  const std::wstring fits(2046, L'w');
  EXPECT_EQ(wstring_format(L"%ls", fits.c_str()), fits);
  // With the terminator this needs 2048 places against a limit of 2047, so swprintf returns a
  // negative value.
  const std::wstring too_long(2047, L'w');
  EXPECT_EQ(wstring_format(L"%ls", too_long.c_str()), L"");
  EXPECT_EQ(wstring_format(L"%ls", std::wstring(3000, L'w').c_str()), L"");
}

TEST(StringFormatTest, GrowingFormGivesTheWholeText) {
  const std::string long_text(5000, 'n');
  // The first pass reports 5001, the text is resized to 5002 and the second pass fits.
  EXPECT_EQ(string_format_grow("%s!", long_text.c_str()), long_text + "!");
  EXPECT_EQ(string_format_grow("%d-%s", 7, "x"), "7-x");
  EXPECT_EQ(string_format_grow(""), "");
  EXPECT_EQ(string_format_grow("%s", std::string(1023, 'a').c_str()).size(), 1023u);  // the first buffer's edge
  EXPECT_EQ(string_format_grow("%s", std::string(1024, 'a').c_str()).size(), 1024u);
}

}  // namespace
