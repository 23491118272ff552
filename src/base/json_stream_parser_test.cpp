#include "base/json_stream_parser.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#if VELMAR_MIMALLOC
#include <mimalloc.h>
#endif

#include "base/network_encoder.h"
#include "base/testing/recording_debug_log.h"

namespace {

using JSON::Value;

// All the bytes of a literal, its inner zero bytes included.
template <size_t N>
std::string Bytes(const char (&text)[N]) {
  return std::string(text, N - 1);
}

ErrInfo Fresh() { return ErrInfo("test", __FILE__, __LINE__); }

// The texts one input yields, written back, then "!" and the error of the calls, if any.
std::wstring FeedInto(JSON::StreamParser& parser, const std::string& bytes) {
  std::wstring out;
  parser.SetUtf8Stream(bytes.data(), bytes.size());
  ErrInfo err = Fresh();
  while (const Value* v = parser.GetValue(err)) out += v->GetString() + L";";
  if (!err.IsOk()) {
    out += L"!" + err.GetErrorStr();
    err.Silent();
  }
  return out;
}

class StreamParserTest : public ::testing::Test {
 protected:
  std::wstring Feed(const std::string& bytes) { return FeedInto(parser, bytes); }

  JSON::StreamParser parser{nullptr, 64};
};

TEST_F(StreamParserTest, ParsesZeroTerminatedTexts) {
  struct Case {
    std::string bytes;
    const wchar_t* result;
  };
  const Case cases[] = {
      {Bytes("{\"a\":1}\0"), L"{\"a\":1};"},
      {Bytes("[1]\0{\"b\":\"\xD0\x96\"}\0"), L"[1];{\"b\":\"\x0416\"};"},
      {Bytes("[1\0[2]\0"), L"[2];!Parse error"},  // one call skips the failed text
      {Bytes("[1] [2]\0"), L"[1];"},               // the rest of a text is ignored
      {Bytes("\0"), L"!Parse error"},
      {Bytes("\xEF\xBB\xBFtrue\0"), L"true;"},
      {Bytes("\"\\u00e9\"\0"), L"\"\x00E9\";"},
      {Bytes("1\0"), L"1;"},  // the end of the text ends the number
  };
  for (const auto& c : cases) {
    JSON::StreamParser fresh(nullptr);
    EXPECT_EQ(FeedInto(fresh, c.bytes), c.result) << c.bytes;
  }
}

TEST_F(StreamParserTest, TextsSplitAnywhereAcrossInputs) {
  const std::string text = Bytes("{\"key\":[1,2.5,\"\xD0\x96\xE2\x82\xAC\"]}\0");
  for (size_t cut = 0; cut < text.size(); ++cut) {
    EXPECT_EQ(Feed(text.substr(0, cut)), L"") << cut;
    EXPECT_EQ(Feed(text.substr(cut)), L"{\"key\":[1,2.5,\"\x0416\x20AC\"]};") << cut;
  }
}

TEST_F(StreamParserTest, AnEarlierErrorIsKeptAndLaterOnesAreLogged) {
  testing_log::ScopedProcessLog log;
  ErrInfo err = Fresh();
  err.SetErrorDirect(L"earlier");
  const std::string bytes = Bytes("x\0[3]\0");
  parser.SetUtf8Stream(bytes.data(), bytes.size());
  const Value* v = parser.GetValue(err);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->GetString(), L"[3]");
  EXPECT_EQ(err.GetErrorStr(), L"earlier");
  err.Silent();
  ASSERT_EQ(log->Records().size(), 1u);  // the failed text is not lost silently
  EXPECT_NE(log->Records()[0].find(L"Parse error"), std::wstring::npos);
}

TEST_F(StreamParserTest, BadUtf8ThrowsAndTheNextTextParses) {
  const std::string bytes = Bytes("\"\xC3\x28\"\0[4]\0");
  parser.SetUtf8Stream(bytes.data(), bytes.size());
  ErrInfo err = Fresh();
  EXPECT_THROW(parser.GetValue(err), std::range_error);
  const Value* v = parser.GetValue(err);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->GetString(), L"[4]");
  EXPECT_TRUE(err.IsOk());
}

TEST_F(StreamParserTest, OversizedTextIsDroppedUpToItsZeroByte) {
  // The limit is 64 bytes here; the text goes past it over several inputs.
  std::string big = "[\"" + std::string(40, 'x');
  EXPECT_EQ(Feed(big), L"");
  EXPECT_EQ(Feed(std::string(40, 'y')), L"!JSON text exceeds the maximum size");
  EXPECT_EQ(Feed(std::string(100000, 'z')), L"");  // still dropping: nothing is buffered
  EXPECT_EQ(Feed(Bytes("\"]\0[5]\0")), L"[5];");

  std::string exact = "\"" + std::string(62, 'a') + "\"";  // exactly the limit is fine
  EXPECT_EQ(Feed(exact + Bytes("\0")), L"\"" + std::wstring(62, L'a') + L"\";");
}

class Reverser : public Network::INetworkEncoder {
 public:
  ErrInfo Decode(const std::string& input, std::string& output) override {
    ErrInfo err("Decode", __FILE__, __LINE__);
    if (input == "bad") return err.SetErrorDirect(L"cannot decode");
    output.assign(input.rbegin(), input.rend());
    return err;
  }
};

