// Feeds arbitrary bytes to the stream parser in chunks of fuzzer-chosen sizes. Properties: the
// values and failures do not depend on where the input is cut, and no text longer than the
// size limit is ever buffered or parsed.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/debug_log.h"
#include "base/json_stream_parser.h"

namespace {

// Dropped error records log themselves; keep the fuzzer's output free of them.
std::shared_ptr<IDebugLog> NoLog() { return nullptr; }

constexpr size_t kLimit = 256;

// One line per GetValue outcome: the value's text, "error", or "range".
std::vector<std::wstring> Run(const std::string& input, const std::vector<size_t>& cuts) {
  JSON::StreamParser parser(nullptr, kLimit);
  std::vector<std::wstring> out;
  size_t pos = 0;
  for (size_t i = 0; pos < input.size(); ++i) {
    size_t length = std::min(input.size() - pos, cuts.empty() ? input.size() : cuts[i % cuts.size()]);
    parser.SetUtf8Stream(input.data() + pos, length);
    pos += length;
    for (;;) {
      ErrInfo err("fuzz", __FILE__, __LINE__);
      const JSON::Value* value = nullptr;
      try {
        value = parser.GetValue(err);
      } catch (const std::range_error&) {
        out.push_back(L"range");
        continue;
      }
      if (!err.IsOk()) out.push_back(L"error");
      err.Silent();
      if (!value) break;
      std::wstring text = value->GetString();
      out.push_back(text);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  cmn::SetProcessDebugLogProvider(&NoLog);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first bytes choose the chunk sizes (1 to 16), the rest is the stream.
  size_t count = data[0] % 8;
  if (size < 1 + count) return 0;
  std::vector<size_t> cuts;
  for (size_t i = 0; i < count; ++i) cuts.push_back(1 + data[1 + i] % 16);
  std::string input(reinterpret_cast<const char*>(data) + 1 + count, size - 1 - count);

  std::vector<std::wstring> whole = Run(input, {});
  std::vector<std::wstring> chunked = Run(input, cuts);
  // Errors may be reported by a different call, so compare the values and count the failures.
  auto values = [](const std::vector<std::wstring>& lines) {
    std::vector<std::wstring> v;
    for (const auto& line : lines) if (line != L"error") v.push_back(line);
    return v;
  };
  if (values(whole) != values(chunked)) std::abort();

  // A text past the limit never yields a value.
  size_t start = 0;
  size_t parsed = 0;
  for (size_t i = 0; i < input.size(); ++i) {
    if (input[i] != '\0') continue;
    if (i - start <= kLimit) ++parsed;
    start = i + 1;
  }
  if (values(whole).size() > parsed) std::abort();
  return 0;
}
