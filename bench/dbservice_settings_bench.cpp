// The service's file requests against the plain operations moving the same bytes, same run:
//  - range: a 16 MiB "download_file_range" of a warm file, request to last byte, against a
//    pread of the same range plus its send over a raw loopback connection (counter "ratio");
//  - settings: a 1 KB DiskStorage write then read of one key, against a plain write, fsync,
//    rename and read of the same file (counter "ratio").
// The service runs in this process over a throwaway PostgreSQL cluster.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <cstdio>
#include <thread>

#include "base/file_path.h"
#include "base/testing/recording_debug_log.h"
#include "base/testing/temp_folder.h"
#include "dbengine/testing/pg_cluster.h"
#include "dbservice/db_service_brain.h"
#include "dbservice/run_service.h"
#include "dbservice/service_config.h"
#include "dbservice/testing/local_service_config.h"
#include "dbservice/testing/wire_client.h"
#include "net/testing/loopback.h"
#include "diag/environment.h"

namespace {

using Clock = std::chrono::steady_clock;
using dbservice_testing::WireClient;

constexpr size_t kRange = 16u << 20;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct Service {
  Service() {
    Environment::SetDebugLogFactory([] {
      auto log = std::make_shared<testing_log::RecordingDebugLog>();
      log->SetLogLevel(0);
      return log;
    });
    auto& pg = testing_pg::PgCluster::Instance();
    const std::string db = pg.CreateDatabase();
    pg.ExecFile(db, fs::GetFileParentPath(fs::GetRunningModuleName(true, true, 0)) + "/sql/schema.sql");
    std::string bytes(kRange, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 + i / 4093);
    file = tmp.Path("media.bin");
    std::FILE* f = std::fopen(file.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    std::filesystem::create_directory(tmp.Path("settings"));
    port = dbservice_testing::FreePort();
    auto cfg = dbservice_testing::LocalServiceConfig(port, db, pg.Port());
    cfg->RootPath = std::wstring(tmp.Root().begin(), tmp.Root().end());
    cfg->LocalRootPath = tmp.PathW("settings");
    Core::BaseBrainInfo info = VelmarDbService::ServiceBrainInfo();
    info.storageRootPath = tmp.PathW("store");
    info.initialValues.push_back({VelmarDbService::ServiceConfigTypeId, cfg});
    brain = std::make_unique<VelmarDbService::Brain>(info);
    if (!brain->Init().Silent().IsOk() || !brain->Start().IsOk()) std::abort();
    brain->DoVoidFuncSync([] {});
    client = std::make_unique<WireClient>(port);
    client->Send(client->Login("bench"));
    client->Receive();
  }
  // Stopped before it goes: a disconnect handled while the brain is being destroyed aborts.
  ~Service() {
    client.reset();
    brain->Stop();
    brain->Deinit();
    brain.reset();
  }

  testing_fs::TempFolder tmp;
  std::string file;
  int port = 0;
  std::unique_ptr<VelmarDbService::Brain> brain;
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
  const std::string plain = s.tmp.Path("plain"), temp = s.tmp.Path("plain.tmp");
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

}  // namespace
