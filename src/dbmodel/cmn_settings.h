// cmn_settings.h
//
// Stored settings records: a key with one payload, bytes or text, kept in the database or as
// one file under the service's settings folder. The same record travels in the settings
// messages and the database queries, and the service's file store reads, saves and appends it.
//
//   auto rec = CreateSettingsByType(SettingTypes::TextSettings);
//   rec->text = L"...";
//   ErrInfo err = rec->SaveToFile(folder + L"/" + key);   // whole payload, atomically replaced
//
// No locking: a record is filled by one thread, then handed on by shared pointer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/err_info.h"
#include "base/json_fields.h"
#include "base/json_value.h"

namespace VelmarDbServiceCommon {

// The field-table engine lives in base; the model keeps naming it as before.
namespace Fields = cmn::Fields;
using Fields::Bytes;
using Fields::EnumBinding;

enum class SettingTypes : uint32_t {
  Undefined = 0,
  BinarySettings = 1,
  TextSettings = 2,
  CmnSettings = 3,
  DecroSettings = 4,
};
enum class SettingStorageTypes : uint32_t { DbStorage = 0, DiskStorage = 1 };

const std::wstring& SettingTypesToStr(SettingTypes value);
const std::wstring& SettingStorageTypesToStr(SettingStorageTypes value);
SettingTypes StrToSettingTypes(std::wstring_view name);  // 0 for an unknown name
SettingStorageTypes StrToSettingStorageTypes(std::wstring_view name);

class RootSettings {
 public:
  virtual ~RootSettings() = default;
  virtual ErrInfo Serialize(JSON::Value& out) const;
  virtual ErrInfo Deserialize(const JSON::Value& in);
  virtual ErrInfo ReadFromFile(const std::wstring& path) = 0;
  // Replaces the file with the payload; "FailIfExists" when asked not to replace.
  virtual ErrInfo SaveToFile(const std::wstring& path) = 0;
  // Adds the whole payload at the end of the file, or nothing.
  virtual ErrInfo AppendToFile(const std::wstring& path) = 0;

  std::wstring key;  // in the file store, the path relative to the settings folder
  uint64_t time_stamp = 0;
  SettingTypes type = SettingTypes::Undefined;
  SettingStorageTypes storage_type = SettingStorageTypes::DbStorage;
  std::optional<std::wstring> text;  // payload of the text kinds
  std::optional<Bytes> binary;       // payload of the binary kinds
  bool fail_if_exists = false;

 protected:
  // fail_if_exists and an existing path; a path that cannot be examined counts as absent.
  bool _RefusedToReplace(const std::wstring& path) const;
};

class BinarySettings : public RootSettings {
 public:
  ErrInfo Serialize(JSON::Value& out) const override;
  ErrInfo Deserialize(const JSON::Value& in) override;
  ErrInfo ReadFromFile(const std::wstring& path) override;
  ErrInfo SaveToFile(const std::wstring& path) override;
  ErrInfo AppendToFile(const std::wstring& path) override;
};

class DecroSettings : public BinarySettings {};

class TextSettings : public RootSettings {
 public:
  ErrInfo Serialize(JSON::Value& out) const override;
  ErrInfo Deserialize(const JSON::Value& in) override;
  // Fails with "invalid UTF-8: file "<path>"" and keeps the payload when the bytes are not UTF-8.
  ErrInfo ReadFromFile(const std::wstring& path) override;
  ErrInfo SaveToFile(const std::wstring& path) override;
  ErrInfo AppendToFile(const std::wstring& path) override;
};

class CommonSettings : public TextSettings {};

// The text of a settings file: false unless the bytes are strictly UTF-8.
bool DecodeSettingsText(const std::string& bytes, std::wstring& text);

// A new record of the kind, or null for Undefined and values without a kind.
std::shared_ptr<RootSettings> CreateSettingsByType(SettingTypes type);

}  // namespace VelmarDbServiceCommon
