/*
 * Converts values to and from their stored JSON form and creates objects by type id. A stored text
 * is parsed, its "type" selects a builder from the registry, and the new object checks the type
 * again before its class reads "value". The registry is one map without a lock, so registration
 * has to be over before other threads look values up. Exceptions thrown while parsing, reading or
 * serializing a value turn into false, null or an empty text.
 */
#include "storage/stored_value.h"

#include <map>
#include <stdexcept>

#include "base/json_builder.h"
#include "base/json_parser.h"
#include "base/utfconv.h"
#include "base/uuid.h"
#include "storage/key_storage.h"

namespace Storage {
namespace {

using Builder = ValueBase* (*)();
// Created by the first registration and never destroyed: static initialisers may register in
// any order, and registration objects unregister during exit.
std::map<std::wstring, Builder>* pt_value_builders = nullptr;
const std::wstring empty_string;

// The result refers either into json or to empty_string, so json must stay alive and unchanged
// while it is used.
const std::wstring& _StringMember(const JSON::Value& json, const wchar_t* name) {
  if (json.Type() != JSON::Object) return empty_string;
  const JSON::Value* member = json.Find(name);
  if (member == nullptr || member->Type() != JSON::String) return empty_string;
  return static_cast<const std::wstring&>(*member);
}

}  // namespace

void ValueBase::GetJsonValue(JSON::Value& out, const std::wstring* key) const {
  // Without this, a "key" left from earlier use of out would remain when key is null.
  out.Clear();
  out[L"type"] = GetTypeId();
  if (key != nullptr) out[L"key"] = *key;
  JSON::Value& value = out[L"value"];
  // Set before the user part runs, so a structure that writes no members is still stored with an
  // object as its "value".
  value.SetTypeObject();
  _GetUserJsonValue(value);
}

bool ValueBase::SetJsonValue(const JSON::Value& json) {
  if (json.Type() != JSON::Object) return false;
  // Compared before the user part is touched, so the form of another class never reaches
  // _SetUserJsonValue.
  if (_StringMember(json, L"type") != GetTypeId()) return false;
  try {
    const JSON::Value* value = json.Find(L"value");
    return value != nullptr && _SetUserJsonValue(*value);
  } catch (const std::exception&) {
    return false;
  }
}

std::string ValueBase::Serialize(const std::wstring* key) const {
  try {
    JSON::Value json;
    GetJsonValue(json, key);
    return json.GetUtf8String();
  } catch (const std::exception&) {
    return std::string();
  }
}

bool ValueBase::Deserialize(const std::string& utf8) {
  JSON::Value json;
  return _StringToJsonValue(utf8, json) && SetJsonValue(json);
}

void ValueBase::_RegisterValueBuilder(const wchar_t* typeId, ValueBase* (*builder)()) {
  if (pt_value_builders == nullptr) pt_value_builders = new std::map<std::wstring, Builder>();
  (*pt_value_builders)[typeId] = builder;
}

// Registrations are not counted: after two for the same id, one call removes the entry.
void ValueBase::_UnregisterValueBuilder(const wchar_t* typeId) {
  if (pt_value_builders != nullptr) pt_value_builders->erase(typeId);
}

ValueBase* ValueBase::CreateNewValue(const wchar_t* typeId) {
  if (pt_value_builders == nullptr || typeId == nullptr) return nullptr;
  const auto it = pt_value_builders->find(typeId);
  if (it == pt_value_builders->end() || it->second == nullptr) return nullptr;
  return it->second();
}

ValueBase* ValueBase::CreateNewValueFromJson(const JSON::Value& json, std::wstring* keyOut) {
  const std::wstring& typeId = _StringMember(json, L"type");
  if (typeId.empty()) return nullptr;
  // Held by a unique_ptr so that a refused form frees the half-built object; release() hands it to
  // the caller only on success.
  std::unique_ptr<ValueBase> value(CreateNewValue(typeId.c_str()));
  if (!value || !value->SetJsonValue(json)) return nullptr;
  // Written last, so the caller's key keeps its old text when the form is refused.
  if (keyOut != nullptr) *keyOut = _StringMember(json, L"key");
  return value.release();
}

ValueBase* ValueBase::CreateNewValueFromString(const std::string& utf8, std::wstring* keyOut) {
  JSON::Value json;
  if (!_StringToJsonValue(utf8, json)) return nullptr;
  return CreateNewValueFromJson(json, keyOut);
}

void ValueBase::GetEmptyJsonValue(JSON::Value& out, const std::wstring& typeId, const std::wstring& key) {
  out.Clear();
  out[L"type"] = typeId;
  out[L"key"] = key;
}

bool ValueBase::IsValueEmpty(const JSON::Value& json) {
  // Presence decides, not content: {"value":null} is not empty, while a document that is no object
  // is.
  return json.Type() != JSON::Object || json.Find(L"value") == nullptr;
}

void ValueBase::GetTypeIdAndKey(const JSON::Value& json, std::wstring& typeId, std::wstring& key) {
  typeId = _StringMember(json, L"type");
  key = _StringMember(json, L"key");
}

bool ValueBase::_StringToJsonValue(const std::string& utf8, JSON::Value& out) {
  try {
    return JSON::Value::Parse(utf8, out);
  } catch (const std::exception&) {  // bad UTF-8, or the builder gave up
    return false;
  }
}

// The id is made in the constructor, so a record has one however it was created.
OperationInfo::OperationInfo() : operationGuid(Random::UUIDdata::MakeNewUuid(nullptr)) {}

std::shared_ptr<OperationInfo> OperationInfo::Create() { return std::make_shared<OperationInfo>(); }

std::shared_ptr<OperationInfo> OperationInfo::CreateSystem(const std::wstring& operationName) {
  auto record = Create();
  record->userName = GetSystemUserName();
  record->operationName = operationName;
  return record;
}

const std::wstring& OperationInfo::GetSystemUserName() {
  // Built on the first call, which makes it usable from static initialisers too; later calls
  // return the same string.
  static const std::wstring name = L"System";
  return name;
}

// Also runs on early returns and while an exception unwinds. RemoveContext must not let an
// exception out, because a destructor is noexcept by default and the program would end.
ContextAutoRemover::~ContextAutoRemover() {
  if (_remove) _storage.RemoveContext();
}

}  // namespace Storage