TEST(StreamParserDecoderTest, DecodesEachTextBeforeParsing) {
  Reverser reverser;
  auto parser = JSON::Factory::CreateStreamParser(&reverser);
  ASSERT_TRUE(parser);
  const std::string bytes = Bytes("]1[\0bad\0}2:\"a\"{\0");
  ErrInfo set = parser->SetUtf8Stream(bytes.data(), bytes.size());
  EXPECT_TRUE(set.IsOk());
  ErrInfo err = Fresh();
  const Value* v = parser->GetValue(err);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->GetString(), L"[1]");
  v = parser->GetValue(err);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->GetString(), L"{\"a\":2}");
  EXPECT_EQ(err.GetErrorStr(), L"cannot decode");
  err.Silent();
  EXPECT_EQ(parser->GetValue(err), nullptr);
}

TEST(StreamParserTextTest, ProcessTextAndCharacters) {
  JSON::StreamParser parser(nullptr);
  ErrInfo ok = parser.ProcessText(L"{\"a\":[1]} trailing");
  EXPECT_TRUE(ok.IsOk());
  ErrInfo bad = parser.ProcessText(L"{\"a\":");
  EXPECT_EQ(bad.GetErrorStr(), L"Parse error");
  EXPECT_EQ(bad.GetErrorType(), 3u);
  bad.Silent();
  ErrInfo again = parser.ProcessText(L"[2]");  // each text starts from a reset parser
  EXPECT_TRUE(again.IsOk());
}

TEST(StreamParserTextTest, ProcessCharacterReportsProgress) {
  JSON::StreamParser parser(nullptr);
  EXPECT_EQ(parser.ProcessCharacter(L'['), 0);
  EXPECT_EQ(parser.ProcessCharacter(L'1'), 0);
  EXPECT_EQ(parser.ProcessCharacter(L']'), 2);
  EXPECT_EQ(parser.ProcessCharacter(L' '), 2);
  EXPECT_EQ(parser.ProcessCharacter(L'x'), 1);
  JSON::StreamParser fresh(nullptr);
  EXPECT_EQ(fresh.ProcessCharacter(L'"'), 0);
  EXPECT_EQ(fresh.ProcessCharacter(0x110000), 1);  // the builder refuses it
}

std::string ZerosText(size_t count) {
  std::string text = "[0";
  for (size_t i = 1; i < count; ++i) text += ",0";
  return text + "]" + std::string(1, '\0');
}

// A text whose tree would pass a bound fails with the reason and keeps nothing of its tree; the
// next text parses.
TEST(StreamParserTreeTest, RefusedTextKeepsNothingAndTheNextParses) {
  auto account = std::make_shared<JSON::TreeAccount>(0);
  JSON::StreamParser parser(nullptr);
  parser.SetTreeBounds(10000, account);
  EXPECT_EQ(FeedInto(parser, ZerosText(1000) + Bytes("{\"a\":1}\0")),
            L"{\"a\":1};!JSON text refused: the text's tree would hold more than 10000 bytes");
  EXPECT_FALSE(parser.LastTextRefused());
  EXPECT_GT(account->Held(), 0u);  // the value returned
  parser.ReleaseValue();
  EXPECT_EQ(parser.TreeBytes(), 0u);
  EXPECT_EQ(account->Held(), 0u);
  EXPECT_EQ(FeedInto(parser, ZerosText(1000)), L"!JSON text refused: the text's tree would hold more than 10000 bytes");
  EXPECT_TRUE(parser.LastTextRefused());
  EXPECT_EQ(account->Held(), 0u);
  EXPECT_EQ(FeedInto(parser, Bytes("[1,\0")), L"!Parse error");  // not every failure is a refusal
  EXPECT_FALSE(parser.LastTextRefused());
}

// Arrays of zeros nested `depth` deep, `count` at each level.
std::string NestedZeros(size_t depth, size_t count) {
  std::string text;
  for (size_t level = 0; level < depth; ++level) {
    text += "[0";
    for (size_t i = 1; i < count; ++i) text += ",0";
    text += ",";
  }
  text += "0" + std::string(depth, ']');
  return text + std::string(1, '\0');
}

// A large value goes when its user is done with it, and the pages it took go back to the system
// at once, not when the thread next allocates; the builder keeps room for a few usual arrays,
// not for every level the text went down.
TEST(StreamParserTreeTest, ReleasedLargeValueGivesItsPagesBack) {
  const std::string texts[] = {ZerosText(1u << 20), NestedZeros(200, 4000)};
  for (const auto& text : texts) {
    JSON::StreamParser parser(nullptr);
#if VELMAR_MIMALLOC
    size_t elapsed, user, system, rss, peakRss, committed, peakCommitted, faults;
    mi_process_info(&elapsed, &user, &system, &rss, &peakRss, &committed, &peakCommitted, &faults);
    const size_t before = committed;
#endif
    parser.SetUtf8Stream(text.data(), text.size());
    ErrInfo err = Fresh();
    ASSERT_NE(parser.GetValue(err), nullptr);
    EXPECT_GE(parser.TreeBytes(), 800000 * sizeof(Value));
    parser.ReleaseValue();
    EXPECT_EQ(parser.TreeBytes(), 0u);
#if VELMAR_MIMALLOC
    mi_process_info(&elapsed, &user, &system, &rss, &peakRss, &committed, &peakCommitted, &faults);
    // The tree took over 100 MiB; the text itself is still here.
    EXPECT_LT(committed, before + (16u << 20))
        << (committed >> 20) << " MiB committed, " << (before >> 20) << " before, text of " << text.size() << " bytes";
#endif
  }
}

}  // namespace
