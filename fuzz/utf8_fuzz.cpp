// UTF-8 -> wide must not crash or leak on any bytes; input it accepts whole must come back
// byte for byte from the wide text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "base/utfconv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string utf8(reinterpret_cast<const char*>(data), size);
  std::wstring wide;
  try {
    wide = text::UTF8_UTF16(utf8);
  } catch (const std::range_error&) {
    return 0;  // malformed input is refused, which is fine
  }
  for (wchar_t c : wide) {
    const auto u = static_cast<uint32_t>(c);
    if (u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF)) std::abort();  // never a non-character
  }
  const std::string back = text::UTF16_UTF8(wide);
  // Input cut inside its last character decodes to a prefix; everything else is exact.
  if (back.size() > utf8.size() || utf8.compare(0, back.size(), back) != 0) std::abort();
  if (utf8.size() - back.size() > 3) std::abort();
  if (text::UTF8_UTF16(back) != wide) std::abort();
  return 0;
}
