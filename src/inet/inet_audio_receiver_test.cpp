/*
 * Checks the internet audio receiver from outside: the metadata splitter and the address parser as
 * plain calls, then whole transfers against a scripted local server. In the transfer tests the
 * script picks its answer by connection index, the receiver reports through callbacks into a
 * mutex-guarded sink, and the test waits for a sink value or a connection count before it calls
 * Disconnect. Sink fields are read without the lock only after Disconnect, so the tests depend on
 * no callback running past its return. Servers are declared before receivers, so the receiver is
 * destroyed first.
 */
#include "inet/inet_audio_receiver.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/testing/finishes_within.h"
#include "base/testing/wait_until.h"
#include "inet/testing/script_server.h"

namespace media {
namespace {

using namespace std::chrono_literals;
using inet_testing::Peer;
using inet_testing::ScriptServer;

// The length byte counts units of 16 bytes, and resize both pads and cuts. An 18-byte title with
// length 2 becomes 32 bytes ending in NULs; with length 1 it loses its last two characters; length
// 0 leaves the length byte alone.
std::string MetaBlock(const std::string& text, int lengthByte) {
  std::string block(1, static_cast<char>(lengthByte));
  std::string body = text;
  body.resize(size_t(lengthByte) * 16, '\0');
  return block + body;
}

TEST(IcyStreamSplitterTest, SplitsAtAnyCut) {
  const uint64_t interval = 8192;
  std::string audio, stream;
  const std::vector<std::pair<std::string, int>> blocks = {
      {"StreamTitle='One';", 2}, {"", 0}, {"StreamTitle='Two';", 1}, {"StreamTitle='Three';", 2}};
  for (size_t i = 0; i < blocks.size(); ++i) {
    // Each run has its own letter, so audio taken from the wrong side of a block shows up in the
    // comparison.
    const std::string run(interval, static_cast<char>('a' + i));
    audio += run;
    stream += run + MetaBlock(blocks[i].first, blocks[i].second);
  }
  stream += "tail";
  audio += "tail";
  // Size 1 cuts at every boundary, 7 does not divide the interval so its cuts drift, 8192 stops
  // right before the first length byte, 8193 right after it, and the last size passes everything
  // in one call.
  for (size_t chunk : {size_t(1), size_t(7), size_t(8192), size_t(8193), stream.size()}) {
    IcyStreamSplitter splitter;
    splitter.Reset(interval);
    std::string gotAudio;
    std::vector<std::string> gotMeta;
    auto onAudio = [&](unsigned char* p, unsigned long n) { gotAudio.append((char*)p, n); };
    auto onMeta = [&](unsigned char* p, unsigned long n) { gotMeta.emplace_back((char*)p, n); };
    // Split takes a mutable pointer, so every chunk size gets a fresh copy and the reference
    // stream stays intact.
    std::string copy = stream;
    for (size_t pos = 0; pos < copy.size(); pos += chunk) {
      splitter.Split(reinterpret_cast<unsigned char*>(&copy[pos]),
                     static_cast<unsigned long>(std::min(chunk, copy.size() - pos)), onAudio, onMeta);
    }
    EXPECT_EQ(gotAudio, audio) << chunk;
    // Length byte 0 gives no call; each block arrives whole, padding included.
    ASSERT_EQ(gotMeta.size(), 3u) << chunk;
    // The length byte is consumed by the splitter and not handed on, hence substr(1).
    EXPECT_EQ(gotMeta[0], MetaBlock("StreamTitle='One';", 2).substr(1)) << chunk;
    EXPECT_EQ(gotMeta[1].size(), 16u) << chunk;
    EXPECT_EQ(gotMeta[2].size(), 32u) << chunk;
  }
}

TEST(CheckAddressTest, ReducesToHost) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"  HTTP://Host:8000/live  ", "host"},
      {"host/path", "host"},
      {"user:pw@host:8000", "host"},      // user info goes, not the host
      {"http://u:p@ss@Host/x", "host"},   // up to the last '@'
      {"[::1]:8000", "[::1]"},            // IPv6 keeps its brackets
      {"http://[fe80::1]/live", "[fe80::1]"},
      {"//", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string s = c.in;
    EXPECT_EQ(CheckAddress(s), c.out) << c.in;
  }
}

// Everything a receiver reported, safe to read while the transfer thread writes.
struct Sink {
  std::mutex m;
  std::string audio;
  std::vector<std::string> meta;
  int starts = 0, stops = 0, errors = 0;
  MetaAudioInfo infoAtStart;
  AudioCodecType typeAtStart = AudioCodecUndefined;

