/*
 * Checks the stored form of values, the builder registry and the operation records. ConfigValue
 * makes the round trip from object to text and back, and OtherValue supplies a form of a different
 * type. CreateNewValueFromString finds its class through the process-wide registry, so these tests
 * need TestConfig registered before they run. The registry test uses an id of its own and removes
 * it again, leaving the other entries alone.
 */
#include "storage/stored_value.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "storage/testing/test_values.h"

namespace {

using namespace storage_test;
using Storage::ValueBase;

TEST(StoredValueTest, StoredFormAndText) {
  ConfigValue v;
  v.name = L"a\u00e9";
  v.count = 7;
  const std::wstring key = L"K";
  // Members come out in alphabetical order, not in the order GetJsonValue sets them, and U+00E9
  // becomes the two bytes C3 A9.
  EXPECT_EQ(v.Serialize(&key), "{\"key\":\"K\",\"type\":\"TestConfig\",\"value\":{\"count\":7,\"name\":\"a\xc3\xa9\"}}");
  // rfind with position 0 can match only at the very start, which makes this a prefix test.
  EXPECT_EQ(v.Serialize(nullptr).rfind("{\"type\":", 0), 0u);  // no key: "type" comes first

  JSON::Value deleted;
  ValueBase::GetEmptyJsonValue(deleted, L"TestConfig", L"K");
  EXPECT_EQ(deleted.GetString(), L"{\"key\":\"K\",\"type\":\"TestConfig\"}");
  EXPECT_TRUE(ValueBase::IsValueEmpty(deleted));
  JSON::Value array, text, nullValue;
  array.SetTypeArray();
  text = L"x";
  ASSERT_TRUE(JSON::Value::Parse(std::wstring(L"{\"value\":null}"), nullValue));
  EXPECT_TRUE(ValueBase::IsValueEmpty(array));
  EXPECT_TRUE(ValueBase::IsValueEmpty(text));
  // A "value" that is null is still a value; only a missing member marks a deletion.
  EXPECT_FALSE(ValueBase::IsValueEmpty(nullValue));
}

// A text may carry a surrogate escape without its other half: the value must still be written.
TEST(StoredValueTest, LoneSurrogateSurvivesTheStoredText) {
  std::wstring key;
  std::unique_ptr<ValueBase> v(ValueBase::CreateNewValueFromString(
      "{\"key\":\"K\",\"type\":\"TestConfig\",\"value\":{\"count\":1,\"name\":\"B\\uDBBB0\"}}", &key));
  ASSERT_NE(v, nullptr);
  const std::string text = v->Serialize(&key);
  // Half a surrogate pair has no UTF-8 encoding, so the writer has to keep it as an escape.
  EXPECT_NE(text.find("B\\uDBBB0"), std::string::npos) << text;
  std::unique_ptr<ValueBase> back(ValueBase::CreateNewValueFromString(text, &key));
  ASSERT_NE(back, nullptr) << text;
  // The literal is split because a hex escape takes as many digits as follow: in one piece it
  // would read as DBBB0 and swallow the "0".
  EXPECT_EQ(dynamic_cast<ConfigValue&>(*back).name, L"B\xDBBB" L"0");
}

TEST(StoredValueTest, CreateFromStringTable) {
  struct Case {
    const char* text;
    bool ok;
    const wchar_t* key;
  };
  // The accepted rows differ only in the key, where an absent one and a number both read as empty.
  // Each refused row breaks one step: the parse, the type lookup, or the user part that reads
  // "value".
  const Case cases[] = {
      {"{\"key\":\"K\",\"type\":\"TestConfig\",\"value\":{\"count\":1,\"name\":\"n\"}}", true, L"K"},
      {"{\"type\":\"TestConfig\",\"value\":{\"count\":1,\"name\":\"n\"}}", true, L""},  // no key: empty
      {"{\"key\":7,\"type\":\"TestConfig\",\"value\":{\"count\":1,\"name\":\"n\"}}", true, L""},
      {"{\"key\":\"K\",\"type\":\"Unregistered\",\"value\":{\"count\":1,\"name\":\"n\"}}", false, L""},
      {"{\"key\":\"K\",\"value\":{\"count\":1,\"name\":\"n\"}}", false, L""},  // no "type"
      {"{\"key\":\"K\",\"type\":false,\"value\":{}}", false, L""},
      {"{\"key\":\"K\",\"type\":\"TestConfig\"}", false, L""},                   // the deleted form
      {"{\"key\":\"K\",\"type\":\"TestConfig\",\"value\":{\"count\":\"1\",\"name\":\"n\"}}", false, L""},
      {"{\"key\":\"K\",\"type\":\"TestConfig\",\"value\":[1]}", false, L""},
      {"{\"key\":\"K\",\"type\":\"TestConfig\",\"value\":{\"count\":1,\"name\":\"\xff\"}}", false, L""},
      {"{\"key\":\"K\",\"type\":\"TestConfig\",\"value\":{\"count\":1,", false, L""},  // truncated
      {"", false, L""},
      {"null", false, L""},
      {"[]", false, L""},
  };
  for (const auto& c : cases) {
    // A marker text that no row contains, to show that a refused form leaves the caller's key
    // alone. The key column therefore counts only for accepted rows.
    std::wstring key = L"unchanged";
    std::unique_ptr<ValueBase> v(ValueBase::CreateNewValueFromString(c.text, &key));
    EXPECT_EQ(v != nullptr, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(key, c.key) << c.text;
    } else {
      EXPECT_EQ(key, L"unchanged") << c.text;
    }
  }
}

TEST(StoredValueTest, SetJsonValueRefusesAnotherType) {
  ConfigValue v;
  v.name = L"keep";
  JSON::Value json;
  OtherValue other;
  other.name = L"other";
  // The form is valid in itself, so the refusal below can come only from its type id.
  other.GetJsonValue(json, nullptr);
  EXPECT_FALSE(v.SetJsonValue(json));
  EXPECT_EQ(v.name, L"keep");
  // C3 opens a two-byte sequence but a quote follows, so parsing fails before the value is
  // touched.
  EXPECT_FALSE(v.Deserialize("{\"type\":\"TestConfig\",\"value\":{\"count\":1,\"name\":\"\xc3\"}}"));
  // Without a key the text starts with {"type":" which is nine characters, so position 9 is the
  // first letter of the id. The 11 characters replaced must be the whole id of OtherValue; a
  // longer or shorter id there needs a new count.
  EXPECT_TRUE(v.Deserialize(other.Serialize(nullptr).replace(9, 11, "TestConfig")));
  EXPECT_EQ(v.name, L"other");
}

TEST(StoredValueTest, RegistryLastRegistrationWinsAndUnregisterRemoves) {
  // Static, because the address serves as a template argument and must be known at compile time.
  static const wchar_t kId[] = L"TwiceRegistered";
  using Twice = Storage::Value<TestConfig, kId, true>;
  ValueBase::_RegisterValueBuilder(kId, &Twice::UserValueBuilder);
  // The map keeps one entry per id, so the single unregister below is enough to make
  // CreateNewValue return null.
  ValueBase::_RegisterValueBuilder(kId, &Twice::UserValueBuilder);
  std::unique_ptr<ValueBase> v(ValueBase::CreateNewValue(kId));
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->GetTypeId(), kId);
  ValueBase::_UnregisterValueBuilder(kId);
  EXPECT_EQ(ValueBase::CreateNewValue(kId), nullptr);
  ValueBase::_UnregisterValueBuilder(kId);  // absent: nothing happens
}

TEST(StoredValueTest, OperationRecords) {
  auto a = Storage::OperationInfo::CreateSystem(L"CreateDefaultCacheConfig");
  // The same operation name as the first record, to show that the ids differ even when all else is
  // equal.
  auto b = Storage::OperationInfo::CreateSystem(L"CreateDefaultCacheConfig");
  EXPECT_EQ(a->userName, L"System");
  EXPECT_EQ(a->operationName, L"CreateDefaultCacheConfig");
  EXPECT_TRUE(a->text.empty());
  EXPECT_EQ(a->operationGuid.size(), 35u);
  EXPECT_NE(a->operationGuid, b->operationGuid);
  auto plain = Storage::OperationInfo::Create();
  // Only CreateSystem fills in a user; a plain record starts with an id and empty texts.
  EXPECT_TRUE(plain->userName.empty());
  EXPECT_EQ(plain->operationGuid.size(), 35u);
}

}  // namespace
