#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>

#include "base/json_parser.h"
#include "base/json_value.h"
#include "base/md5_hash.h"
#include "base/utfconv.h"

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
    EXPECT_EQ(v.GetUtf8String(), text::UTF16_UTF8(c.text)) << text::UTF16_UTF8(c.text);
  }
}

// Short plain keys take a quicker path than string values: every awkward character at every
// place of keys around that length must still come out as the same key written as a string.
TEST(JsonWriterTest, KeysAreWrittenAsStrings) {
  const wchar_t awkward[] = {L'"', L'\\', L'/', 0x00, 0x1F, 0x20, 0x7F, 0x80, 0xE9, 0x4E2D, 0xD800};
  for (size_t size = 1; size <= 10; ++size) {
    for (size_t at = 0; at <= size; ++at) {
      for (wchar_t ch : awkward) {
        std::wstring key(size, L'k');
        if (at < size) key[at] = ch;
        Value v;
        v[std::wstring_view(key)] = 1;
        v[L""] = 2;  // the empty key, which comes first
        const std::wstring expected = L"{\"\":2," + JSON::PutJsonString(key) + L":1}";
        ASSERT_EQ(v.GetString(), expected) << "size " << size << " at " << at;
        ASSERT_EQ(v.GetUtf8String(), text::UTF16_UTF8(expected)) << "size " << size << " at " << at;
        if (at == size) break;  // no awkward character: once is enough
      }
    }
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

TEST(JsonWriterTest, Utf8AppendsAndStopsAtUndefined) {
  Value v;
  v[L"a"] = L"\x416";
  std::string out = "prefix ";
  EXPECT_EQ(&v.GetUtf8String(out), &out);
  EXPECT_EQ(out, "prefix {\"a\":\"\xD0\x96\"}");

  Value broken;
  broken[L"k"];
  std::string partial;
  EXPECT_THROW(broken.GetUtf8String(partial), JSON::Exception);
  EXPECT_EQ(partial, "{\"k\":");
}

// Text that has no UTF-8 form fails as converting the wide text would.
TEST(JsonWriterTest, Utf8RefusesWhatTheConversionRefuses) {
  for (const wchar_t bad : {static_cast<wchar_t>(0x110000), static_cast<wchar_t>(-1)}) {
    Value v;
    v[0] = L"ok";
    v[1] = std::wstring(1, bad);
    EXPECT_THROW(text::UTF16_UTF8(v.GetString()), std::range_error);
    std::string out;
    try {
      v.GetUtf8String(out);
      FAIL() << "no exception";
    } catch (const std::range_error& e) {
      EXPECT_STREQ(e.what(), "wstring_convert::to_bytes");
    }
  }
  Value top;
  top = std::wstring(1, static_cast<wchar_t>(0x10FFFF));
  EXPECT_EQ(top.GetUtf8String(), "\"\xF4\x8F\xBF\xBF\"");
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
  EXPECT_EQ(doc.GetUtf8String(), text::UTF16_UTF8(out.substr(6)));
}

// A surrogate pair is kept whole wherever the pieces are cut, and never escaped.
TEST(JsonWriterTest, SurrogatePairsAcrossPieceBoundaries) {
  for (size_t lead = 0; lead < 700; ++lead) {
    const std::wstring text = std::wstring(lead, L'a') + L"\xD83D\xDE00";
    ASSERT_EQ(JSON::PutJsonString(text), L"\"" + text + L"\"") << lead;
    Value v;
    v = text;
    ASSERT_EQ(v.GetUtf8String(), text::UTF16_UTF8(L"\"" + text + L"\"")) << lead;
  }
}

// Schedule-like blocks with every kind of value and text: Cyrillic, escapes, surrogate pairs,
// lone surrogates, integers at the limits, doubles from random bits, literals, empty and nested
// containers; keys in no order.
std::string LargeDocument(int blocks) {
  std::mt19937_64 random(30);
  const char* const names[] = {"Утренний эфир", "News \\/ \\\"quoted\\\"", "caf\\u00E9 \\uD83D\\uDE00",
                               "tab\\there\\u001F", "lone \\uD800 half", "\\u4E2D\\u6587"};
  std::string text = "[";
  for (int b = 0; b < blocks; ++b) {
    double gain;
    do {
      const uint64_t bits = random();
      std::memcpy(&gain, &bits, sizeof(gain));
    } while (!std::isfinite(gain));
    char gainText[40];
    std::snprintf(gainText, sizeof(gainText), "%.17g", gain);
    if (b) text += ",";
    text += "{\"name\":\"" + std::string(names[b % 6]) + " " + std::to_string(b) + "\",\"id\":" +
            std::to_string(static_cast<int64_t>(random())) + ",\"gain\":" + gainText +
            ",\"flags\":{\"z\":true,\"a\":false,\"m\":null},\"empty\":{},\"list\":[],\"items\":[";
    for (int e = 0; e < 4; ++e) {
      if (e) text += ",";
      text += "{\"t\":\"" + std::string(names[(b + e) % 6]) + "\",\"d\":[" +
              std::to_string(random() % 100000) + ",2.5e-7,-0.0,1e16]}";
    }
    text += "]}";
  }
  return text + "]";
}

// Sanitizer builds check memory; a smaller document keeps them quick.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kLargeBlocks = 2'000;  // 0.7 MB
const char kLargeDigest[] = "937A91EE4B3187F8C63946971AADE907";
#else
constexpr int kLargeBlocks = 28'000;  // 10 MB
const char kLargeDigest[] = "E514182A9E6B92D97466121AC8CA4695";
#endif

// Parse, write, parse, write: the text is a fixed point, the same as the writer has always made
// of this document (its digest), and the UTF-8 entry gives the same bytes as converting it.
TEST(JsonWriterTest, LargeDocumentRoundTripsToTheSameText) {
  const std::string input = LargeDocument(kLargeBlocks);
  Value first;
  ASSERT_TRUE(Value::Parse(input, first));
  const std::wstring text = first.GetString();
  const std::string utf8 = text::UTF16_UTF8(text);
  EXPECT_EQ(cmn::CalculateMD5BufferHash(utf8.data(), utf8.size()), kLargeDigest)
      << utf8.size() << " bytes";
  EXPECT_EQ(first.GetUtf8String(), utf8);

  Value second;
  ASSERT_TRUE(Value::Parse(utf8, second));
  EXPECT_EQ(second.GetString(), text);
  std::string appended = "[";
  second.GetUtf8String(appended);
  EXPECT_EQ(appended, "[" + utf8);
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