  void Attach(IInternetAudioReceiver& rx) {
    rx.SetMediaDataCallback([this](unsigned char* p, unsigned long n) {
      std::lock_guard l(m);
      audio.append((char*)p, n);
    });
    rx.SetMetaDataCallback([this](unsigned char* p, unsigned long n) {
      std::lock_guard l(m);
      meta.emplace_back((char*)p, n);
    });
    // The answer's values are copied here because both getters are back at their defaults once
    // Disconnect has run.
    rx.SetConnectAndStartCallback([this, &rx] {
      std::lock_guard l(m);
      ++starts;
      infoAtStart = rx.GetMetaAudioInfo();
      typeAtStart = rx.GetStreamType();
    });
    rx.SetDisconnectAndStopCallback([this] {
      std::lock_guard l(m);
      ++stops;
    });
    rx.SetErrorOccurredCallback([this](const ErrInfo&) {
      std::lock_guard l(m);
      ++errors;
    });
  }
  // Returns a copy made under the lock, so a test can poll it while the transfer is still
  // appending.
  std::string Audio() {
    std::lock_guard l(m);
    return audio;
  }
};

// The description holds its streams by shared pointer, so a change Connect makes to a stream
// record is visible to the caller even though it receives the description as const.
InetAudioConnectInfo Describe(InternetServerType type, int port) {
  InetAudioConnectInfo info;
  std::shared_ptr<StreamConnectInfo> ep;
  if (type == Icecast) ep = std::make_shared<IcecastStreamConnectInfo>();
  else ep = std::make_shared<ShoutcastStreamConnectInfo>();
  // Scheme, port 1, path and blanks must all be stripped; the server is reached only through the
  // separate port field below.
  ep->address = " HTTP://127.0.0.1:1/ignored ";
  ep->port = static_cast<uint32_t>(port);
  ep->mount = "/live";
  info.streams.push_back(ep);
  return info;
}

// Short pauses between attempts, because several tests wait for up to five connections in a row.
Curl::ConnectionSettings FastRetry() {
  Curl::ConnectionSettings s;
  s.backoffFirst = 10ms;
  s.backoffMax = 20ms;
  return s;
}

TEST(InternetAudioReceiverTest, IcecastStreamWithMetadata) {
  ScriptServer server([](Peer& p) {
    p.Send("HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\nicy-metaint: 16\r\nicy-br: 128\r\n"
           "ice-audio-info: samplerate=44100;channels=2\r\n\r\n" +
           std::string(16, 'x') + MetaBlock("StreamTitle='A';", 1) + std::string(10, 'y'));
    // Holding the connection open keeps the stream from counting as lost, which the check for zero
    // stops below needs.
    p.WaitStop(60s);
  });
  auto rx = CreateInternetAudioReceiver();
  Sink sink;
  sink.Attach(*rx);
  InetAudioConnectInfo info = Describe(Icecast, server.Port());
  ASSERT_TRUE(rx->Connect(info));
  EXPECT_EQ(info.streams[0]->address, "127.0.0.1");  // the caller's record is rewritten
  // 16 bytes before the metadata block and 10 behind it. The last 10 cannot arrive before the
  // block has been passed, so the metadata is in as well.
  ASSERT_TRUE(testing_wait::WaitUntil([&] { return sink.Audio().size() == 26; })) << "audio so far: " << sink.Audio();
  EXPECT_TRUE(rx->IsConnected());
  // The server is still holding the connection here, so Disconnect has to end a transfer that is
  // idle but alive.
  EXPECT_TRUE(testing_wait::FinishesWithin(30s, [&] { rx->Disconnect(); }));
  EXPECT_EQ(sink.audio, std::string(16, 'x') + std::string(10, 'y'));
  ASSERT_EQ(sink.meta.size(), 1u);
  EXPECT_EQ(sink.meta[0], MetaBlock("StreamTitle='A';", 1).substr(1));
  // Channels and sample rate come from ice-audio-info, the bit rate from icy-br and the interval
  // from icy-metaint.
  EXPECT_EQ(sink.infoAtStart, (MetaAudioInfo{2, 128, 44100, 16}));
  EXPECT_EQ(sink.typeAtStart, AudioCodecMP3);
  EXPECT_EQ(sink.stops, 0);  // our own stop is no loss
  EXPECT_EQ(sink.errors, 0);
  EXPECT_FALSE(rx->IsConnected());
  EXPECT_EQ(rx->GetStreamType(), AudioCodecUndefined);
  EXPECT_EQ(rx->GetMetaAudioInfo(), MetaAudioInfo());
  const std::string request = server.Requests().at(0);
  EXPECT_TRUE(request.starts_with("GET /live HTTP/1.1\r\n")) << request;
  EXPECT_NE(request.find("Icy-MetaData: 1\r\n"), std::string::npos) << request;
}

