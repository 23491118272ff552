#include "base/json_builder.h"

#include "base/testing/temp_folder.h"
#include "base/utfconv.h"
#include "base/whole_file.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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

// The bytes a builder counts for a text, or 0 when it does not parse.
uint64_t CountedBytes(const std::wstring& text) {
  Value target;
  JSON::ParsingBuilder builder(&target);
  JSON::Parser parser(&builder);
  return parser.Parse(text, true) ? builder.TreeBytes() : 0;
}

std::wstring Repeated(const std::wstring& open, const std::wstring& item, size_t count, const std::wstring& close) {
  std::wstring text = open;
  for (size_t i = 0; i < count; ++i) text += (i ? L"," : L"") + item;
  return text + close;
}

std::wstring Members(size_t count, const std::wstring& prefix) {
  std::wstring text = L"{";
  for (size_t i = 0; i < count; ++i) text += (i ? L",\"" : L"\"") + prefix + std::to_wstring(i) + L"\":0";
  return text + L"}";
}

// What a tree costs is counted as it is built: at least what its values take in memory and not
// far above, so a bound in bytes means bytes. A bound one byte below the count refuses the text,
// saying so, and keeps nothing; at the count it is built as without a bound.
TEST(JsonBuilderTest, TreeBoundRefusesATextAtTheByteItsTreeWouldPass) {
  struct Case {
    std::wstring text;
    uint64_t least;  // what the tree's values take at the least
  };
  const size_t n = 20000;
  const Case cases[] = {
      {Repeated(L"[", L"0", n, L"]"), n * sizeof(Value)},  // the text that costs 50 times its size
      {Repeated(L"[", L"[]", n, L"]"), n * sizeof(Value)},
      {Repeated(L"[", L"\"abcdefghijklmnop\"", n, L"]"), n * (sizeof(Value) + 16 * sizeof(wchar_t))},
      {L"\"" + std::wstring(n, L'x') + L"\"", (n - 3) * sizeof(wchar_t)},        // 3 live in the value itself
      {L"\"" + Repeated(L"", L"\\n", n, L"") + L"\"", 2 * n * sizeof(wchar_t)},  // grown by escapes
      {Members(n, L"k"), n * (sizeof(Value) + 8)},
      {Members(n, L"a long key beyond the node "), n * (sizeof(Value) + 30 * sizeof(wchar_t))},
      {L"{\"a\":1,\"a\":" + Repeated(L"[", L"0", n, L"]") + L"}", n * sizeof(Value)},  // a repeated key
  };
  for (const auto& c : cases) {
    const std::string shown = text::UTF16_UTF8(c.text.substr(0, 40));
    const uint64_t counted = CountedBytes(c.text);
    EXPECT_GE(counted, c.least) << shown;
    EXPECT_LE(counted, 3 * c.least + 4096) << shown;

    Value target;
    JSON::ParsingBuilder builder(&target);
    JSON::Parser parser(&builder);
    builder.SetBounds(counted - 1, nullptr);
    EXPECT_FALSE(parser.Parse(c.text, true)) << shown;
    EXPECT_EQ(builder.Refusal(), "the text's tree would hold more than " + std::to_string(counted - 1) + " bytes")
        << shown;
    parser.Reset();
    EXPECT_EQ(builder.TreeBytes(), 0u);
    EXPECT_EQ(builder.Refusal(), "");
    builder.SetBounds(counted, nullptr);
    ASSERT_TRUE(parser.Parse(c.text, true)) << shown;
    Value unbounded;
    ASSERT_TRUE(Value::Parse(c.text, unbounded));
    EXPECT_EQ(target.GetString(), unbounded.GetString()) << shown;
    EXPECT_EQ(builder.Refusal(), "");
  }
}

// Builders that share an account are held to it together: a tree that would take the total past
// the limit is refused while another holds its bytes, and built once they are given back.
TEST(JsonBuilderTest, BuildersSharingAnAccountAreBoundTogether) {
  const std::wstring text = Repeated(L"[", L"0", 20000, L"]");
  const uint64_t one = CountedBytes(text);
  auto account = std::make_shared<JSON::TreeAccount>(one + one / 2);
  Value a, b;
  JSON::ParsingBuilder builderA(&a), builderB(&b);
  JSON::Parser parserA(&builderA), parserB(&builderB);
  builderA.SetBounds(0, account);
  builderB.SetBounds(0, account);
  ASSERT_TRUE(parserA.Parse(text, true));
  EXPECT_GE(account->Held(), one);
  EXPECT_FALSE(parserB.Parse(text, true));
  EXPECT_EQ(builderB.Refusal(),
            "the trees of the texts being read would hold more than " + std::to_string(one + one / 2) + " bytes");
  parserB.Reset();
  EXPECT_GE(account->Held(), one);
  EXPECT_LE(account->Held(), one + (64u << 10));  // the refused one gave back what it took
  parserA.Reset();
  EXPECT_EQ(account->Held(), 0u);
  EXPECT_TRUE(parserB.Parse(text, true));
  EXPECT_EQ(b.ArraySize(), 20000u);
  {
    // A builder that goes away gives back what its tree took.
    Value c;
    JSON::ParsingBuilder builderC(&c);
    JSON::Parser parserC(&builderC);
    builderC.SetBounds(0, account);
    EXPECT_TRUE(parserC.Parse(L"[1,2,3]", true));
  }
  parserB.Reset();
  EXPECT_EQ(account->Held(), 0u);
}

// Many threads take from and give back to one account; none is refused below its limit, and
// nothing stays taken.
TEST(JsonBuilderTest, OneAccountAcrossThreads) {
  auto account = std::make_shared<JSON::TreeAccount>(uint64_t{1} << 30);
  std::vector<std::thread> threads;
  std::vector<int> refused(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      Value target;
      JSON::ParsingBuilder builder(&target);
      JSON::Parser parser(&builder);
      builder.SetBounds(0, account);
      for (int i = 0; i < 200; ++i) {
        if (!parser.Parse(Repeated(L"[", L"{\"a\":\"text\"}", 100 + i, L"]"), true)) ++refused[t];
        parser.Reset();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(refused, std::vector<int>(4, 0));
  EXPECT_EQ(account->Held(), 0u);
}

}  // namespace
