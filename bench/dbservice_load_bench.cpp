// The service under client load, against raw loopback sockets moving the same bytes in the same
// run:
//  - logins: 10 connectors each connect, log in, read the reply and close, against a raw server
//    that reads one frame, writes the same reply bytes and closes (counter "ratio");
//  - scenario: N logged-in clients each replay "select_networks" request by request: replies/s,
//    p50 and p99 in microseconds and RSS, against a raw ping-pong of the same request and reply
//    bytes over N socket pairs (counter "ratio");
//  - warm block select: the same with "select_schedule_blocks" of one cached 2 KB block;
//  - change fan-out: one editor begins and ends the edit of a 2 KB block while 100 or 1,000
//    clients subscribe to it: the end-edit reply's latency and the time from that reply until
//    the last subscriber has its "block_change_event" (p50/p99 over the rounds, microseconds).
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
#include "dbservice/testing/local_service_config.h"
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
    pg.Exec(db, "insert into networks (name) values ('North'), ('South');"
                "insert into schedules (name, network_id) values ('N1', 1)");
    port = dbservice_testing::FreePort();
    auto cfg = dbservice_testing::LocalServiceConfig(port, db, pg.Port());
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
  }
  // Stopped before the statics go: its threads must not outlive what they use.
  ~Service() {
    brain->Stop();
    brain.reset();
  }

  testing_fs::TempFolder tmp;
  int port = 0;
  std::unique_ptr<VelmarDbService::Brain> brain;
  std::string loginReply;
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

// Logged-in clients with ids prefix0, prefix1, ...
std::vector<std::unique_ptr<WireClient>> LoggedIn(int port, const std::string& prefix, int count) {
  std::vector<std::unique_ptr<WireClient>> conns;
  for (int i = 0; i < count; ++i) {
    conns.push_back(std::make_unique<WireClient>(port));
    conns.back()->Send(R"({"client_id":")" + prefix + std::to_string(i) +
                       R"(","client_type":"None","login":"pelur","msg":"login","msg_id":1,"password":"pelur"})");
    std::string reply;
    conns.back()->Next(reply);
  }
  return conns;
}

// The clients replay the request one at a time against the service and against a raw echo of
// the service's reply bytes.
void Replay(benchmark::State& state, const std::string& prefix, const std::string& request, int calls) {
  Service& service = TheService();
  const int clients = static_cast<int>(state.range(0));
  std::vector<std::unique_ptr<WireClient>> conns = LoggedIn(service.port, prefix, clients);
  std::string replyText;
  conns[0]->Send(request);
  conns[0]->Next(replyText);
  // The anchor: the same request and reply bytes over plain socket pairs with an echo thread each.
  std::vector<int> ends;
  std::vector<std::thread> echoes;
  const std::string replyFrame = replyText + std::string(1, '\0');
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
      conns[t]->Send(request);
      std::string reply;
      conns[t]->Next(reply);
      latencies[t].push_back(Seconds(start) * 1e6);
    });
    rawSeconds += Timed(clients, calls, [&](int t) {
      const std::string frame = request + std::string(1, '\0');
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
void BM_Scenario(benchmark::State& state) {
  Replay(state, "s", kSelect, 30);  // each reply opens a database session: the database bounds the rate
}
BENCHMARK(BM_Scenario)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// A block of about 2 KB of JSON text at 1000 ms on schedule 1; its id.
std::string MakeBlock(int port) {
  static std::string id;
  if (!id.empty()) return id;
  std::string json = R"({\"root\":{\"ELEM\":[)";
  for (int i = 0; json.size() < 2000; ++i) json += (i ? "," : "") + std::string(R"(\"element-)") + std::to_string(i) + R"(\")";
  json += "]}}";
  WireClient c(port);
  c.Send(R"({"client_id":"maker","client_type":"None","login":"pelur","msg":"login","msg_id":1,"password":"pelur"})");
  std::string reply;
  c.Next(reply);
  c.Send(R"({"msg":"create_schedule_block","msg_id":2,"schedule_id":1,"block_date_time":1000,"plist_type":"Block","block_json":")" +
         json + R"("})");
  c.Next(reply);
  JSON::Value v;
  JSON::Value::Parse(reply, v);
  id = std::to_string(WireClient::Number(v, L"block_id"));
  return id;
}

double Percentile(std::vector<double> v, int p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() * p / 100 >= v.size() ? v.size() - 1 : v.size() * p / 100];
}

