#include <gtest/gtest.h>

#include <string>

#include "base/json_value.h"

namespace {

TEST(JsonTryGetTest, RefusedReadsGiveTheFallback) {
  JSON::Value doc;
  ASSERT_TRUE(JSON::Value::Parse(
      std::wstring(LR"({"big":4294967295,"neg":-1,"d":1.5,"s":"x","o":{},"i32":-2147483648})"),
      doc));
  EXPECT_EQ(doc.TryGet<uint32_t>(L"big", 7u), 4294967295u);
  EXPECT_EQ(doc.TryGet<uint32_t>(L"neg", 7u), 7u);  // negative is out of range, not wrapped
  EXPECT_EQ(doc.TryGet<int32_t>(L"big", 7), 7);
  EXPECT_EQ(doc.TryGet<int32_t>(L"i32", 7), INT32_MIN);
  EXPECT_EQ(doc.TryGet<int32_t>(L"d", 7), 7);  // a double is no integer
  EXPECT_EQ(doc.TryGet<uint32_t>(L"missing", 3u), 3u);
  EXPECT_EQ(doc.TryGet<std::wstring>(L"s", L"f"), L"x");
  EXPECT_EQ(doc.TryGet<std::wstring>(L"o", L"f"), L"f");
  EXPECT_EQ(doc.TryGet<std::wstring>(L"big", L"f"), L"f");
  // Looking into a value that is no object is misuse, as with Find.
  EXPECT_THROW(doc[L"s"].TryGet<int32_t>(L"k", 0), JSON::Exception);
}

}  // namespace
