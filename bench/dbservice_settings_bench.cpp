// The service's file requests against the plain operations moving the same bytes, same run:
//  - range: a 16 MiB "download_file_range" of a warm file, request to last byte, against a
//    pread of the same range plus its send over a raw loopback connection (counter "ratio");
//  - settings: a 1 KB DiskStorage write then read of one key, against a plain write, fsync,
//    rename and read of the same file (counter "ratio");
//  - subscribed sessions: N sessions each ask 1,000 times for settings changes while a writer
//    changes a key every 0.2 s; a new client's login and a cached day select, against the same
//    two before those sessions came (counter "ratio"), and the time from closing all N sessions
//    until a new login is answered ("close_ms").
// The service runs in this process over a throwaway PostgreSQL cluster.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <poll.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "base/file_path.h"
#include "base/testing/percentile.h"
#include "base/testing/recording_debug_log.h"
#include "base/testing/temp_folder.h"
#include "dbengine/testing/pg_cluster.h"
#include "dbservice/db_service_brain.h"
#include "dbservice/service_config.h"
#include "dbservice/testing/in_process_service.h"
#include "dbservice/testing/wire_client.h"
#include "diag/environment.h"
#include "net/testing/loopback.h"

namespace {

using Clock = std::chrono::steady_clock;
using dbservice_testing::WireClient;

constexpr size_t kRange = 16u << 20;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The service with its download root and settings folder in `media`.
struct Service : dbservice_testing::InProcessService {
  Service() {
    dbservice_testing::QuietBenchLog();
    std::string bytes(kRange, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 + i / 4093);
    file = media.Path("media.bin");
    std::FILE* f = std::fopen(file.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    std::filesystem::create_directory(media.Path("settings"));
    auto cfg = Config();
    cfg->RootPath = std::wstring(media.Root().begin(), media.Root().end());
    cfg->LocalRootPath = media.PathW("settings");
    if (!Start(cfg).Silent().IsOk()) std::abort();
    client = std::make_unique<WireClient>(port);
    client->Send(client->Login("bench"));
    client->Receive();
  }
  // Gone before the service stops: a disconnect handled while the brain is being destroyed aborts.
  ~Service() { client.reset(); }

  testing_fs::TempFolder media;
  std::string file;
  std::unique_ptr<WireClient> client;
};

Service& TheService() {
  static Service service;
  return service;
}

// A connected loopback pair: one end sends, a thread drains the other.
struct RawPair {
  RawPair() {
    const uint16_t port = net_testing::FreePort();
    const int listener = net_testing::ListenLoopback(port, 1);
    out = net_testing::ConnectLoopback(port);
    in = accept(listener, nullptr, nullptr);
    close(listener);
  }
  ~RawPair() {
    close(out);
    close(in);
  }
  // Sends the bytes while the other end reads them all.
  void Move(const char* data, size_t size) {
    std::thread reader([&] {
      std::vector<char> chunk(1 << 16);
      for (size_t got = 0; got < size;) {
        const ssize_t n = recv(in, chunk.data(), chunk.size(), 0);
        if (n <= 0) return;
        got += static_cast<size_t>(n);
      }
    });
    for (size_t sent = 0; sent < size;) {
      const ssize_t n = send(out, data + sent, size - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    reader.join();
  }
  int out = -1, in = -1;
};

void BM_DownloadRange(benchmark::State& state) {
  Service& s = TheService();
  const std::string request = "{\"msg\":\"download_file_range\",\"msg_id\":7,\"file_path\":\"" + s.file +
                              "\",\"position_from\":0,\"size\":16777216}";
  RawPair raw;
  std::vector<char> buffer(kRange);
  const int fd = open(s.file.c_str(), O_RDONLY);
  double service = 0, anchor = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    // Drained as the anchor's reader drains: the client keeps no copy.
    s.client->Send(request);
    std::string text;
    s.client->Next(text, std::chrono::seconds(60));
    if (text.find("\"att\":16777216") == std::string::npos) state.SkipWithError("short range");
    size_t got = s.client->DropBuffered();
    while (got < kRange) {
      const ssize_t n = recv(s.client->Fd(), buffer.data(), std::min<size_t>(1 << 16, kRange - got), 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    service += Seconds(start);
    start = Clock::now();
    for (size_t got = 0; got < kRange;) {
      const ssize_t n = pread(fd, buffer.data() + got, kRange - got, static_cast<off_t>(got));
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    raw.Move(buffer.data(), kRange);
    anchor += Seconds(start);
  }
  close(fd);
  const double mb = static_cast<double>(kRange) * static_cast<double>(state.iterations()) / 1e6;
  state.counters["service_MBps"] = mb / service;
  state.counters["anchor_MBps"] = mb / anchor;
  state.counters["ratio"] = anchor / service;
}
BENCHMARK(BM_DownloadRange)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SettingsRoundTrip(benchmark::State& state) {
  Service& s = TheService();
  const std::string text(1024, 's');
  const std::string write = R"({"msg":"insert_or_update_settings_msg","msg_id":8,"key":"bench/k","storage_type":"DiskStorage",)"
                            R"("type":"TextSettings","text_data":")" + text + "\"}";
  const std::string read = R"({"msg":"select_settings_by_key","msg_id":9,"key":"bench/k","storage_type":"DiskStorage"})";
  const std::string plain = s.media.Path("plain"), temp = s.media.Path("plain.tmp");
  std::vector<char> buffer(4096);
  double service = 0, anchor = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    s.client->Send(write);
    s.client->Receive();
    s.client->Send(read);
    if (WireClient::Text(s.client->Receive(), L"text_data").size() != text.size()) state.SkipWithError("no read");
    service += Seconds(start);
    start = Clock::now();
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) state.SkipWithError("write");
    fsync(fd);
    close(fd);
    rename(temp.c_str(), plain.c_str());
    fd = open(plain.c_str(), O_RDONLY);
    if (::read(fd, buffer.data(), buffer.size()) != static_cast<ssize_t>(text.size())) state.SkipWithError("read");
    close(fd);
    anchor += Seconds(start);
  }
  state.counters["service_per_s"] = static_cast<double>(state.iterations()) / service;
  state.counters["anchor_per_s"] = static_cast<double>(state.iterations()) / anchor;
  state.counters["ratio"] = anchor / service;
}
BENCHMARK(BM_SettingsRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Seconds for a new client to connect and log in, plus a cached day select on it.
double LoginAndSelect(int port, int n) {
  const std::string select = R"({"msg":"select_schedule_blocks","msg_id":2,"schedule_id":1,"plist_type":"Block",)"
                             R"("datetime_from":0,"datetime_to":86400000})";
  const auto start = Clock::now();
  WireClient c(port);
  c.Send(c.Login("probe" + std::to_string(n)));
  if (WireClient::Text(c.Receive(), L"msg") != L"success_login_result") return -1;
  c.Send(select);
  const JSON::Value reply = c.Receive();
  if (WireClient::Number(reply, L"ack_msg_id") != 2 || WireClient::Text(reply, L"msg") == L"error") return -1;
  return Seconds(start);
}

// The median of the probe over `rounds` rounds, each after the settings writer's next change.
double ProbeMedian(int port, int rounds, int& n) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    times.push_back(LoginAndSelect(port, n++));
  }
  return testing_stats::Percentile(times, 50);
}

// Sessions that each hold `asks` settings subscriptions and read whatever is pushed to them.
struct SubscribedSessions {
  SubscribedSessions(int port, int count, int asks) {
    const std::string ask = R"({"msg":"subscribe_settings_changes_request","msg_id":2})";
    std::string frames;
    for (int i = 0; i < asks; ++i) frames += ask + '\0';
    for (int i = 0; i < count; ++i) {
      auto c = std::make_unique<WireClient>(port);
      c->Send(c->Login("subscriber" + std::to_string(i)));
      c->Receive();
      c->SendBytes(frames);
      for (int k = 0; k < asks; ++k) c->Receive();
      clients.push_back(std::move(c));
    }
    reader = std::thread([this] { _Drain(); });
  }
  ~SubscribedSessions() { Close(); }
  void Close() {
    stop = true;
    if (reader.joinable()) reader.join();
    clients.clear();
  }

