/*
 * Checks the JSON parser from outside by turning its callback events into one line of text and
 * comparing that line with an expected string. A recording callback collects the tokens, and a
 * helper runs one text through a fresh parser and returns the result, the last error and the log
 * together. Table-driven tests cover whole texts and number rounding; the remaining ones drive a
 * parser directly to check piecewise input, reset, the nesting limit, error texts and the factory.
 */
#include "base/json_parser.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <string>

namespace {

// Writes every event as a short token: { ,o } [ ,a ] k"key" s"text" l1 i42 d0.5 E<code>.
class Recorder : public JSON::IParserCallback {
 public:
  std::string log;

  void Reset() override { log.clear(); }
  void SyntaxError(JSON::ParseError_t code) override { Add("E", code); }
  void ObjectBegin() override { Add("{"); }
  void ObjectNext() override { Add(",o"); }
  void ObjectEnd() override { Add("}"); }
  void ArrayBegin() override { Add("["); }
  void ArrayNext() override { Add(",a"); }
  void ArrayEnd() override { Add("]"); }
  void KeyStringBegin() override { Add("k\""); }
  void KeyStringChar(unsigned int ch) override { Char(ch); }
  // Appended without a separating space, so a whole string is one token. A string broken off by an
  // error has no closing quote in the log, as in s"a E9.
  void KeyStringEnd() override { log += '"'; }
  void ValueStringBegin() override { Add("s\""); }
  void ValueStringChar(unsigned int ch) override { Char(ch); }
  void ValueStringEnd() override { log += '"'; }
  void ValueLiteral(JSON::LiteralValue_t v) override { Add("l", v); }
  void ValueNumberInt(long v) override { Add("i", v); }
  void ValueNumberDbl(double v) override {
    char text[40];
    // Seventeen significant digits tell any two different doubles apart, so equal text means an
    // equal value. The price is output such as 1.0000000000000001e-05 for 1e-5. The sign of a zero
    // is kept too, as d-0.
    std::snprintf(text, sizeof(text), "d%.17g", v);
    Add(text);
  }

