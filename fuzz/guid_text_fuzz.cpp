// GUID text reader: never reads past the terminator, and whatever it accepts formats to a
// text that reads back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/uuid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::wstring text;
  for (size_t i = 0; i < size; ++i) text.push_back(static_cast<wchar_t>(data[i]));
  Random::UUIDdata id;
  const wchar_t* end = nullptr;
  const bool ok = id.ReadGUID(text.c_str(), &end);
  if (end < text.c_str() || end > text.c_str() + text.size()) abort();
  if (!ok) return 0;
  wchar_t formatted[36];
  id.FormatGUID(formatted);
  Random::UUIDdata back;
  if (!back.ReadGUID(formatted, nullptr) || back != id) abort();
  return 0;
}
