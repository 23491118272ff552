// test_values.h
//
// Value types for the storage tests and fuzz targets: two permanent settings structures, one
// kept only in memory, and one that is never registered.
//
//   auto v = std::make_shared<TestConfigValue>(); v->name = L"x";
//   store->SetAnyTypeValue(L"k", v, nullptr);
#pragma once

#include <memory>
#include <string>

#include "storage/stored_value.h"

namespace storage_test {

// "name" (a string) and "count" (an integer); SetFromJson refuses anything else.
struct TestConfig {
  std::wstring name = L"default";
  long count = 0;

  void GetToJson(JSON::Value& out) const {
    out[L"count"] = count;
    out[L"name"] = name;
  }
  bool SetFromJson(const JSON::Value& in) {
    if (in.Type() != JSON::Object) return false;
    const JSON::Value* n = in.Find(L"name");
    const JSON::Value* c = in.Find(L"count");
    if (n == nullptr || n->Type() != JSON::String || c == nullptr || c->Type() != JSON::Integer)
      return false;
    name = static_cast<const std::wstring&>(*n);
    count = static_cast<long>(*c);
    return true;
  }
  bool operator==(const TestConfig& o) const { return name == o.name && count == o.count; }
};

inline const wchar_t ConfigTypeId[] = L"TestConfig";
inline const wchar_t OtherTypeId[] = L"OtherConfig";
inline const wchar_t MemoryTypeId[] = L"MemoryState";
inline const wchar_t UnregisteredTypeId[] = L"Unregistered";

using ConfigValue = Storage::Value<TestConfig, ConfigTypeId, true>;
using OtherValue = Storage::Value<TestConfig, OtherTypeId, true>;
using MemoryValue = Storage::Value<TestConfig, MemoryTypeId, false>;
using UnregisteredValue = Storage::Value<TestConfig, UnregisteredTypeId, true>;

inline ConfigValue::AutoRegister configReg;
inline OtherValue::AutoRegister otherReg;
inline MemoryValue::AutoRegister memoryReg;

template <class V = ConfigValue>
std::shared_ptr<const V> MakeValue(const std::wstring& name, long count = 0) {
  auto v = std::make_shared<V>();
  v->name = name;
  v->count = count;
  return v;
}

}  // namespace storage_test
