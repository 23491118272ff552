// Value files and edit files as the key store reads them: bytes -> stored value. Properties: an
// accepted value written back and read again is equal (type, key and fields), and a value the
// edit pass would take gets a file name that stays inside its folder and carries no control
// character.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/debug_log.h"
#include "storage/storage_files.h"
#include "storage/stored_value.h"
#include "storage/testing/test_values.h"

namespace {

std::shared_ptr<IDebugLog> NoLog() { return nullptr; }

void Check(bool ok) {
  if (!ok) std::abort();
}

void RoundTrip(const Storage::ValueBase& value, const std::wstring& key) {
  const std::string text = value.Serialize(&key);
  std::wstring again;
  std::unique_ptr<Storage::ValueBase> back(Storage::ValueBase::CreateNewValueFromString(text, &again));
  Check(back != nullptr && again == key && back->GetTypeId() == value.GetTypeId());
  const auto& a = dynamic_cast<const storage_test::TestConfig&>(value);
  const auto& b = dynamic_cast<const storage_test::TestConfig&>(*back);
  Check(a == b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (cmn::SetProcessDebugLogProvider(&NoLog), true);
  (void)quiet;
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  std::wstring key;
  std::unique_ptr<Storage::ValueBase> value(Storage::ValueBase::CreateNewValueFromString(bytes, &key));
  if (value) RoundTrip(*value, key);

  // The edit pass: JSON first, then the value, then the name check that keeps it off disk.
  JSON::Value json;
  if (!Storage::ValueBase::_StringToJsonValue(bytes, json)) return 0;
  std::wstring editKey;
  std::unique_ptr<Storage::ValueBase> edited(Storage::ValueBase::CreateNewValueFromJson(json, &editKey));
  if (!edited || !Storage::IsWritableName(edited->GetTypeId(), editKey)) return 0;
  const std::wstring name = Storage::MakeFileName(edited->GetTypeId(), editKey);
  Check(name.find(L'/') == std::wstring::npos && name.find(L'\\') == std::wstring::npos);
  for (wchar_t c : name) Check(static_cast<uint32_t>(c) >= 0x20 && c != 0x7F);
  RoundTrip(*edited, editKey);
  return 0;
}
