/*
 * Turns settings records into JSON and back, and moves their payloads to and from files. JSON goes
 * through field tables: the base table runs first, then the one-entry table of the payload kind.
 * File calls go through three small wrappers that turn an exception from the file layer into an
 * error result. Text is held as wide characters and stored as UTF-8, so the text kinds convert
 * before a write and check after a read. A failed file read leaves the payload in the record as it
 * was.
 */
#include "dbmodel/cmn_settings.h"

#include <stdexcept>

#include "base/enum_convert.h"
#include "base/fsapi.h"
#include "base/path_status.h"
#include "base/utfconv.h"
#include "base/whole_file.h"

namespace VelmarDbServiceCommon {

// A value outside the table is written as an empty name, and an unknown name reads as Undefined.
const cmn::EnumConvert<SettingTypes> SETTINGS_TYPE_CONV({
    {SettingTypes::Undefined, L"Undefined"},
    {SettingTypes::BinarySettings, L"BinarySettings"},
    {SettingTypes::TextSettings, L"TextSettings"},
    {SettingTypes::CmnSettings, L"CmnSettings"},
    {SettingTypes::DecroSettings, L"DecroSettings"},
});
const cmn::EnumConvert<SettingStorageTypes> SETTINGS_STORAGE_TYPE_CONV({
    {SettingStorageTypes::DbStorage, L"DbStorage"},
    {SettingStorageTypes::DiskStorage, L"DiskStorage"},
});

const std::wstring& SettingTypesToStr(SettingTypes value) { return SETTINGS_TYPE_CONV.ToStr(value); }
const std::wstring& SettingStorageTypesToStr(SettingStorageTypes value) {
  return SETTINGS_STORAGE_TYPE_CONV.ToStr(value);
}
SettingTypes StrToSettingTypes(std::wstring_view name) {
  return SETTINGS_TYPE_CONV.FromStr(name, SettingTypes::Undefined);
}
SettingStorageTypes StrToSettingStorageTypes(std::wstring_view name) {
  // An unknown storage name can't be told from a real "DbStorage" after this call.
  return SETTINGS_STORAGE_TYPE_CONV.FromStr(name, SettingStorageTypes::DbStorage);
}

namespace {

using namespace Fields;

// The first member is the value used when the JSON has no such key; the two functions convert in
// each direction.
constexpr EnumBinding<SettingTypes> SettingTypesString{SettingTypes::Undefined, &SettingTypesToStr,
                                                       &StrToSettingTypes};
constexpr EnumBinding<SettingStorageTypes> SettingStorageTypesString{
    SettingStorageTypes::DbStorage, &SettingStorageTypesToStr, &StrToSettingStorageTypes};

// Reading JSON that lacks one of these keys resets the member to its default, so a reused record
// keeps no old key or time stamp. A missing payload, in contrast, leaves the old one.
constexpr Field<RootSettings> kRootFields[] = {
    Enum<&RootSettings::type, &SettingTypesString>(L"type"),
    Enum<&RootSettings::storage_type, &SettingStorageTypesString>(L"storage_type"),
    Member<&RootSettings::key>(L"key"),
    Member<&RootSettings::time_stamp>(L"time_stamp"),
    Member<&RootSettings::fail_if_exists>(L"fail_if_exists"),
};
// The payload tables are kept apart from the base table so that a binary record doesn't write its
// text member, nor a text record its binary one.
constexpr Field<RootSettings> kBinaryFields[] = {Member<&RootSettings::binary>(L"binary_data")};
constexpr Field<RootSettings> kTextFields[] = {Member<&RootSettings::text>(L"text_data")};

// The base members first; the payload only when they succeeded.
template <size_t N>
ErrInfo WriteWithPayload(const RootSettings& r, JSON::Value& out, const Field<RootSettings> (&payload)[N]) {
  // The qualified name bypasses virtual dispatch. A plain r.Serialize(out) would reach the derived
  // override, which calls this template again without end.
  ErrInfo err = r.RootSettings::Serialize(out);
  if (!err.IsOk()) return err;
  return Write(r, out, payload);
}

template <size_t N>
ErrInfo ReadWithPayload(RootSettings& r, const JSON::Value& in, const Field<RootSettings> (&payload)[N]) {
  // Qualified for the same reason as in WriteWithPayload. When the payload fails after this step,
  // the record already holds the new base members.
  ErrInfo err = r.RootSettings::Deserialize(in);
  if (!err.IsOk()) return err;
  return Read(r, in, payload);
}

// The caller passes its own __func__, so the error names the method that failed; the line number
// is the one in this helper.
ErrInfo Failure(const char* method, const std::wstring& text) {
  ErrInfo err(method, __FILE__, __LINE__);
  return err.SetErrorDirect(text);
}

std::wstring Quoted(const std::wstring& path) { return L"\"" + path + L"\""; }

// The UTF-8 form of the payload, or false for text that has none (a lone surrogate).
bool ToUtf8(const std::wstring& text, std::string& bytes) {
  try {
    bytes = text::UTF16_UTF8(text);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The file layer raises on a path without a UTF-8 form; that stays inside the record.
template <class Fn>
ErrInfo FileCall(const char* method, const std::wstring& path, Fn&& call) {
  try {
    // An error result returned by the call passes through unchanged; the handler below deals with
    // exceptions alone.
    return call();
  } catch (const std::exception&) {
    return Failure(method, L"invalid path: file " + Quoted(path));
  }
}

// Settings files hold clients' data: new ones are private to the service's user.
ErrInfo Save(const std::wstring& path, const void* data, size_t size) {
  // __func__ is taken here and not inside the lambda, where it would read "operator()".
  return FileCall(__func__, path, [&] { return fs::WriteWholeFile(path.c_str(), data, size, 0600); });
}

ErrInfo Append(const std::wstring& path, const void* data, size_t size) {
  return FileCall(__func__, path,
                  [&] { return fs::AppendWholeToFile(path.c_str(), data, size, true, fs::AttribOwnerOnly); });
}

ErrInfo ReadBytes(const std::wstring& path, std::string& bytes) {
  return FileCall(__func__, path, [&] { return fs::ReadWholeFile(path.c_str(), bytes); });
}

}  // namespace

ErrInfo RootSettings::Serialize(JSON::Value& out) const { return Write(*this, out, kRootFields); }
ErrInfo RootSettings::Deserialize(const JSON::Value& in) { return Read(*this, in, kRootFields); }

bool RootSettings::_RefusedToReplace(const std::wstring& path) const {
  if (!fail_if_exists) return false;
  try {
    // Reached only with the flag set, so an ordinary save doesn't examine the path first.
    return fs::IsFileSystemPathExists(std::wstring_view(path));
  } catch (const std::exception&) {
    // Answering "absent" lets the save go on, and a path that can't be converted is then reported
    // by FileCall as invalid.
    return false;
  }
}

ErrInfo BinarySettings::Serialize(JSON::Value& out) const { return WriteWithPayload(*this, out, kBinaryFields); }
ErrInfo BinarySettings::Deserialize(const JSON::Value& in) { return ReadWithPayload(*this, in, kBinaryFields); }

ErrInfo BinarySettings::ReadFromFile(const std::wstring& path) {
  std::string bytes;
  ErrInfo err = ReadBytes(path, bytes);
  // An empty file gives a payload that is present with zero bytes, which differs from no payload
  // at all.
  if (err.IsOk()) binary.emplace(bytes.begin(), bytes.end());
  return err;
}

ErrInfo BinarySettings::SaveToFile(const std::wstring& path) {
  // Checked before the payload, so a record without data still answers "FailIfExists" when the
  // file is there.
  if (_RefusedToReplace(path)) return Failure(__func__, L"FailIfExists");
  // Only an absent payload is refused; an empty one goes on and leaves an empty file.
  if (!binary) return Failure(__func__, L"No data to save");
  return Save(path, binary->data(), binary->size());
}

// fail_if_exists plays no part here: it guards against replacing a file, and an append keeps what
// is there.
ErrInfo BinarySettings::AppendToFile(const std::wstring& path) {
  if (!binary) return Failure(__func__, L"No data to append");
  return Append(path, binary->data(), binary->size());
}

ErrInfo TextSettings::Serialize(JSON::Value& out) const { return WriteWithPayload(*this, out, kTextFields); }
ErrInfo TextSettings::Deserialize(const JSON::Value& in) { return ReadWithPayload(*this, in, kTextFields); }

ErrInfo TextSettings::ReadFromFile(const std::wstring& path) {
  std::string bytes;
  ErrInfo err = ReadBytes(path, bytes);
  if (!err.IsOk()) return err;
  // DecodeSettingsText changes its output even when it returns false, so it works on a local and
  // the member is assigned after success.
  std::wstring decoded;
  if (!DecodeSettingsText(bytes, decoded)) return Failure(__func__, L"invalid UTF-8: file " + Quoted(path));
  text = std::move(decoded);
  return err;
}

ErrInfo TextSettings::SaveToFile(const std::wstring& path) {
  if (_RefusedToReplace(path)) return Failure(__func__, L"FailIfExists");
  if (!text) return Failure(__func__, L"No data to save");
  std::string bytes;
  // The whole text is converted before the file is touched, so text without a UTF-8 form leaves an
  // existing file unchanged.
  if (!ToUtf8(*text, bytes)) return Failure(__func__, L"invalid text for UTF-8: file " + Quoted(path));
  return Save(path, bytes.data(), bytes.size());
}

ErrInfo TextSettings::AppendToFile(const std::wstring& path) {
  if (!text) return Failure(__func__, L"No data to append");
  std::string bytes;
  if (!ToUtf8(*text, bytes)) return Failure(__func__, L"invalid text for UTF-8: file " + Quoted(path));
  return Append(path, bytes.data(), bytes.size());
}

// Strict: the decoder lets a sequence cut off at the end pass, so the bytes must come back.
bool DecodeSettingsText(const std::string& bytes, std::wstring& text) {
  try {
    text = text::UTF8_UTF16(bytes);
    // If the decoder drops the last byte of "ok\xD0", the text encodes back to 2 bytes against 3
    // read, and the comparison fails.
    return text::UTF16_UTF8(text) == bytes;
  } catch (const std::exception&) {
    return false;
  }
}

std::shared_ptr<RootSettings> CreateSettingsByType(SettingTypes type) {
  std::shared_ptr<RootSettings> record;
  switch (type) {
    case SettingTypes::BinarySettings: record = std::make_shared<BinarySettings>(); break;
    case SettingTypes::TextSettings: record = std::make_shared<TextSettings>(); break;
    case SettingTypes::CmnSettings: record = std::make_shared<CommonSettings>(); break;
    case SettingTypes::DecroSettings: record = std::make_shared<DecroSettings>(); break;
    // Returns the null pointer here, before the assignment below would dereference it.
    default: return record;
  }
  // The constructors leave type at Undefined. Without this line a CommonSettings record would be
  // serialized under the wrong kind, since its class adds nothing else that tells it from
  // TextSettings.
  record->type = type;
  return record;
}

}  // namespace VelmarDbServiceCommon