TEST(InternetAudioReceiverTest, AnswersThatPassOrNot) {
  struct Case {
    const char* name;
    InternetServerType type;
    std::string answer;
    std::string audio;
  };
  const Case cases[] = {
      {"icy status", Shoutcast, "ICY 200 OK\r\nicy-br:128\r\ncontent-type:audio/mpeg\r\n\r\nAUDIO", "AUDIO"},
      {"bare line feeds", Icecast, "HTTP/1.0 200 OK\nContent-Type: audio/mpeg\n\nAUDIO", "AUDIO"},
      {"ogg is not known", Icecast, "HTTP/1.0 200 OK\r\nContent-Type: application/ogg\r\n\r\nAUDIO", ""},
      {"no content type", Icecast, "HTTP/1.0 200 OK\r\n\r\nAUDIO", ""},
  };
  for (const auto& c : cases) {
    ScriptServer server([&](Peer& p) {
      if (p.index == 0) p.Send(c.answer);  // then the stream is lost
      else p.WaitStop(60s);
    });
    auto rx = CreateInternetAudioReceiver(FastRetry());
    Sink sink;
    sink.Attach(*rx);
    ASSERT_TRUE(rx->Connect(Describe(c.type, server.Port()))) << c.name;
    // A second connection means the first answer is over and done with. This gives the cases that
    // expect no audio a definite point at which to check for its absence.
    ASSERT_TRUE(testing_wait::WaitUntil([&] { return server.Connections() >= 2; })) << c.name;
    rx->Disconnect();
    EXPECT_EQ(sink.audio, c.audio) << c.name;
    if (c.type == Shoutcast) {
      EXPECT_EQ(server.Requests()[0].find("Icy-MetaData"), std::string::npos) << c.name;
    }
  }
}

TEST(InternetAudioReceiverTest, OnlyTheFinalAnswerOfARedirectIsRead) {
  ScriptServer server([](Peer& p) {
    if (p.index == 0) {
      // Connection: close makes the client open a new connection for the relative location, so the
      // final answer is served as index 1.
      p.Send("HTTP/1.1 302 Found\r\nLocation: /final\r\nContent-Type: audio/mpeg\r\nicy-metaint: 2\r\n"
             "Content-Length: 0\r\nConnection: close\r\n\r\n");
    } else if (p.index == 1) {
      p.Send("HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n\r\nAUDIO");
    } else {
      p.WaitStop(60s);
    }
  });
  auto rx = CreateInternetAudioReceiver(FastRetry());
  Sink sink;
  sink.Attach(*rx);
  ASSERT_TRUE(rx->Connect(Describe(Icecast, server.Port())));
  ASSERT_TRUE(testing_wait::WaitUntil([&] { return server.Connections() >= 3; }));
  rx->Disconnect();
  // With an interval of 2 applied, "AU" would pass, then 'D' (68) would be read as a length byte
  // announcing 1088 metadata bytes, and "IO" would be swallowed.
  EXPECT_EQ(sink.audio, "AUDIO");  // the redirect's interval was never applied
  EXPECT_EQ(sink.infoAtStart.meta_interval, 0u);
}

TEST(InternetAudioReceiverTest, ErrorPagesAfterALossAreNotAudio) {
  ScriptServer server([](Peer& p) {
    switch (p.index) {
      case 0: p.Send("HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n\r\nAUDIO"); break;
      case 1: p.Send("HTTP/1.0 503 Service Unavailable\r\nContent-Type: text/html\r\n\r\n<html>503</html>"); break;
      case 2: p.Send("HTTP/1.0 404 Not Found\r\n\r\n<html>404</html>"); break;
      // The content type is acceptable here, so only the status can keep this body out of the
      // audio.
      case 3: p.Send("HTTP/1.0 500 Oops\r\nContent-Type: audio/mpeg\r\n\r\n<html>500</html>"); break;
      default: p.WaitStop(60s);
    }
  });
  auto rx = CreateInternetAudioReceiver(FastRetry());
  Sink sink;
  sink.Attach(*rx);
  ASSERT_TRUE(rx->Connect(Describe(Icecast, server.Port())));
  // The fifth connection proves that all four answers were dealt with and that none of the error
  // statuses ended the retries.
  ASSERT_TRUE(testing_wait::WaitUntil([&] { return server.Connections() >= 5; })) << "the receiver stopped asking";
  rx->Disconnect();
  EXPECT_EQ(sink.audio, "AUDIO");
  // One connection, lost once: the error pages after it are neither connections nor losses.
  EXPECT_EQ(sink.starts, 1);
  EXPECT_EQ(sink.stops, 1);
}

TEST(InternetAudioReceiverTest, RefusedServerKeepsTryingUntilDisconnect) {
  auto rx = CreateInternetAudioReceiver(FastRetry());
  Sink sink;
  sink.Attach(*rx);
  // Connect succeeds although nobody listens: it reports that the attempt was started, and the
  // refusals arrive through the error callback.
  ASSERT_TRUE(rx->Connect(Describe(Icecast, inet_testing::RefusedPort())));
  ASSERT_TRUE(testing_wait::WaitUntil([&] {
    // The transfer is still running and counting errors, so this read needs the sink's lock.
    std::lock_guard l(sink.m);
    return sink.errors >= 3;
  })) << "errors were not reported";
  EXPECT_TRUE(testing_wait::FinishesWithin(30s, [&] { rx->Disconnect(); }));
  EXPECT_FALSE(rx->Connect(InetAudioConnectInfo()));  // nothing to connect to
}

}  // namespace
}  // namespace media
