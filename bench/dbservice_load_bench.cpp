// The service under client load, against raw loopback sockets moving the same bytes in the same
// run:
//  - logins: 10 connectors each connect, log in, read the reply and close, against a raw server
//    that reads one frame, writes the same reply bytes and closes (counter "ratio");
//  - scenario: N logged-in clients each replay "select_networks" request by request: replies/s,
//    p50 and p99 in microseconds and RSS, against a raw ping-pong of the same request and reply
//    bytes over N socket pairs (counter "ratio").
// The service runs in this process over a throwaway PostgreSQL cluster.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <thread>
#include <vector>

#include "base/file_path.h"
#include "base/testing/recording_debug_log.h"
#include "base/testing/temp_folder.h"
#include "dbengine/testing/pg_cluster.h"
#include "dbservice/db_service_brain.h"
#include "dbservice/run_service.h"
#include "dbservice/service_config.h"
#include "dbservice/testing/wire_client.h"
#include "diag/environment.h"

namespace {

using Clock = std::chrono::steady_clock;
using dbservice_testing::WireClient;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

long RssKiB() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

const std::string kLogin =
    R"({"client_id":"c","client_type":"None","login":"pelur","msg":"login","msg_id":1,"password":"pelur"})";
const std::string kSelect = R"({"msg":"select_networks","msg_id":2})";

struct Service {
  Service() {
    Environment::SetDebugLogFactory([] {
      auto log = std::make_shared<testing_log::RecordingDebugLog>();
      log->SetLogLevel(0);  // the records a run writes whatever the level only
      return log;
    });
    auto& pg = testing_pg::PgCluster::Instance();
    const std::string db = pg.CreateDatabase();
    pg.ExecFile(db, fs::GetFileParentPath(fs::GetRunningModuleName(true, true, 0)) + "/sql/schema.sql");
    pg.Exec(db, "insert into networks (name) values ('North'), ('South')");
    port = dbservice_testing::FreePort();
    auto cfg = std::make_shared<VelmarDbService::ServiceConfigValue>();
    cfg->TcpServerPort = static_cast<uint32_t>(port);
    cfg->DbConfig.DbName = std::wstring(db.begin(), db.end());
    cfg->DbConfig.DbUser = L"postgres";
    cfg->DbConfig.DbHost = L"127.0.0.1";
    cfg->DbConfig.DbPort = static_cast<uint32_t>(pg.Port());
    Core::BaseBrainInfo info = VelmarDbService::ServiceBrainInfo();
    info.storageRootPath = std::wstring(tmp.Root().begin(), tmp.Root().end());
    info.initialValues.push_back({VelmarDbService::ServiceConfigTypeId, cfg});
    brain = std::make_unique<VelmarDbService::Brain>(info);
    if (!brain->Init().Silent().IsOk() || !brain->Start().IsOk()) std::abort();
    brain->DoVoidFuncSync([] {});
    // The reply bytes the raw anchors send back.
    WireClient c(port);
    c.Send(kLogin);
    c.Next(loginReply);
    c.Send(kSelect);
    c.Next(selectReply);
  }

