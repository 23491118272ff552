#include "base/json_builder.h"

#include "base/testing/temp_folder.h"
#include "base/utfconv.h"
#include "base/whole_file.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace {

using JSON::Value;

// The parsed tree written back, or "FAIL".
std::wstring RoundTrip(const std::wstring& text) {
  Value v;
  if (!Value::Parse(text, v)) return L"FAIL";
  return v.GetString();
}

TEST(JsonBuilderTest, BuildsTrees) {
  struct Case {
    const wchar_t* text;
    const wchar_t* written;
  };
  const Case cases[] = {
      {L"{}", L"{}"},
      {L"[]", L"[]"},
      {L"[[]]", L"[[]]"},
      {L"[[],[[]],{}]", L"[[],[[]],{}]"},
      {L"{\"a\":{}}", L"{\"a\":{}}"},
      {L"{\"b\":1,\"a\":2}", L"{\"a\":2,\"b\":1}"},
      {L"{\"a\":1,\"a\":[2,3]}", L"{\"a\":1}"},  // the first of repeated keys stays
      {L"{\"a\":{\"x\":1},\"b\":2,\"a\":{\"x\":{\"a\":1,\"a\":2}},\"c\":3}", L"{\"a\":{\"x\":1},\"b\":2,\"c\":3}"},
      {L"{\"temporary_key\":1}", L"{\"temporary_key\":1}"},
      {L"{\"temporary_key\":1,\"a\":2}", L"{\"a\":2,\"temporary_key\":1}"},  // any key parses
      {L"{\"a\":2,\"temporary_key\":1,\"b\":[]}", L"{\"a\":2,\"b\":[],\"temporary_key\":1}"},
      {L"\"\U0001F600\"", L"\"\xD83D\xDE00\""},
      {L"\"\\uD83D\\uDE00\"", L"\"\xD83D\xDE00\""},
      {L"{\"\U0001F600\":1}", L"{\"\xD83D\xDE00\":1}"},
      {L"[]]", L"[]"},  // trailing text is left unread
      {L"[1, 2.5, \"x\", true, false, null]", L"[1,2.5,\"x\",true,false,null]"},
      {L"", L"FAIL"},
      {L"[1,", L"FAIL"},
      {L"\"\x110000\"", L"FAIL"},  // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(RoundTrip(c.text), c.written) << c.text;
}

TEST(JsonBuilderTest, FailedParseLeavesNoValueToUse) {
  Value v;
  v = 5;
  EXPECT_FALSE(Value::Parse(std::wstring(L""), v));
  EXPECT_EQ(v.Type(), JSON::Undefined);
}

TEST(JsonBuilderTest, DeepNestingIsRefusedAndTheProcessSurvives) {
  std::wstring text(100000, L'[');
  Value v;
  EXPECT_FALSE(Value::Parse(text, v));
  text += std::wstring(100000, L']');
  EXPECT_FALSE(Value::Parse(text, v));
  std::string bytes(1000000, '{');
  EXPECT_FALSE(Value::Parse(bytes, v));
}

TEST(JsonBuilderTest, Utf8Entry) {
  Value v;
  EXPECT_TRUE(Value::Parse(std::string("{\"\xD0\x96\":\"\xE2\x82\xAC\"}"), v));
  EXPECT_EQ(v.GetString(), L"{\"\x0416\":\"\x20AC\"}");

  v = 7;
  EXPECT_THROW(Value::Parse(std::string("\"\xC3\x28\""), v), std::range_error);
  EXPECT_EQ(static_cast<int>(v), 7);  // the conversion fails before out is touched
}

// UTF-8 is parsed without a wide copy of the text: it must give what the wide text gives.
TEST(JsonBuilderTest, Utf8EntryMatchesWideEntry) {
  const std::string cases[] = {
      "{\"\xD0\x96\xD0\xB6 key\":\"\xE2\x82\xAC \xF0\x9F\x98\x80 end\",\"\xF0\x9F\x98\x80\":[1,2.5,\"\"]}",
      "\xEF\xBB\xBF[true]",           // byte-order mark
      " \xEF\xBB\xBF[true]",          // not at the start: an error
      "[\"a\\u00E9\\n\xD0\x96\"]",
      "[1,\xD0\x96]",                  // a character above U+007F outside a string
      "{\"a\":1}\xD0\x96",              // trailing text is not read
      "[\"\xD0\x96\"",                 // unclosed
      "\"ab\xF0\x9F\x98",               // the text ends inside a character
      std::string("[1]\0\xD0\x96", 6),  // the text ends at U+0000
      std::string("[1\0]", 4),
      "nul\xD0\x96",
      "1\xD0\x96",
      "",
  };
  for (const auto& utf8 : cases) {
    Value fromBytes;
    Value fromWide;
    bool ok = Value::Parse(utf8, fromBytes);
    EXPECT_EQ(ok, Value::Parse(text::UTF8_UTF16(utf8), fromWide)) << testing::PrintToString(utf8);
    if (ok) {
      EXPECT_EQ(fromBytes.GetString(), fromWide.GetString()) << testing::PrintToString(utf8);
    }
  }
  Value v;
  v = 7;
  EXPECT_THROW(Value::Parse(std::string("[1]\0\xC3\x28", 6), v), std::range_error);  // all is checked
  EXPECT_EQ(static_cast<int>(v), 7);
}

// Unsigned 64-bit stamps arrive as positive texts up to 2^64-1; both entries read them whole.
TEST(JsonBuilderTest, PositiveIntegersReadWholeAsUnsigned) {
  struct Case {
    const char* text;
    unsigned long value;
  };
  const Case cases[] = {
      {"{\"n\":9223372036854775807}", 9223372036854775807ul},
      {"{\"n\":9223372036854775808}", 9223372036854775808ul},
      {"{\"n\":18446744073709551615}", 18446744073709551615ul},
      {"{\"n\":-1}", 18446744073709551615ul},
  };
  for (const auto& c : cases) {
    Value fromBytes;
    Value fromWide;
    ASSERT_TRUE(Value::Parse(std::string(c.text), fromBytes)) << c.text;
    ASSERT_TRUE(Value::Parse(text::UTF8_UTF16(c.text), fromWide)) << c.text;
    EXPECT_EQ(static_cast<unsigned long>(fromBytes[L"n"]), c.value) << c.text;
    EXPECT_EQ(static_cast<unsigned long>(fromWide[L"n"]), c.value) << c.text;
  }
  Value v;
  EXPECT_FALSE(Value::Parse(std::string("{\"n\":18446744073709551616}"), v));
  EXPECT_FALSE(Value::Parse(std::string("{\"n\":-9223372036854775809}"), v));
}

TEST(JsonBuilderTest, ParseFile) {
  testing_fs::TempFolder tmp;
  std::wstring withMark = text::UTF8_UTF16(tmp.Path("mark.json"));
  std::wstring empty = text::UTF8_UTF16(tmp.Path("empty.json"));
  std::wstring bad = text::UTF8_UTF16(tmp.Path("bad.json"));
  ASSERT_TRUE(fs::WriteStringToFile(withMark.c_str(), "\xEF\xBB\xBF{\"a\":[1]}").IsOk());
  ASSERT_TRUE(fs::WriteStringToFile(empty.c_str(), "").IsOk());
  ASSERT_TRUE(fs::WriteStringToFile(bad.c_str(), "\"\xC3\x28\"").IsOk());

  Value v;
  EXPECT_TRUE(Value::ParseFile(withMark, v));
  EXPECT_EQ(v.GetString(), L"{\"a\":[1]}");
  v = 3;
  EXPECT_FALSE(Value::ParseFile(empty, v));
  EXPECT_EQ(static_cast<int>(v), 3);
  EXPECT_FALSE(Value::ParseFile(text::UTF8_UTF16(tmp.Path("missing.json")), v));
  EXPECT_EQ(static_cast<int>(v), 3);  // untouched
  EXPECT_THROW(Value::ParseFile(bad, v), std::range_error);
}

TEST(JsonBuilderTest, ReusedThroughParserReset) {
  Value target;
  JSON::ParsingBuilder builder(&target);
  JSON::Parser parser(&builder);
  EXPECT_TRUE(parser.Parse(L"{\"a\":[1,{\"b\":", false));
  parser.Reset();  // mid-text: the builder returns to the root and clears it
  EXPECT_EQ(target.Type(), JSON::Undefined);
  EXPECT_TRUE(parser.Parse(L"[7]", true));
  EXPECT_EQ(target.GetString(), L"[7]");

  Value other;
  builder.Reset(&other);
  parser.Reset();
  EXPECT_TRUE(parser.Parse(L"\"x\"", true));
  EXPECT_EQ(other.GetString(), L"\"x\"");
  EXPECT_EQ(target.Type(), JSON::Undefined);
}

TEST(JsonBuilderTest, ForeignEventOrdersThrow) {
  struct Case {
    std::function<void(JSON::ParsingBuilder&)> events;
    const char* text;
  };
  const Case cases[] = {
      {[](JSON::ParsingBuilder& b) { b.ObjectEnd(); }, "stack exhausted"},
      {[](JSON::ParsingBuilder& b) { b.ObjectNext(); }, "stack must not be empty within object"},
      {[](JSON::ParsingBuilder& b) { b.KeyStringEnd(); }, "stack must not be empty within object"},
      {[](JSON::ParsingBuilder& b) { b.ArrayNext(); }, "stack must not be empty within array"},
      {[](JSON::ParsingBuilder& b) { b.ArrayBegin(); b.ObjectNext(); }, "internal error"},
      {[](JSON::ParsingBuilder& b) { b.ValueNumberInt(1); b.ValueNumberInt(2); }, "value already assigned"},
      {[](JSON::ParsingBuilder& b) { b.ObjectBegin(); b.ValueNumberInt(1); }, "internal error"},
      {[](JSON::ParsingBuilder& b) { b.ValueStringChar('a'); }, "internal error"},
      {[](JSON::ParsingBuilder& b) { b.KeyStringChar(0x110000); }, "illegal UTF-32 character"},
      {[](JSON::ParsingBuilder& b) { b.SyntaxError(JSON::ParseError_ColonExpected); }, "colon separator expected"},
      {[](JSON::ParsingBuilder& b) { b.SyntaxError(static_cast<JSON::ParseError_t>(99)); }, "unidentified parser error"},
  };
  for (const auto& c : cases) {
    Value target;
    JSON::ParsingBuilder builder(&target);
    try {
      c.events(builder);
      ADD_FAILURE() << "no exception for " << c.text;
    } catch (const JSON::Exception& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

}  // namespace
