/*
 * Returns an unchanged copy when no character needs an escape, and otherwise rebuilds the text one
 * character at a time.
 */
#include "diag/log_escape.h"

#include <algorithm>
#include <cwchar>

namespace cmn {
namespace {

bool NeedsEscape(wchar_t c) {
  // Unsigned, so that a negative wchar_t does not count as below 0x20.
  const auto u = static_cast<uint32_t>(c);
  return u < 0x20 || (u >= 0x7F && u <= 0x9F) || u == 0x2028 || u == 0x2029;
}

}  // namespace

std::wstring LogEscaped(std::wstring_view text) {
  if (std::none_of(text.begin(), text.end(), NeedsEscape)) return std::wstring(text);
  std::wstring out;
  out.reserve(text.size() + 16);
  for (wchar_t c : text) {
    if (!NeedsEscape(c)) {
      out += c;
    } else if (c == L'\r') {
      out += L"\\r";
    } else if (c == L'\n') {
      out += L"\\n";
    } else if (c == L'\t') {
      out += L"\\t";
    } else {
      wchar_t code[8];
      const auto u = static_cast<unsigned>(c);
      std::swprintf(code, 8, u < 0x100 ? L"\\x%02X" : L"\\u%04X", u);
      out += code;
    }
  }
  return out;
}

}  // namespace cmn