  testing_fs::TempFolder tmp;
  int port = 0;
  std::unique_ptr<VelmarDbService::Brain> brain;
  std::string loginReply;
  std::string selectReply;
};

Service& TheService() {
  static Service service;
  return service;
}

// A listener that answers one frame per connection with the reply and closes.
class RawServer {
 public:
  explicit RawServer(std::string reply) : _reply(std::move(reply) + std::string(1, '\0')) {
    _port = dbservice_testing::FreePort();
    _fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(_port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(_fd, 128);
    _thread = std::thread([this] {
      for (;;) {
        const int c = accept(_fd, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        ssize_t n = 0;
        while ((n = recv(c, buf, sizeof(buf), 0)) > 0 && std::find(buf, buf + n, '\0') == buf + n) {
        }
        send(c, _reply.data(), _reply.size(), MSG_NOSIGNAL);
        close(c);
      }
    });
  }
  ~RawServer() {
    shutdown(_fd, SHUT_RDWR);
    close(_fd);
    _thread.join();
  }
  int Port() const { return _port; }

 private:
  std::string _reply;
  int _port = 0;
  int _fd = -1;
  std::thread _thread;
};

// Each of the threads runs fn `calls` times; the wall time.
template <class Fn>
double Timed(int threads, int calls, Fn fn) {
  const auto start = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      for (int i = 0; i < calls; ++i) fn(t);
    });
  for (auto& th : pool) th.join();
  return Seconds(start);
}

void BM_Logins(benchmark::State& state) {
  Service& service = TheService();
  RawServer raw(service.loginReply);
  const int threads = 10, calls = 50;
  double serviceSeconds = 0, rawSeconds = 0;
  std::atomic<int> counter{0};
  for (auto _ : state) {
    serviceSeconds += Timed(threads, calls, [&](int) {
      WireClient c(service.port);
      std::string id = std::to_string(counter.fetch_add(1));
      c.Send(R"({"client_id":"l)" + id + R"(","client_type":"None","login":"pelur","msg":"login","msg_id":1,"password":"pelur"})");
      std::string reply;
      c.Next(reply);
    });
    rawSeconds += Timed(threads, calls, [&](int) {
      WireClient c(raw.Port());
      c.Send(kLogin);
      std::string reply;
      c.Next(reply);
    });
  }
  const double n = static_cast<double>(state.iterations()) * threads * calls;
  state.counters["logins_per_s"] = n / serviceSeconds;
  state.counters["raw_per_s"] = n / rawSeconds;
  state.counters["ratio"] = rawSeconds / serviceSeconds;
}
BENCHMARK(BM_Logins)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Scenario(benchmark::State& state) {
  Service& service = TheService();
  const int clients = static_cast<int>(state.range(0));
  const int calls = 30;  // each reply opens a database session: the database bounds the rate
  std::vector<std::unique_ptr<WireClient>> conns;
  for (int i = 0; i < clients; ++i) {
    conns.push_back(std::make_unique<WireClient>(service.port));
    conns.back()->Send(R"({"client_id":"s)" + std::to_string(i) +
                       R"(","client_type":"None","login":"pelur","msg":"login","msg_id":1,"password":"pelur"})");
    std::string reply;
    conns.back()->Next(reply);
  }
  // The anchor: the same request and reply bytes over plain socket pairs with an echo thread each.
  std::vector<int> ends;
  std::vector<std::thread> echoes;
  const std::string replyFrame = service.selectReply + std::string(1, '\0');
  for (int i = 0; i < clients; ++i) {
    int pair[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
    ends.push_back(pair[0]);
    echoes.emplace_back([fd = pair[1], &replyFrame] {
      char buf[4096];
      ssize_t n = 0;
      while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) send(fd, replyFrame.data(), replyFrame.size(), MSG_NOSIGNAL);
      close(fd);
    });
  }
  std::vector<std::vector<double>> latencies(clients);
  double serviceSeconds = 0, rawSeconds = 0;
  for (auto _ : state) {
    serviceSeconds += Timed(clients, calls, [&](int t) {
      const auto start = Clock::now();
      conns[t]->Send(kSelect);
      std::string reply;
      conns[t]->Next(reply);
      latencies[t].push_back(Seconds(start) * 1e6);
    });
    rawSeconds += Timed(clients, calls, [&](int t) {
      const std::string frame = kSelect + std::string(1, '\0');
      send(ends[t], frame.data(), frame.size(), MSG_NOSIGNAL);
      size_t got = 0;
      char buf[4096];
      while (got < replyFrame.size()) {
        const ssize_t n = recv(ends[t], buf, sizeof(buf), 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
    });
  }
  for (int fd : ends) shutdown(fd, SHUT_RDWR);
  for (auto& e : echoes) e.join();
  for (int fd : ends) close(fd);
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  const double n = static_cast<double>(state.iterations()) * clients * calls;
  state.counters["replies_per_s"] = n / serviceSeconds;
  state.counters["raw_per_s"] = n / rawSeconds;
  state.counters["ratio"] = rawSeconds / serviceSeconds;
  state.counters["p50_us"] = all[all.size() / 2];
  state.counters["p99_us"] = all[all.size() * 99 / 100];
  state.counters["rss_kib"] = static_cast<double>(RssKiB());
}
BENCHMARK(BM_Scenario)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