 private:
  void Add(const std::string& token) {
    if (!log.empty()) log += ' ';
    log += token;
  }
  // Serves error codes, literals and integers alike. The cases at the ends of the 64-bit range
  // rely on long being 64 bits wide.
  void Add(const char* prefix, long value) {
    std::string token = prefix;
    token += std::to_string(value);
    Add(token);
  }
  void Char(unsigned int ch) {
    // Printable ASCII is logged as it is and everything else as hex in angle brackets, which keeps
    // the log plain ASCII. An escaped surrogate pair shows up as two units, <D83D><DE00>, because
    // the parser reports each escape separately.
    if (ch >= 0x20 && ch < 0x7F) {
      log += static_cast<char>(ch);
    } else {
      char text[16];
      std::snprintf(text, sizeof(text), "<%X>", ch);
      log += text;
    }
  }
};

struct Outcome {
  bool ok;
  JSON::ParseError_t error;
  std::string events;
};

// The recorder is declared before the parser that points to it, so it is destroyed after it. The
// log is copied into the outcome.
Outcome Feed(const std::wstring& text, bool final) {
  Recorder recorder;
  JSON::Parser parser(&recorder);
  bool ok = parser.Parse(text, final);
  return {ok, parser.GetLastError(), recorder.log};
}

TEST(JsonParserTest, EventsAndErrorsOfWholeTexts) {
  struct Case {
    const wchar_t* text;
    bool ok;
    int error;
    const char* events;
  };
  // Each row gives the text, the result, the numeric error code and the full log, so events sent
  // before an error are checked as well. Some neighbouring rows differ on purpose: "1 2" reports
  // i1 and leaves the rest unread, while "1x" fails without reporting the number. A sign is also
  // accepted after the exponent digits, so "1e5-" reads as 1e-5. An integer part above the signed
  // range is still allowed before a fraction.
  const Case cases[] = {
      {L"", false, 1, "E1"},
      {L"\xFEFFtrue", true, 0, "l3"},
      {L" \xFEFFtrue", false, 1, "E1"},  // the mark is skipped only as the first character
      {L"[1,\f2]", false, 1, "[ i1 ,a E1"},
      {L"\"a\tb\"", false, 9, "s\"a E9"},
      {L"\"a\x01\"", false, 9, "s\"a E9"},
      {L"42", true, 0, "i42"},
      {L"1 2", true, 0, "i1"},
      {L"1x", false, 15, "E15"},
      {L"{}x", true, 0, "{ }"},
      {L"01", false, 15, "E15"},
      {L"-x", false, 11, "E11"},
      {L"-", false, 11, "E11"},
      {L"1.", false, 11, "E11 i1"},  // the number still ends, without fraction digits
      {L"1e", false, 11, "E11 i1"},
      {L"1.e5", false, 11, "E11"},
      {L"1e+-5", true, 0, "d1.0000000000000001e-05"},
      {L"1e5", true, 0, "d100000"},
      {L"1E5", true, 0, "d100000"},
      {L"1e5-", true, 0, "d1.0000000000000001e-05"},
      {L"1e5+", true, 0, "d100000"},
      {L"1.50", true, 0, "d1.5"},
      {L"-0", true, 0, "i0"},
      {L"-0.0", true, 0, "d-0"},
      {L"9223372036854775807", true, 0, "i9223372036854775807"},
      {L"-9223372036854775808", true, 0, "i-9223372036854775808"},
      // Above the signed range a positive integer is kept by its bit pattern, as unsigned values are.
      {L"9223372036854775808", true, 0, "i-9223372036854775808"},
      {L"18446744073709551615", true, 0, "i-1"},
      {L"18446744073709551616", false, 12, "E12"},
      {L"-9223372036854775809", false, 12, "E12"},
      {L"18446744073709551615.5", true, 0, "d1.8446744073709552e+19"},
      {L"0.1234567890123456789", true, 0, "d0.12345678901234568"},
      {L"0.12345678901234567890", false, 13, "E13"},
      {L"1e9223372036854775808", false, 14, "E14"},
      {L"[1", false, 20, "[ i1 E20"},
      {L"[1,]", false, 1, "[ i1 ,a E1"},
      {L"{\"a\":1,}", false, 6, "{ k\"a\" i1 ,o E6"},
      {L"[1}]", false, 3, "[ i1 E3"},
      {L"{\"a\":1]", false, 5, "{ k\"a\" i1 E5"},
      {L"{\"a\":true]", false, 8, "{ k\"a\" l3 E8"},  // only a number ends by closing
      {L"1]", false, 18, "i1 E18"},
      {L"1,", false, 16, "i1 E16"},
      {L"]", false, 1, "E1"},
      {L"[]]", true, 0, "[ ]"},
      {L"{\"a\" 1}", false, 7, "{ k\"a\" E7"},
      {L"{\"a\":1 2}", false, 8, "{ k\"a\" i1 E8"},
      {L"[1 2]", false, 4, "[ i1 E4"},
      {L"{1:2}", false, 6, "{ E6"},
      {L"\"\\u00E9\"", true, 0, "s\"<E9>\""},
      {L"\"\\u00e9\\u00aF\"", true, 0, "s\"<E9><AF>\""},  // small hex letters are valid JSON
      {L"\"\\uD83D\\uDE00\"", true, 0, "s\"<D83D><DE00>\""},
      {L"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", true, 0, "s\"\"\\/<8><C><A><D><9>\""},
      {L"\"\\x\"", false, 10, "s\" E10"},
      {L"\"\\u12G4\"", false, 10, "s\" E10"},
      {L"\"abc", false, 19, "s\"abc E19"},
      {L"nul", false, 17, "E17"},
      {L"Null", false, 1, "E1"},
      {L"nulL", false, 17, "E17"},
      {L"[true,false,null]", true, 0, "[ l3 ,a l2 ,a l1 ]"},
      {L"{\"b\":{\"c\":[]},\"a\":\"\"}", true, 0, "{ k\"b\" { k\"c\" [ ] } ,o k\"a\" s\"\" }"},
      {L" \t\r\n[ 1 , \"x\" ] ", true, 0, "[ i1 ,a s\"x\" ]"},
  };
  for (const auto& c : cases) {
    // The final flag ends a number that has no character after it; without it "42" would report no
    // event.
    Outcome out = Feed(c.text, true);
    EXPECT_EQ(out.ok, c.ok) << out.events;
    EXPECT_EQ(out.error, c.error) << out.events;
    EXPECT_EQ(out.events, c.events);
  }
}

TEST(JsonParserTest, DoublesAreCorrectlyRounded) {
  struct Case {
    const wchar_t* text;
    double value;
  };
  // The tie rows use 2^53 + 1, halfway between two doubles: it rounds down to the even neighbour,
  // and a tiny extra fraction tips it up. The two rows near 2.47e-324 lie on either side of half
  // the smallest subnormal, so one becomes 5e-324 and the other zero. Exponents out of range give
  // infinity or zero, not an error.
  const Case cases[] = {
      {L"5e-324", 5e-324},
      {L"2.2250738585072014e-308", 2.2250738585072014e-308},
      {L"1.7976931348623157e308", 1.7976931348623157e308},
      {L"0.1", 0.1},
      {L"0.3333333333333333", 1.0 / 3},
      {L"123456.789", 123456.789},
      {L"9007199254740993.0", 9007199254740992.0},  // a tie rounds to even
      {L"9007199254740993.0000000000000000001", 9007199254740994.0},  // just above the tie
      {L"1e400", std::numeric_limits<double>::infinity()},
      {L"-1e400", -std::numeric_limits<double>::infinity()},
      {L"1e-400", 0.0},
      {L"2.4703282292062328e-324", 5e-324},
      {L"2.4703282292062327e-324", 0.0},
      {L"0e999999999", 0.0},
      {L"0.0000000000000000000000000000001", 1e-31},  // zeros never overflow
      {L"1.00000000000000000000000000000000000000", 1.0},
  };
  for (const auto& c : cases) {
    Outcome out = Feed(c.text, true);
    char expected[40];
    std::snprintf(expected, sizeof(expected), "d%.17g", c.value);
    // The table texts are all ASCII, so narrowing them for the failure message loses nothing.
    EXPECT_EQ(out.events, expected) << std::string(c.text, c.text + wcslen(c.text));
  }
}

TEST(JsonParserTest, TextMayArriveInPieces) {
  Outcome whole = Feed(L"42", false);
  EXPECT_TRUE(whole.ok);
  EXPECT_EQ(whole.events, "");  // the number may continue

  const std::wstring text = L"{\"key\":[1,-2.5e3,\"s\\u0041\",true,{}]}";
  Recorder recorder;
  JSON::Parser parser(&recorder);
  for (wchar_t ch : text) ASSERT_TRUE(parser.Parse(static_cast<unsigned int>(ch)));
  // The last closing brace completes the value by itself, before the end of the stream is
  // announced.
  EXPECT_TRUE(parser.IsFinalState());
  EXPECT_TRUE(parser.ParseEndStream());
  EXPECT_EQ(recorder.log, Feed(text, true).events);

  parser.Reset();
  EXPECT_EQ(recorder.log, "");  // Reset reaches the callback
  EXPECT_FALSE(parser.IsFinalState());
  // The unfinished array is no error here because more text may follow; the next call continues in
  // the same array.
  EXPECT_TRUE(parser.Parse(std::wstring(L"[1,"), false));
  EXPECT_TRUE(parser.Parse(std::wstring(L"2]"), false));
  EXPECT_TRUE(parser.IsFinalState());
}

TEST(JsonParserTest, NestingIsLimitedTo512Levels) {
  std::wstring deepest(JSON::kMaxNestingDepth, L'[');
  deepest += std::wstring(JSON::kMaxNestingDepth, L']');
  JSON::Parser parser(nullptr);  // validation only
  EXPECT_TRUE(parser.Parse(deepest, true));

  parser.Reset();
  // These brackets are never closed, yet the expected error is the depth one: the 513th bracket is
  // refused before the end of the text could report unclosed nesting.
  std::wstring tooDeep(JSON::kMaxNestingDepth + 1, L'[');
  EXPECT_FALSE(parser.Parse(tooDeep, true));
  EXPECT_EQ(parser.GetLastError(), JSON::ParseError_NestingTooDeep);
  EXPECT_STREQ(JSON::ParseErrorText(parser.GetLastError()), "nesting too deep");

  parser.Reset();
  std::wstring objects;
  // The loop runs 513 times, one level past the limit, and each object is the value of the key
  // before it.
  for (size_t i = 0; i <= JSON::kMaxNestingDepth; ++i) objects += L"{\"a\":";
  EXPECT_FALSE(parser.Parse(objects, true));
  EXPECT_EQ(parser.GetLastError(), JSON::ParseError_NestingTooDeep);
}

TEST(JsonParserTest, ErrorTextsAndFactory) {
  EXPECT_STREQ(JSON::ParseErrorText(JSON::ParseError_None), "no error");
  EXPECT_STREQ(JSON::ParseErrorText(JSON::ParseError_UnclosedNesting), "unclosed/missing brace or bracket");
  // 22 is the first value past the last defined code, 21.
  EXPECT_STREQ(JSON::ParseErrorText(static_cast<JSON::ParseError_t>(22)), "unidentified parser error");

  Recorder recorder;
  std::unique_ptr<JSON::IParser> parser = JSON::CreateParser(&recorder);
  ASSERT_TRUE(parser);
  EXPECT_EQ(parser->GetCallback(), &recorder);
  EXPECT_TRUE(parser->Parse(L'7'));
  // A lone digit could still continue, so the number is reported only when the stream ends.
  EXPECT_TRUE(parser->ParseEndStream());
  EXPECT_TRUE(parser->IsFinalState());
  EXPECT_EQ(recorder.log, "i7");
  // Feeding single characters after a complete value is an error, whereas the whole-text overload
  // stops at that point and leaves the rest unread.
  EXPECT_FALSE(parser->Parse(L'x'));
  EXPECT_TRUE(parser->IsError());
  EXPECT_EQ(parser->GetLastError(), JSON::ParseError_InvalidEndStreamChars);
}

}  // namespace
