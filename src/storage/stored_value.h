// stored_value.h
//
// The values of the key store: a settings structure joined with a small base that carries its
// type id and one JSON form ("key", "type", "value"), the builder registry that turns a stored
// form back into an object of the right class, and the records that travel with every change.
//
//   extern const wchar_t CacheConfigTypeId[] = L"CacheConfig";
//   using CacheConfigValue = Storage::Value<CacheConfig, CacheConfigTypeId, true>;
//   static CacheConfigValue::AutoRegister reg;               // before main
//   std::unique_ptr<Storage::ValueBase> v(Storage::ValueBase::CreateNewValueFromString(text, &key));
//
// Values are immutable once shared; the registry is written only by static initialisers and
// read from any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/json_value.h"

namespace Storage {

class ValueBase {
 public:
  // The type id text lives as long as the program: every value of a class shares it.
  explicit ValueBase(const std::wstring& typeId) : _typeId(typeId) {}
  explicit ValueBase(std::wstring&&) = delete;  // the text must outlive the value
  virtual ~ValueBase() = default;

  const std::wstring& GetTypeId() const { return _typeId; }
  // False for values that live only in memory: the filer never writes them.
  virtual bool IsPermanent() const = 0;

  // The stored form: "type", "key" when given, and "value".
  void GetJsonValue(JSON::Value& out, const std::wstring* key) const;
  // False, leaving the value as it was, for another type id or a user part it rejects.
  bool SetJsonValue(const JSON::Value& json);
  std::string Serialize(const std::wstring* key) const;  // UTF-8; empty when writing fails
  bool Deserialize(const std::string& utf8);

  static void _RegisterValueBuilder(const wchar_t* typeId, ValueBase* (*builder)());
  static void _UnregisterValueBuilder(const wchar_t* typeId);
  // New objects owned by the caller; null when nothing is registered or the form is refused.
  static ValueBase* CreateNewValue(const wchar_t* typeId);
  static ValueBase* CreateNewValueFromJson(const JSON::Value& json, std::wstring* keyOut);
  static ValueBase* CreateNewValueFromString(const std::string& utf8, std::wstring* keyOut);
  // The stored form of a deleted value: "type" and "key" only.
  static void GetEmptyJsonValue(JSON::Value& out, const std::wstring& typeId, const std::wstring& key);
  static bool IsValueEmpty(const JSON::Value& json);
  // Members "type" and "key" as strings; empty when absent or not strings.
  static void GetTypeIdAndKey(const JSON::Value& json, std::wstring& typeId, std::wstring& key);
  // The whole text as one JSON document; false for bad UTF-8 or bad JSON.
  static bool _StringToJsonValue(const std::string& utf8, JSON::Value& out);

 protected:
  virtual void _GetUserJsonValue(JSON::Value& out) const = 0;
  virtual bool _SetUserJsonValue(const JSON::Value& in) = 0;

 private:
  const std::wstring& _typeId;
};

// A settings structure T stored under the type id TypeId. T provides GetToJson(JSON::Value&)
// const and bool SetFromJson(const JSON::Value&).
template <class T, const wchar_t* TypeId, bool Permanent>
class Value : public ValueBase, public T {
 public:
  using ConstPtr = std::shared_ptr<const Value>;

  Value() : ValueBase(TypeIdText()), T() {}
  bool IsPermanent() const override { return Permanent; }
  static const wchar_t* StaticTypeId() { return TypeId; }
  // One text per class, so that a value costs no copy of it and equal types compare warm; never
  // destroyed, as values may outlive other statics.
  static const std::wstring& TypeIdText() {
    static const std::wstring& text = *new std::wstring(TypeId);
    return text;
  }

  static ValueBase* UserValueBuilder() { return new Value(); }

  // One global object per value type registers its builder before main.
  class AutoRegister {
   public:
    AutoRegister() { ValueBase::_RegisterValueBuilder(TypeId, &UserValueBuilder); }
    ~AutoRegister() { ValueBase::_UnregisterValueBuilder(TypeId); }
    AutoRegister(const AutoRegister&) = delete;
    AutoRegister& operator=(const AutoRegister&) = delete;
  };

 protected:
  void _GetUserJsonValue(JSON::Value& out) const override { T::GetToJson(out); }
  bool _SetUserJsonValue(const JSON::Value& in) override { return T::SetFromJson(in); }
};

// Who and what made a change.
struct OperationInfo {
  OperationInfo();

  std::wstring operationGuid;
  std::wstring userName;
  std::wstring operationName;
  std::wstring text;

  static std::shared_ptr<OperationInfo> Create();
  static std::shared_ptr<OperationInfo> CreateSystem(const std::wstring& operationName);
  static const std::wstring& GetSystemUserName();  // "System"
};

// One change as subscribers see it.
struct NotifyStruct {
  std::wstring typeId;  // of the new value, or of the old one for a deletion
  std::wstring key;
  std::shared_ptr<const ValueBase> oldValue;  // null: the key was absent
  std::shared_ptr<const ValueBase> newValue;  // null: the key was deleted
  std::shared_ptr<OperationInfo> operation;   // may be null
};

// One item of a batch write or of a read by type id; a null value deletes the key.
struct SetValuesArgItem {
  std::wstring key;
  std::shared_ptr<const ValueBase> value;
};

class IKeyStorageContext;

// Removes the operation context at scope end when the call that made it set the context.
class ContextAutoRemover {
 public:
  ContextAutoRemover(IKeyStorageContext& storage, bool remove) : _storage(storage), _remove(remove) {}
  ~ContextAutoRemover();
  ContextAutoRemover(const ContextAutoRemover&) = delete;
  ContextAutoRemover& operator=(const ContextAutoRemover&) = delete;

 private:
  IKeyStorageContext& _storage;
  bool _remove;
};

}  // namespace Storage
