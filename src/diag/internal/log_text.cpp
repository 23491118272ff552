/*
 * Converts the text as it stands first and makes a cleaned copy only after a range_error, so
 * well-formed text is never copied or scanned here.
 */
#include "diag/internal/log_text.h"

#include <stdexcept>

#include "base/utfconv.h"

namespace cmn {

std::string LogTextToUtf8(const std::wstring& text) {
  try {
    return text::UTF16_UTF8(text);
  } catch (const std::range_error&) {
  }
  std::wstring clean(text);
  for (size_t i = 0; i < clean.size(); ++i) {
    auto c = static_cast<uint32_t>(clean[i]);
    // A high surrogate and the low one after it are stepped over together; 0xD800 followed by 'A'
    // is no pair, so 0xD800 alone is replaced.
    bool pair = c >= 0xD800 && c <= 0xDBFF && i + 1 < clean.size() &&
                static_cast<uint32_t>(clean[i + 1]) >= 0xDC00 &&
                static_cast<uint32_t>(clean[i + 1]) <= 0xDFFF;
    if (pair) {
      ++i;
    } else if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
      clean[i] = L'\xFFFD';
    }
  }
  try {
    return text::UTF16_UTF8(clean);
  } catch (const std::range_error&) {
    return {};
  }
}

}  // namespace cmn
