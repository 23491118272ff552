#include "inet/response_header.h"

#include <gtest/gtest.h>

#include <string>

namespace media {
namespace {

TEST(ResponseHeaderTest, StatusRule) {
  struct Case {
    InternetServerType type;
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {Icecast, "HTTP/1.0 200 OK\r\n", true},
      {Icecast, "HTTP/1.1 200\r\nicy-pub:0\r\n", true},  // no blank after the code at all
      {Icecast, "HTTP/1.1  204  x", true},                 // empty fields are skipped
      {Icecast, "HTTP/1.1 302 Found\r\n", false},
      {Icecast, "HTTP/1.1 abc OK\r\n", false},
      {Icecast, "HTTP/1.1 99999999999 OK", false},  // out of range: no code, no throw
      {Icecast, "ICY 200 OK\r\n", false},
      {Shoutcast, "ICY 200 OK\r\n", true},
      {Shoutcast, "OK2\r\nicy-caps:11\r\n", true},
      {Shoutcast, "HTTP/1.0 404 Not Found", false},
      {Icecast, "", false},
      {Icecast, "HTTP", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsHttpResponseValid(c.type, c.text), c.valid) << c.text;
}

TEST(ResponseHeaderTest, FieldsAndDerivedValues) {
  const std::string text =
      "HTTP/1.0 200 OK\r\n"
      "Content-Type: Audio/MPEG\r\n"
      "icy-name: My Station\r\n"
      "icy-genre: jazz\r\n"
      "icy-pub:0\r\n"
      "icy-metaint: 8192\r\n"
      "ice-audio-info: ice-samplerate=44100;ice-bitrate=128;ice-channels=2\r\n"
      "icy-genre: blues\r\n"
      "server: Test/1.0\r\n"
      "\r\n"
      "AUDIO";
  ResponseHeader h;
  EXPECT_EQ(h.ReadHeader(Icecast, text.data(), text.size()), 5);
  ASSERT_TRUE(h.IsComplete());
  EXPECT_TRUE(h.IsValid());
  EXPECT_EQ(h.GetStatusCode(), 200);
  EXPECT_EQ(h.GetStreamType(), AudioCodecMP3);
  EXPECT_EQ(h.GetIcyName(), "my station");  // values are kept lower-cased
  EXPECT_EQ(h.GetIcyGenre(), "blues");      // the last of a repeated field
  EXPECT_FALSE(h.GetIcyPub());
  EXPECT_EQ(h.GetServer(), "test/1.0");
  EXPECT_EQ(h.GetMetaAudioInfo(), (MetaAudioInfo{2, 128, 44100, 8192}));
}

TEST(ResponseHeaderTest, PrecedenceAndContentTypes) {
  struct Case {
    const char* fields;
    MetaAudioInfo info;
    AudioCodecType type;
  };
  const Case cases[] = {
      // "icy-br" and "samplerate" come after "ice-audio-info" and win; its channels beat "channels".
      {"ice-audio-info: samplerate=44100;bitrate=128;channels=2\r\nicy-br: 96\r\n"
       "samplerate: 48000\r\nchannels: 1\r\ncontent-type: audio/aacp\r\n",
       {2, 96, 48000, 0}, AudioCodecAAC},
      {"content-type: audio/aac\r\nicy-pub: 1\r\n", {}, AudioCodecAAC},
      {"content-type: application/ogg\r\n", {}, AudioCodecUndefined},
      // Numbers that are not numbers leave their field alone and never throw.
      {"icy-br: fast\r\nicy-metaint: 99999999999\r\nchannels: -\r\nicy-metaint: -4\r\n", {}, AudioCodecUndefined},
      {"ice-audio-info: bitrate=;=5;channels=2=3;samplerate=22050\r\n", {0, 0, 22050, 0}, AudioCodecUndefined},
  };
  for (const auto& c : cases) {
    const std::string text = std::string("HTTP/1.0 200 OK\r\n") + c.fields + "\r\n";
    ResponseHeader h;
    EXPECT_EQ(h.ReadHeader(Icecast, text.data(), text.size()), 0) << c.fields;
    EXPECT_TRUE(h.IsComplete()) << c.fields;
    EXPECT_EQ(h.GetMetaAudioInfo(), c.info) << c.fields;
    EXPECT_EQ(h.GetStreamType(), c.type) << c.fields;
  }
}

TEST(ResponseHeaderTest, TerminatorFoundAcrossPiecesAtEverySplit) {
  const std::string text = "HTTP/1.0 200 OK\r\nicy-metaint: 16\r\n\r\nabc";
  const size_t end = text.find("\r\n\r\n");
  // Every cut after the status line, the terminator's four bytes included (a first piece
  // without a whole status is judged not valid and not taken).
  for (size_t cut = text.find("\r\n"); cut < end + 4; ++cut) {
    ResponseHeader h;
    EXPECT_EQ(h.ReadHeader(Icecast, text.data(), cut), 0) << cut;
    EXPECT_EQ(h.ReadHeader(Icecast, text.data() + cut, text.size() - cut), 3) << cut;
    EXPECT_TRUE(h.IsComplete()) << cut;
    EXPECT_EQ(h.GetMetaAudioInfo().meta_interval, 16u) << cut;
    EXPECT_EQ(h.GetHeaderText(), text.substr(0, end)) << cut;
  }
}

TEST(ResponseHeaderTest, RefusedStatusAndOversizedHeader) {
  ResponseHeader h;
  const std::string bad = "HTTP/1.0 503 Busy\r\n\r\n";
  EXPECT_EQ(h.ReadHeader(Icecast, bad.data(), bad.size()), 0);
  EXPECT_FALSE(h.IsValid());
  EXPECT_FALSE(h.IsComplete());

  // A header that never ends is refused once it passes the cap; memory stays bounded.
  ResponseHeader big;
  const std::string first = "HTTP/1.0 200 OK\r\n";
  big.ReadHeader(Icecast, first.data(), first.size());
  const std::string filler(1000, 'x');
  for (int i = 0; i < 100; ++i) big.ReadHeader(Icecast, filler.data(), filler.size());
  EXPECT_TRUE(big.IsOverflowed());
  EXPECT_FALSE(big.IsComplete());
  EXPECT_LE(big.GetHeaderText().size(), ResponseHeader::kMaxHeaderBytes);
  const std::string end = "\r\n\r\n";
  EXPECT_EQ(big.ReadHeader(Icecast, end.data(), end.size()), 0);
  EXPECT_FALSE(big.IsComplete());
}

TEST(ResponseHeaderTest, TrimAndSubstring) {
  std::string s = "  a b  ";
  EXPECT_EQ(Trim(s, ' '), "a b");
  std::string all = "xxx";
  EXPECT_EQ(TrimLeft(all, 'x'), "");
  unsigned long pos = 0;
  EXPECT_EQ(Substring("k=v;x", ';', pos), "k=v");
  EXPECT_EQ(pos, 4u);
  EXPECT_EQ(Substring("k=v;x", ';', pos), "");
  EXPECT_EQ(pos, 4u);
}

}  // namespace
}  // namespace media