  std::vector<std::unique_ptr<WireClient>> clients;
  std::atomic<bool> stop{false};
  std::thread reader;

 private:
  void _Drain() {
    std::vector<pollfd> fds;
    for (const auto& c : clients) fds.push_back({c->Fd(), POLLIN, 0});
    std::vector<char> chunk(1 << 16);
    while (!stop) {
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (auto& p : fds)
        if (p.revents & POLLIN) (void)recv(p.fd, chunk.data(), chunk.size(), 0);
    }
  }
};

// Changes one DiskStorage key every 0.2 s until stopped.
struct SettingsWriter {
  explicit SettingsWriter(int port) : client(port) {
    client.Send(client.Login("writer"));
    client.Receive();
    thread = std::thread([this] {
      for (int i = 0; !stop; ++i) {
        client.Send(R"({"msg":"insert_or_update_settings_msg","msg_id":3,"key":"bench/watched",)"
                    R"("storage_type":"DiskStorage","type":"TextSettings","text_data":"v)" +
                    std::to_string(i) + "\"}");
        client.ReceiveNamed(L"insert_or_update_settings_result");
        for (int w = 0; w < 4 && !stop; ++w) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  ~SettingsWriter() {
    stop = true;
    thread.join();
  }
  WireClient client;
  std::atomic<bool> stop{false};
  std::thread thread;
};

void BM_SubscribedSessions(benchmark::State& state) {
  Service& s = TheService();
  const int count = static_cast<int>(state.range(0));
  int n = 0;
  double ratio = 0, closeMs = 0, alone = 0, loaded = 0;
  for (auto _ : state) {
    state.PauseTiming();
    LoginAndSelect(s.port, n++);  // loads the day into the cache
    {
      SettingsWriter writer(s.port);
      alone = ProbeMedian(s.port, 21, n);
      SubscribedSessions sessions(s.port, count, 1000);
      state.ResumeTiming();
      loaded = ProbeMedian(s.port, 21, n);
      state.PauseTiming();
      const auto start = Clock::now();
      sessions.Close();
      LoginAndSelect(s.port, n++);
      closeMs += 1e3 * Seconds(start);
    }
    ratio += alone / loaded;
    state.ResumeTiming();
  }
  const double rounds = static_cast<double>(state.iterations());
  state.counters["alone_us"] = 1e6 * alone;
  state.counters["loaded_us"] = 1e6 * loaded;
  state.counters["ratio"] = ratio / rounds;
  state.counters["close_ms"] = closeMs / rounds;
}
BENCHMARK(BM_SubscribedSessions)->Arg(300)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
