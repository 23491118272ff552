// Parses arbitrary UTF-8 bytes as JSON. Property: an accepted value written as text and parsed
// again gives the same value (doubles bit for bit), through wide text and through UTF-8; and the
// stream parser held to a tree bound refuses a text exactly when its tree counts past the bound,
// builds the same value otherwise, and gives every counted byte back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/debug_log.h"
#include "base/json_stream_parser.h"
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

// The text up to its first zero byte through a fresh stream parser held to `bound` (0: none):
// the value written back ("" when refused) and the bytes its tree counted.
std::pair<std::wstring, uint64_t> Bounded(const std::string& text, uint64_t bound) {
  auto account = std::make_shared<JSON::TreeAccount>(0);
  JSON::StreamParser parser(nullptr);
  parser.SetTreeBounds(bound, account);
  const std::string bytes = text + std::string(1, '\0');
  parser.SetUtf8Stream(bytes.data(), bytes.size());
  ErrInfo err("fuzz", __FILE__, __LINE__);
  std::pair<std::wstring, uint64_t> out;
  if (const JSON::Value* value = parser.GetValue(err)) {
    out = {value->GetString(), parser.TreeBytes()};
  } else if (!parser.LastTextRefused()) {
    std::abort();  // the text parsed without a bound
  }
  err.Silent();
  parser.ReleaseValue();
  if (parser.TreeBytes() != 0 || account->Held() != 0) std::abort();
  return out;
}

void CheckTreeBound(const std::string& bytes) {
  const std::string text = bytes.substr(0, bytes.find('\0'));
  const auto [written, counted] = Bounded(text, 0);
  if (counted == 0) return;  // a scalar: nothing to bound
  if (Bounded(text, counted) != std::make_pair(written, counted)) std::abort();
  if (!Bounded(text, counted - 1).first.empty()) std::abort();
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
  CheckTreeBound(bytes);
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
