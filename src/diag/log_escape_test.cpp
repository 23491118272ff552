#include "diag/log_escape.h"

#include <gtest/gtest.h>

namespace cmn {
namespace {

TEST(LogEscapedTest, ControlCharactersBecomeEscapesAndNothingElseChanges) {
  struct Case { std::wstring in, out; };
  const Case cases[] = {
      {L"plain key/a\\b \u00e9\u0436 \U0001F600", L"plain key/a\\b \u00e9\u0436 \U0001F600"},
      {L"k\r\n2026-01-01 00:00:00 forged", L"k\\r\\n2026-01-01 00:00:00 forged"},  // no line of its own
      {std::wstring(L"a\0b", 3), L"a\\x00b"},                                    // NUL does not cut the record
      {L"\t\x1b[31m\x7f", L"\\t\\x1B[31m\\x7F"},
      {L"\x85\x9f\xa0", L"\\x85\\x9F\xa0"},                                      // C1 controls; NBSP stays
      {L"\u2028\u2029", L"\\u2028\\u2029"},                                      // Unicode line breaks
      {L"", L""},
  };
  for (const auto& c : cases) EXPECT_EQ(LogEscaped(c.in), c.out);
}

}  // namespace
}  // namespace cmn
