#include "inet/curl_connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/finishes_within.h"
#include "base/testing/recording_debug_log.h"
#include "base/testing/wait_until.h"
#include "inet/stream_connect_info.h"
#include "inet/testing/curl_event_log.h"
#include "inet/testing/script_server.h"

namespace Curl {
namespace {

using namespace std::chrono_literals;
using inet_testing::CurlEventLog;
using inet_testing::Peer;
using inet_testing::ScriptServer;
using E = ICurlCallback::Events;

const char kAudioHeader[] = "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n\r\n";

// Sends a header and then data until the server stops.
void Stream(Peer& p) {
  if (!p.Send(kAudioHeader)) return;
  while (p.Send(std::string(1000, 'a')) && !p.WaitStop(10ms)) {
  }
}

bool HasError(const ErrInfo& err, const std::wstring& text) {
  return !err.IsOk() && err.GetErrorStr() == text;
}

TEST(CurlConnectionTest, RedirectGivesTwoHeaderBlocks) {
  ScriptServer server([](Peer& p) {
    if (p.index == 0) {
      p.Send("HTTP/1.1 302 Found\r\nLocation: /final\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } else {
      p.Send("HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\nX-Flag:\r\n\r\nbody");
    }
  });
  CurlEventLog log;
  Connection conn(&log);
  ASSERT_TRUE(conn.Open(server.Url("/start").c_str(), 1, {}).IsOk());
  const ErrInfo result = conn.Execute();
  ASSERT_TRUE(result.IsOk()) << std::string(result.GetErrorStr().begin(), result.GetErrorStr().end());
  using P = std::pair<E, long>;
  EXPECT_THAT(log.Sequence(),
              testing::ElementsAre(P{E::HeaderStart, 302}, P{E::HeaderStop, 302}, P{E::HeaderStart, 200},
                                   P{E::HeaderStop, 200}, P{E::DownloadStart, 0}, P{E::DownloadStop, 0}));
  EXPECT_EQ(log.Body(), "body");
  ASSERT_EQ(log.Headers().size(), 2u);
  EXPECT_TRUE(log.Headers()[1].starts_with("HTTP/1.0 200 OK\r\n"));
  const auto responses = conn.GetResponses();
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_EQ(responses[0]->status, 302);
  EXPECT_EQ(responses[1]->status, 200);
  EXPECT_EQ(responses[1]->GetHeader("CONTENT-TYPE"), "audio/mpeg");
  EXPECT_EQ(responses[1]->GetHeader("x-flag:"), "");
  EXPECT_EQ(responses[1]->GetHeader(""), "");
  EXPECT_TRUE(server.Requests()[1].starts_with("GET /final "));
}

TEST(CurlConnectionTest, OnlyHttpAndHttpsAreReached) {
  ScriptServer server([](Peer& p) {
    p.Send("HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\nContent-Length: 0\r\n\r\n");
  });
  for (const std::string& url : {std::string("file:///etc/passwd"), server.Url("/x")}) {
    CurlEventLog log;
    Connection conn(&log);
    conn.Open(url.c_str(), 0, {});
    EXPECT_FALSE(conn.Execute().IsOk()) << url;
    EXPECT_EQ(log.Body(), "") << url;
  }
}

TEST(CurlConnectionTest, SecondStartIsRefusedUntilClosed) {
  ScriptServer server(Stream);
  CurlEventLog log;
  Connection conn(&log);
  ASSERT_TRUE(conn.Open(server.Url("/live").c_str(), 1, {}).IsOk());
  ASSERT_TRUE(conn.Start().IsOk());
  const std::wstring refused = L"Connection::ExecuteAsync or Start already running";
  EXPECT_TRUE(HasError(conn.Start(), refused));
  ASSERT_TRUE(testing_wait::WaitUntil([&] { return log.Count(E::DownloadStart) > 0; })) << "no data from the stream";
  conn.RequestToStop();
  // Stopped but not joined: a new thread must not replace the attached one.
  EXPECT_TRUE(HasError(conn.Start(), refused));
  EXPECT_TRUE(testing_wait::FinishesWithin(30s, [&] { conn.Close(); }));
  EXPECT_TRUE(conn.Start().IsOk());  // after Close the stored URL is set up again
  ASSERT_TRUE(testing_wait::WaitUntil([&] { return log.Count(E::DownloadStart) > 1; }))
      << "the restarted stream brought no data";
  EXPECT_TRUE(testing_wait::FinishesWithin(30s, [&] { conn.Close(); }));
  EXPECT_EQ(log.Count(E::Error), 0u);
}

TEST(CurlConnectionTest, StopFromCallbackEndsExecuteCleanlyButFailsSendRequest) {
  ScriptServer server(Stream);
  CurlEventLog log;
  Connection conn(&log);
  log.hook = [&](E event) {
    if (event == E::DownloadStart) conn.RequestToStop();
  };
  ASSERT_TRUE(conn.Open(server.Url("/live").c_str(), 1, {}).IsOk());
  ErrInfo result(__func__, __FILE__, __LINE__);
  ASSERT_TRUE(testing_wait::FinishesWithin(30s, [&] { result = conn.Execute(); }));
  EXPECT_TRUE(result.IsOk());
  EXPECT_EQ(log.Count(E::DownloadStop), 1u);
  EXPECT_EQ(log.Count(E::Error), 0u);

  ASSERT_TRUE(conn.Open(server.Url("/live").c_str(), 1, {}).IsOk());
  ASSERT_TRUE(testing_wait::FinishesWithin(30s, [&] { result = conn.SendRequest("/other", {}, nullptr, 0); }));
  EXPECT_FALSE(result.IsOk());
  EXPECT_EQ(log.Count(E::Error), 1u);
  EXPECT_TRUE(server.Requests().back().starts_with("GET /other "));
  conn.Close();
}

TEST(CurlConnectionTest, RequestHeadersAreSentOnceAfterReopening) {
  ScriptServer server([](Peer& p) { p.Send(kAudioHeader); });
  CurlEventLog log;
  Connection conn(&log);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(conn.Open(server.Url("/live").c_str(), 1, {{"Icy-MetaData", "1"}}).IsOk());
    EXPECT_TRUE(conn.Execute().IsOk());
  }
  ASSERT_TRUE(conn.Open(server.Url("/live").c_str(), 1, {{"Icy-MetaData", "1"}}).IsOk());
  EXPECT_TRUE(conn.SendRequest("/plain", {}, nullptr, 0).IsOk());
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    const std::string& r = requests[i];
    EXPECT_EQ(r.find("Icy-MetaData: 1"), r.rfind("Icy-MetaData: 1")) << r;
    EXPECT_NE(r.find("Icy-MetaData: 1"), std::string::npos) << r;
  }
  EXPECT_EQ(requests[3].find("Icy-MetaData"), std::string::npos);
  conn.Close();
}

// Pauses of 50, 100, 200 ms at least between the first four passes (each marked by `event`):
// a busy machine makes them longer, never shorter.
void ExpectDoublingPauses(const CurlEventLog& log, E event) {
  std::vector<std::chrono::steady_clock::time_point> passes;
  for (const auto& e : log.EventsSeen()) {
    if (e.event == event) passes.push_back(e.at);
  }
  ASSERT_GE(passes.size(), 4u);
  for (size_t i = 1; i < 4; ++i) {
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(passes[i] - passes[i - 1]);
    EXPECT_GE(gap.count(), (50 << (i - 1)) - 5) << i;
  }
}

TEST(CurlConnectionTest, RefusingServerIsRetriedWithGrowingPausesAndLoggedOnce) {
  testing_log::ScopedProcessLog records;
  CurlEventLog log;
  ConnectionSettings settings;
  settings.backoffFirst = 50ms;
  Connection conn(&log, settings);
  const std::string url = "http://127.0.0.1:" + std::to_string(inet_testing::RefusedPort()) + "/";
  ASSERT_TRUE(conn.Open(url.c_str(), 1, {}).IsOk());
  ASSERT_TRUE(conn.Start().IsOk());
  ASSERT_TRUE(testing_wait::WaitUntil([&] { return log.Count(E::Error) >= 4; }))
      << "the connection gave up on a refusing server";
  EXPECT_TRUE(testing_wait::FinishesWithin(30s, [&] { conn.Close(); }));
  ExpectDoublingPauses(log, E::Error);
  size_t logged = 0;
  for (const auto& r : records->Records()) logged += r.find(L"stream transfer") != std::wstring::npos;
  EXPECT_EQ(logged, 1u);
}

// A source outage: the server answers, but with an error page. That is no accepted answer,
// so the pauses keep growing as for a refusing server.
TEST(CurlConnectionTest, ErrorPagesDoNotResetTheBackoff) {
  ScriptServer server([](Peer& p) { p.Send("HTTP/1.0 404 Not Found\r\n\r\n<html>404</html>"); });
  CurlEventLog log;
  ConnectionSettings settings;
  settings.backoffFirst = 50ms;
  Connection conn(&log, settings);
  ASSERT_TRUE(conn.Open(server.Url("/live").c_str(), 1, {}).IsOk());
  ASSERT_TRUE(conn.Start().IsOk());
  ASSERT_TRUE(testing_wait::WaitUntil([&] { return log.Count(E::DownloadStop) >= 4; }))
      << "the connection gave up on an answering server";
  EXPECT_TRUE(testing_wait::FinishesWithin(30s, [&] { conn.Close(); }));
  EXPECT_EQ(log.Body().substr(0, 16), "<html>404</html>");  // the page came as body bytes
  ExpectDoublingPauses(log, E::HeaderStart);
}

TEST(CurlConnectionTest, StopCutsTheBackoffPauseShort) {
  CurlEventLog log;
  ConnectionSettings settings;
  settings.backoffFirst = 60s;
  Connection conn(&log, settings);
  const std::string url = "http://127.0.0.1:" + std::to_string(inet_testing::RefusedPort()) + "/";
  ASSERT_TRUE(conn.Open(url.c_str(), 1, {}).IsOk());
  ASSERT_TRUE(conn.Start().IsOk());
  ASSERT_TRUE(testing_wait::WaitUntil([&] { return log.Count(E::Error) >= 1; }));
  EXPECT_TRUE(testing_wait::FinishesWithin(30s, [&] { conn.Close(); }))
      << "Close waited for the back-off pause";
}

TEST(CurlConnectionTest, SilentOrStalledServerEndsThePass) {
  const std::function<void(Peer&)> scripts[] = {
      [](Peer& p) { p.WaitStop(60s); },  // accepts and sends nothing
      [](Peer& p) {
        p.Send(std::string(kAudioHeader) + "abc");
        p.WaitStop(60s);
      },
  };
  for (const auto& script : scripts) {
    ScriptServer server(script);
    CurlEventLog log;
    ConnectionSettings settings;
    settings.lowSpeedSeconds = 1;
    Connection conn(&log, settings);
    ASSERT_TRUE(conn.Open(server.Url("/live").c_str(), 1, {}).IsOk());
    ErrInfo result(__func__, __FILE__, __LINE__);
    ASSERT_TRUE(testing_wait::FinishesWithin(30s, [&] { result = conn.Execute(); }))
        << "a stalled server held the transfer";
    EXPECT_EQ(result.GetErrorCode(), static_cast<unsigned>(CURLE_OPERATION_TIMEDOUT));
    EXPECT_EQ(log.Count(E::Error), 1u);
  }
}

TEST(CurlConnectionTest, OversizedHeaderEndsTheTransfer) {
  ScriptServer server([](Peer& p) {
    p.Send("HTTP/1.0 200 OK\r\n");
    for (int i = 0; i < 80 && p.Send("x-filler: " + std::string(1000, 'f') + "\r\n"); ++i) {
    }
    p.Send("\r\nbody");
  });
  CurlEventLog log;
  Connection conn(&log);
  ASSERT_TRUE(conn.Open(server.Url("/").c_str(), 0, {}).IsOk());
  EXPECT_FALSE(conn.Execute().IsOk());
  EXPECT_EQ(log.Body(), "");
  EXPECT_TRUE(log.Headers().empty());
}

TEST(CurlConnectionTest, VerboseLogHidesCredentials) {
  testing_log::ScopedProcessLog records;
  records->SetLogLevel(3);
  ScriptServer server([](Peer& p) {
    if (p.request.find("Authorization:") == std::string::npos) {
      p.Send("HTTP/1.0 401 No\r\nWWW-Authenticate: Basic realm=\"x\"\r\nContent-Length: 0\r\n\r\n");
    } else {
      p.Send(kAudioHeader);
    }
  });
  CurlEventLog log;
  Connection conn(&log);
  const std::string url = "http://user:s3cretPw@127.0.0.1:" + std::to_string(server.Port()) + "/live";
  ASSERT_TRUE(conn.Open(url.c_str(), 3, {}).IsOk());
  ASSERT_TRUE(conn.Execute().IsOk());
  ASSERT_NE(server.Requests().back().find("Authorization: Basic"), std::string::npos);
  std::string encoded = media::base64_encoder("user:s3cretPw");
  bool sawAuthorization = false;
  for (const auto& r : records->Records()) {
    EXPECT_EQ(r.find(L"s3cretPw"), std::wstring::npos) << r;
    EXPECT_EQ(r.find(std::wstring(encoded.begin(), encoded.end())), std::wstring::npos) << r;
    EXPECT_EQ(r.find(L"user:"), std::wstring::npos) << r;
    sawAuthorization |= r.find(L"Authorization: ***") != std::wstring::npos;
  }
  EXPECT_TRUE(sawAuthorization) << "verbose output did not reach the log";
  EXPECT_EQ(Connection::MaskUrl("http://u:p@h:1/x"), "http://***@h:1/x");
}

TEST(CurlConnectionTest, UrlPartsRoundTrip) {
  const URL parts = Connection::SplitUrl("https://u:p@example.org:8443/a%20b");
  EXPECT_EQ(parts.scheme, "https");
  EXPECT_EQ(parts.host, "example.org");
  EXPECT_EQ(parts.port, "8443");
  EXPECT_EQ(parts.path, "/a b");
  EXPECT_EQ(parts.user, "u");
  EXPECT_EQ(parts.password, "p");
  EXPECT_EQ(Connection::BuildUrl(parts), "https://u:p@example.org:8443/a%20b");
  EXPECT_EQ(Connection::SplitUrl("::not a url").host, "");
}

}  // namespace
}  // namespace Curl
