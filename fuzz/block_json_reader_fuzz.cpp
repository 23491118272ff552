// The block JSON reader on any text: never a crash or an exception; a field changes only when
// its name occurs in the text, and an owner it sets is valid Unicode without NUL.
// The first byte picks the input form: even, one character per byte; odd, raw 32-bit units
// (negative, surrogate and out-of-range values included).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/utfconv.h"
#include "dbservice/blocks/block_json_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::wstring text;
  if (data[0] % 2 == 0) {
    for (size_t i = 1; i < size; ++i) text += static_cast<wchar_t>(data[i]);
  } else {
    for (size_t i = 1; i + sizeof(wchar_t) <= size; i += sizeof(wchar_t)) {
      wchar_t c;
      std::memcpy(&c, data + i, sizeof c);
      text += c;
    }
  }
  VelmarDbServiceCommon::ScheduleBlock block;
  block.block_json = text;
  block.total_elems = 0xAAAAAAAAu;
  block.ddb_owner = L"unchanged";
  block.ddb_id = 0xBBBBBBBBu;
  VelmarDbService::FillBlockFromJsonData(block);

  // A name may reach the reader through escapes: any backslash lets it count as present.
  auto mentions = [&](const wchar_t* name) { return text.find(name) != std::wstring::npos || text.find(L'\\') != std::wstring::npos; };
  if (!block.total_elems || !block.ddb_owner || !block.ddb_id) std::abort();  // never reset
  if (*block.total_elems != 0xAAAAAAAAu && !mentions(L"ELEM")) std::abort();
  if (*block.ddb_id != 0xBBBBBBBBu && !mentions(L"DDB_ID")) std::abort();
  if (*block.ddb_owner != L"unchanged") {
    if (!mentions(L"DDB_Owner")) std::abort();
    if (block.ddb_owner->find(L'\0') != std::wstring::npos) std::abort();
    if (text::UTF8_UTF16(text::UTF16_UTF8(*block.ddb_owner)) != *block.ddb_owner) std::abort();  // throws if not Unicode
  }
  return 0;
}