const std::string kBlockSelect =
    R"({"msg":"select_schedule_blocks","msg_id":3,"schedule_id":1,"plist_type":"Block","datetime_from":0,"datetime_to":86400000})";

void BM_WarmBlockSelect(benchmark::State& state) {
  MakeBlock(TheService().port);
  Replay(state, "w", kBlockSelect, 1000);
}
BENCHMARK(BM_WarmBlockSelect)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The same select at a fixed offered rate: each of 10 clients sends one request per millisecond
// (10,000/s in all) on a schedule, so a slow reply delays the next send and shows in the latency
// measured from the scheduled time.
void BM_WarmBlockSelectAt10k(benchmark::State& state) {
  Service& service = TheService();
  MakeBlock(service.port);
  const int clients = 10, calls = 2000;
  auto conns = LoggedIn(service.port, "p", clients);
  std::vector<std::vector<double>> latencies(clients);
  double seconds = 0;
  for (auto _ : state) {
    seconds += Timed(clients, 1, [&](int t) {
      const auto start = Clock::now();
      std::string reply;
      for (int i = 0; i < calls; ++i) {
        const auto slot = start + std::chrono::microseconds(1000 * i);
        std::this_thread::sleep_until(slot);
        conns[t]->Send(kBlockSelect);
        conns[t]->Next(reply);
        latencies[t].push_back(std::chrono::duration<double, std::micro>(Clock::now() - slot).count());
      }
    });
  }
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  state.counters["replies_per_s"] = static_cast<double>(all.size()) / seconds;
  state.counters["p50_us"] = Percentile(all, 50);
  state.counters["p99_us"] = Percentile(all, 99);
}
BENCHMARK(BM_WarmBlockSelectAt10k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_ChangeFanOut(benchmark::State& state) {
  Service& service = TheService();
  const std::string id = MakeBlock(service.port);
  const int subscribers = static_cast<int>(state.range(0));
  auto subs = LoggedIn(service.port, "f" + std::to_string(subscribers) + "-", subscribers);
  for (auto& c : subs) {
    c->Send(R"({"msg":"subscribe_request","msg_id":2,"schedule_id":1,"plist_type":"Block"})");
    std::string reply;
    c->Next(reply);
  }
  auto editor = LoggedIn(service.port, "editor" + std::to_string(subscribers) + "-", 1);
  std::string text;
  editor[0]->Send(kBlockSelect);
  editor[0]->Next(text);
  JSON::Value selected;
  JSON::Value::Parse(text, selected);
  std::wstring json = static_cast<const std::wstring&>(*(*selected.Find(L"blocks"))[0u].Find(L"block_json"));
  std::string escaped;
  for (wchar_t ch : json) escaped += ch == L'"' ? std::string("\\\"") : std::string(1, static_cast<char>(ch));
  const std::string begin = R"({"msg":"can_edit_schedule_block_request","msg_id":4,"blocks_info":[{"schedule_id":1,"block_id":)" +
                            id + R"(,"time_stamp":0}]})";
  const std::string end = R"({"msg":"end_edit_schedule_block_request","msg_id":5,"blocks":[{"schedule_id":1,"block_id":)" + id +
                          R"(,"block_date_time":1000,"plist_type":"Block","block_json":")" + escaped + R"(","time_stamp":0}]})";
  std::vector<double> endEdit, lastArrival;
  for (auto _ : state) {
    for (int round = 0; round < 20; ++round) {
      editor[0]->Send(begin);
      editor[0]->Next(text);
      const auto start = Clock::now();
      editor[0]->Send(end);
      editor[0]->Next(text);
      const auto replied = Clock::now();
      endEdit.push_back(std::chrono::duration<double, std::micro>(replied - start).count());
      for (auto& c : subs) c->Next(text);  // each one's push; the last read is the last arrival at most
      lastArrival.push_back(std::chrono::duration<double, std::micro>(Clock::now() - replied).count());
    }
  }
  state.counters["end_edit_p50_us"] = Percentile(endEdit, 50);
  state.counters["end_edit_p99_us"] = Percentile(endEdit, 99);
  state.counters["last_arrival_p50_us"] = Percentile(lastArrival, 50);
  state.counters["last_arrival_p99_us"] = Percentile(lastArrival, 99);
}
BENCHMARK(BM_ChangeFanOut)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
