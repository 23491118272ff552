// The path normaliser on arbitrary text: it never makes a path longer (except that a rooted
// path collapsing to nothing becomes "/"), leaves no backslash, and its UTF-8 form gives the
// same result as the wide form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/file_path.h"
#include "base/utfconv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // ASCII bytes stand for themselves; the others map onto path characters and a non-ASCII
  // letter, so that separators and dots stay frequent.
  static const wchar_t kAlphabet[] = {L'/', L'.', L'\\', L':', L'a', L'D', L'\x416', L'\0'};
  std::wstring path;
  for (size_t i = 0; i < size; ++i)
    path.push_back(data[i] < 0x80 ? static_cast<wchar_t>(data[i]) : kAlphabet[data[i] % 8]);
  const std::wstring input = path;
  fs::EnsureNormalizedFilePath(path);

  if (path.size() > input.size() && path != L"/") std::abort();
  if (path.find(L'\\') != std::wstring::npos) std::abort();
  std::string narrow = text::UTF16_UTF8(input);
  if (fs::EnsureNormalizedFilePath(narrow) != text::UTF16_UTF8(path)) std::abort();
  return 0;
}
