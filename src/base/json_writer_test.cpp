#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>

#include "base/json_parser.h"
#include "base/json_value.h"

namespace {

using JSON::Value;

TEST(JsonWriterTest, WritesCompactTextInKeyOrder) {
  Value obj;
  obj[L"b"] = 1;
  obj[L"a"] = true;
  EXPECT_EQ(obj.GetString(), L"{\"a\":true,\"b\":1}");

  Value arr;
  arr[0] = -5;
  arr[1] = 2.0;
  arr[2] = L"";
  EXPECT_EQ(arr.GetString(), L"[-5,2.0,\"\"]");

  struct Case {
    std::function<void(Value&)> set;
    const wchar_t* text;
  };
  const Case cases[] = {
      {[](Value& v) { v = JSON::Null; }, L"null"},
      {[](Value& v) { v = false; }, L"false"},
      {[](Value& v) { v = std::numeric_limits<long>::min(); }, L"-9223372036854775808"},
      {[](Value& v) { v = 18446744073709551615ul; }, L"-1"},
      {[](Value& v) { v = 1e16; }, L"1e16"},
      {[](Value& v) { v = 0.0; }, L"0.0"},
      {[](Value& v) { v = -0.0; }, L"-0.0"},
      {[](Value& v) { v.SetTypeObject(); }, L"{}"},
      {[](Value& v) { v.SetTypeArray(); }, L"[]"},
      {[](Value& v) { v[0].SetTypeArray(); v[1][L"x"].SetTypeObject(); }, L"[[],{\"x\":{}}]"},
      {[](Value& v) { v = std::wstring(L"\"/\x01"); }, L"\"\\\"\\/\\u0001\""},
      {[](Value& v) { v = std::wstring(L"\\\b\t\n\f\r\x0B\x1F"); }, L"\"\\\\\\b\\t\\n\\f\\r\\u000B\\u001F\""},
      {[](Value& v) { v = std::wstring(L"a\0b", 3); }, L"\"a\\u0000b\""},  // the length counts, not the NUL
      {[](Value& v) { v = L"\x00E9\x4E2D\xD83D\xDE00"; }, L"\"\x00E9\x4E2D\xD83D\xDE00\""},  // never escaped
      {[](Value& v) { v[L"k\"ey"] = 1; }, L"{\"k\\\"ey\":1}"},
      // A surrogate without its other half has no UTF-8 form: escaped, so the text converts.
      {[](Value& v) { v = L"a\xDBBB" L"0"; }, L"\"a\\uDBBB0\""},
      {[](Value& v) { v = L"\xDE00x\xD83D"; }, L"\"\\uDE00x\\uD83D\""},
      {[](Value& v) { v = L"\xDE00\xD83D"; }, L"\"\\uDE00\\uD83D\""},  // low before high is no pair
      {[](Value& v) { v[L"\xD800"] = 1; }, L"{\"\\uD800\":1}"},
  };
  for (const auto& c : cases) {
    Value v;
    c.set(v);
    EXPECT_EQ(v.GetString(), c.text);
  }
}

TEST(JsonWriterTest, AppendsAndStopsAtUndefined) {
  Value v;
  v[L"a"] = 1;
  std::wstring out = L"prefix ";
  EXPECT_EQ(&v.GetString(out), &out);
  EXPECT_EQ(out, L"prefix {\"a\":1}");

  Value broken;
  broken[L"k"];  // inserted undefined
  std::wstring partial;
  try {
    broken.GetString(partial);
    FAIL() << "no exception";
  } catch (const JSON::Exception& e) {
    EXPECT_STREQ(e.what(), "JSON value undefined: cannot generate text representation");
  }
  EXPECT_EQ(partial, L"{\"k\":");
  EXPECT_THROW(Value().GetString(), JSON::Exception);
  Value badLiteral;
  badLiteral = JSON::None;
  EXPECT_THROW(badLiteral.GetString(), JSON::Exception);
}

TEST(JsonWriterTest, PutJsonString) {
  std::wstring out = L"x";
  EXPECT_EQ(JSON::PutJsonString(out, L"a/b"), L"x\"a\\/b\"");
  EXPECT_EQ(JSON::PutJsonString(L"q\""), L"\"q\\\"\"");
}

// Long texts are written in pieces: escapes, whose text is longer than the character, must come
// out whole wherever the pieces are cut.
TEST(JsonWriterTest, LongTextsAndManyEscapesComeOutWhole) {
  std::wstring text;
  std::wstring expected = L"\"";
  for (int i = 0; i < 20000; ++i) {
    const wchar_t ch = i % 3 == 0 ? L'/' : i % 3 == 1 ? L'\x01' : L'\x416';
    text += ch;
    expected += ch == L'/' ? L"\\/" : ch == L'\x01' ? L"\\u0001" : L"\x416";
  }
  expected += L"\"";
  EXPECT_EQ(JSON::PutJsonString(text), expected);

  Value doc;
  for (int i = 0; i < 3000; ++i) doc[i] = text.substr(0, static_cast<size_t>(i));
  std::wstring out = L"prefix";
  doc.GetString(out);
  Value back;
  ASSERT_TRUE(Value::Parse(out.substr(6), back));
  EXPECT_EQ(back.GetString(), out.substr(6));
  EXPECT_EQ(static_cast<const std::wstring&>(back[2999]), text.substr(0, 2999));
}

// A surrogate pair is kept whole wherever the pieces are cut, and never escaped.
TEST(JsonWriterTest, SurrogatePairsAcrossPieceBoundaries) {
  for (size_t lead = 0; lead < 700; ++lead) {
    const std::wstring text = std::wstring(lead, L'a') + L"\xD83D\xDE00";
    ASSERT_EQ(JSON::PutJsonString(text), L"\"" + text + L"\"") << lead;
  }
}

// Keeps the last double the parser reports.
class DoubleCatcher : public JSON::IParserCallback {
 public:
  double value = 0;
  bool isDouble = false;
  void Reset() override { isDouble = false; }
  void SyntaxError(JSON::ParseError_t) override {}
  void ObjectBegin() override {}
  void ObjectNext() override {}
  void ObjectEnd() override {}
  void ArrayBegin() override {}
  void ArrayNext() override {}
  void ArrayEnd() override {}
  void KeyStringBegin() override {}
  void KeyStringChar(unsigned int) override {}
  void KeyStringEnd() override {}
  void ValueStringBegin() override {}
  void ValueStringChar(unsigned int) override {}
  void ValueStringEnd() override {}
  void ValueLiteral(JSON::LiteralValue_t) override {}
  void ValueNumberInt(long) override {}
  void ValueNumberDbl(double v) override {
    value = v;
    isDouble = true;
  }
};

// Sanitizer builds check threads and memory; the full count would only make them slow.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kRandomDoubles = 1'000'000;
#else
constexpr int kRandomDoubles = 10'000'000;
#endif

// Every finite double comes back bit-exactly through the writer and the parser.
TEST(JsonWriterTest, DoublesRoundTripBitExactly) {
  std::mt19937_64 random(20240611);
  std::wstring text;
  Value value;
  DoubleCatcher catcher;
  JSON::Parser parser(&catcher);
  int checked = 0;
  for (int i = 0; i < kRandomDoubles; ++i) {
    uint64_t bits = random();
    double d;
    std::memcpy(&d, &bits, sizeof(d));
    if (!std::isfinite(d)) continue;
    value = d;
    text.clear();
    value.GetString(text);
    parser.Reset();
    ASSERT_TRUE(parser.Parse(text, true));
    ASSERT_TRUE(catcher.isDouble);
    uint64_t readBits;
    std::memcpy(&readBits, &catcher.value, sizeof(readBits));
    ASSERT_EQ(readBits, bits) << std::string(text.begin(), text.end());
    ++checked;
  }
  EXPECT_GT(checked, kRandomDoubles / 100 * 99);
}

}  // namespace
