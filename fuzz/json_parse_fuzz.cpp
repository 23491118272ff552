// Parses arbitrary UTF-8 bytes as JSON. Property: an accepted value written as text and parsed
// again gives the same value (doubles bit for bit), through wide text and through UTF-8.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <memory>
#include <string>

#include "base/debug_log.h"
#include "base/json_value.h"
#include "base/utfconv.h"

namespace {

// Dropped error records log themselves; keep the fuzzer's output free of them.
std::shared_ptr<IDebugLog> NoLog() { return nullptr; }


bool Same(const JSON::Value& a, const JSON::Value& b) {
  if (a.Type() != b.Type()) return false;
  switch (a.Type()) {
    case JSON::Literal:
    case JSON::Integer:
    case JSON::String:
      return a.GetString() == b.GetString();
    case JSON::Double: {
      double x = a, y = b;
      return std::memcmp(&x, &y, sizeof(x)) == 0;
    }
    case JSON::Array:
      if (a.ArraySize() != b.ArraySize()) return false;
      for (size_t i = 0; i < a.ArraySize(); ++i)
        if (!Same(a[i], b[i])) return false;
      return true;
    case JSON::Object: {
      if (a.ObjectSize() != b.ObjectSize()) return false;
      bool same = true;
      a.EnumSubObjects([&](const std::wstring& key, const JSON::Value& value) {
        const JSON::Value* other = b.Find(key);
        same = same && other && Same(value, *other);
      });
      return same;
    }
    default:
      return true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  cmn::SetProcessDebugLogProvider(&NoLog);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  JSON::Value value;
  try {
    if (!JSON::Value::Parse(bytes, value)) return 0;
  } catch (const std::range_error&) {
    return 0;  // not UTF-8
  }
  std::wstring text = value.GetString();
  JSON::Value again;
  if (!JSON::Value::Parse(text, again) || !Same(value, again)) std::abort();

  std::string utf8;
  try {
    utf8 = text::UTF16_UTF8(text);
  } catch (const std::range_error&) {
    return 0;  // a lone surrogate from an escape has no UTF-8 form
  }
  JSON::Value fromUtf8;
  if (!JSON::Value::Parse(utf8, fromUtf8) || !Same(value, fromUtf8)) std::abort();
  return 0;
}
