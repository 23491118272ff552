// An ICY stream from a loopback server through the receiver (Curl::Connection, header, splitter)
// beside plain libcurl reading the same bytes into a discarding callback, in the same run.
// Counter "vs_plain_curl": the receiver's throughput over plain libcurl's (goal: >= 0.8).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>

#include "inet/inet_audio_receiver.h"
#include "inet/testing/script_server.h"

namespace {

constexpr size_t kInterval = 16000;
constexpr size_t kStreamBytes = 25 * 1024 * 1024;

// The body: 16000 audio bytes and an empty metadata block, over and over.
const std::string& Body() {
  static const std::string body = [] {
    std::string s;
    s.reserve(kStreamBytes + kInterval);
    while (s.size() < kStreamBytes) {
      s.append(kInterval, 'a');
      s.push_back('\0');
    }
    return s;
  }();
  return body;
}

size_t AudioBytes() { return Body().size() / (kInterval + 1) * kInterval; }

void Serve(inet_testing::Peer& p) {
  if (!p.Send("HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\nicy-metaint: 16000\r\n\r\n")) return;
  const std::string& body = Body();
  for (size_t pos = 0; pos < body.size(); pos += 1 << 20) {
    if (!p.Send(body.substr(pos, 1 << 20))) return;
  }
  p.WaitStop(std::chrono::seconds(60));  // the client ends the stream
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Receiver(int port) {
  std::atomic<size_t> got{0};
  auto rx = media::CreateInternetAudioReceiver();
  rx->SetMediaDataCallback([&](unsigned char*, unsigned long n) { got += n; });
  media::InetAudioConnectInfo info;
  auto ep = std::make_shared<media::IcecastStreamConnectInfo>();
  ep->address = "127.0.0.1";
  ep->port = static_cast<uint32_t>(port);
  ep->mount = "/live";
  info.streams.push_back(ep);
  const auto start = std::chrono::steady_clock::now();
  rx->Connect(info);
  while (got < AudioBytes()) std::this_thread::sleep_for(std::chrono::microseconds(200));
  const double seconds = Seconds(start);
  rx->Disconnect();
  return seconds;
}

size_t Discard(char*, size_t size, size_t count, void* user) {
  auto* got = static_cast<size_t*>(user);
  *got += size * count;
  return *got >= Body().size() ? 0 : size * count;  // all in: end the transfer
}

double PlainCurl(int port) {
  size_t got = 0;
  CURL* curl = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/live";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Discard);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &got);
  const auto start = std::chrono::steady_clock::now();
  curl_easy_perform(curl);
  const double seconds = Seconds(start);
  curl_easy_cleanup(curl);
  return seconds;
}

void BM_ReceiverVsPlainCurl(benchmark::State& state) {
  inet_testing::ScriptServer server(Serve);
  // Best of interleaved rounds: the machine's noise hits both sides alike.
  double ours = 1e30, plain = 1e30;
  for (auto _ : state) {
    plain = std::min(plain, PlainCurl(server.Port()));
    ours = std::min(ours, Receiver(server.Port()));
  }
  state.SetBytesProcessed(int64_t(state.iterations() * Body().size()));
  state.counters["vs_plain_curl"] = plain / ours;
}
BENCHMARK(BM_ReceiverVsPlainCurl)->Unit(benchmark::kMillisecond)->Iterations(8)->UseRealTime();

}  // namespace
