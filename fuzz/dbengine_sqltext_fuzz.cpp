// Query templates and bytea hex text: filling placeholders never crashes, throws nothing but
// stoi's own exceptions, copies a template without placeholders unchanged; hex text gives one
// byte per pair of characters.
//
// Input: a count of values (first byte, 0 to 3), then the template and the values separated by
// the byte 0x01; the whole input is also read as hex text.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "dbengine/sql_requests.h"
#include "dbengine/sql_values.h"

namespace {

// A folder of its own for the one query file, gone when the object goes (libFuzzer may end the
// process without running static destructors).
struct TempFolder {
  TempFolder() {
    char pattern[] = "/tmp/velmar_sqltext_fuzz_XXXXXX";
    if (mkdtemp(pattern) == nullptr) abort();
    path = pattern;
  }
  ~TempFolder() { std::filesystem::remove_all(path); }
  std::string path;
};

std::wstring Wide(const std::string& bytes) { return std::wstring(bytes.begin(), bytes.end()); }

void CheckHex(const std::string& text) {
  const auto bytes = DbEngine::HexToBytes(text);
  size_t pairs = (text.size() + 1) / 2;
  if (text.size() >= 2 && text.compare(0, 2, "\\x") == 0) --pairs;
  if (bytes.size() != pairs) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckHex(std::string(reinterpret_cast<const char*>(data), size));
  if (size == 0) return 0;
  const size_t count = data[0] % 4;
  std::vector<std::string> parts(1);
  for (size_t i = 1; i < size; ++i) {
    // The template goes through a UTF-8 file: keep it ASCII without NUL.
    const char c = static_cast<char>(data[i] & 0x7F);
    if (c == 1) parts.emplace_back();
    else parts.back() += c == 0 ? ' ' : c;
  }
  std::string tmpl = parts[0];
  DbEngine::SqlRequestsManager requests;
  {
    TempFolder folder;
    std::ofstream(folder.path + "/Q.sql", std::ios::binary) << tmpl;
    ErrInfo loaded = requests.LoadRequests(Wide(folder.path).c_str());
    if (!loaded.IsOk() || requests.Count() != 1) abort();
  }
  std::vector<std::wstring> values;
  for (size_t i = 0; i < count; ++i) values.push_back(i + 1 < parts.size() ? Wide(parts[i + 1]) : L"v");
  std::wstring out;
  try {
    ErrInfo err = requests._GetSqlRequest(out, L"Q", values);
    err.Silent();
    if (!tmpl.empty() && tmpl.back() != '\n') tmpl += '\n';
    const bool placeholders = values.size() > 0 && tmpl.find("{%") != std::string::npos;
    if (!placeholders && (!err.IsOk() || out != Wide(tmpl))) abort();
  } catch (const std::invalid_argument& e) {
    if (std::strcmp(e.what(), "stoi") != 0) abort();
  } catch (const std::out_of_range& e) {
    if (std::strcmp(e.what(), "stoi") != 0) abort();
  }
  return 0;
}
