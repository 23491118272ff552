// The service under client load, each benchmark on a service of its own over a fresh database,
// against anchors in the same run:
//  - mix: N logged-in clients, each subscribed to a schedule of its own, replay selects of a
//    day, creates and updates (under the edit lock) of 2 KB blocks and settings writes and
//    reads: replies/s and p99, against the same SQL on N persistent libpq connections driven by
//    N threads (counter "ratio", goal 0.8), and the p50 of each of the round's six requests
//    beside that of the anchor's statement for it; and "relay_ratio", the same figure for the
//    least a service adds (each request over loopback TCP to a thread that runs its statement);
//    and the CPU per reply of each part counted alike: the service's threads, the client
//    threads and the database cluster's processes (the anchor has no service threads), each
//    part on schedules of its own so that both read the same rows;
//  - logins: 10 connectors each connect, log in, read the reply and close, against a raw server
//    that reads one frame, writes the same reply bytes and closes (counter "ratio"); then 9,000
//    logins in a row, the rate of the last 1,500 against the first 1,500 ("late_ratio");
//  - scenario: N logged-in clients each replay "select_networks" request by request: replies/s,
//    p50 and p99 in microseconds and RSS, against a raw ping-pong of the same request and reply
//    bytes over N socket pairs (counter "ratio");
//  - one-block select: the same with "select_schedule_blocks" of one cached 2 KB block, also at a
//    fixed offered rate of 10,000 requests/s;
//  - select of 10,000 cached blocks of one day: p50/p99 per select, beside the same request and
//    reply bytes over a raw loopback socket read by the same client (counter "p50_ratio");
//  - change fan-out: one editor begins and ends the edit of a 2 KB block while 100 or 1,000
//    clients subscribe to it: the end-edit reply's latency and the time from that reply until
//    the last subscriber has its "block_change_event" (p50/p99 over the rounds, microseconds).
// The service runs in this process over a throwaway PostgreSQL cluster.
#include <benchmark/benchmark.h>

#include <libpq-fe.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/file_path.h"
#include "base/testing/percentile.h"
#include "base/testing/recording_debug_log.h"
#include "base/testing/temp_folder.h"
#include "base/utfconv.h"
#include "dbengine/internal/session_pool.h"
#include "dbengine/sql_requests.h"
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
using testing_stats::Percentile;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The CPU seconds of this process so far, every thread.
double ProcessCpuSeconds() {
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec); };
  return seconds(use.ru_utime) + seconds(use.ru_stime);
}

// The CPU seconds of the calling thread so far.
double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// The parent of the process and the CPU seconds of its children it has reaped (cutime + cstime
// of /proc/<pid>/stat); false when the process is gone.
bool ProcParentAndReaped(const std::string& pid, long& parent, double& reaped) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string text;
  std::getline(in, text);
  const size_t end = text.rfind(')');
  if (end == std::string::npos) return false;
  std::istringstream fields(text.substr(end + 2));
  std::string skip;
  fields >> skip >> parent;  // state, ppid
  for (int field = 5; field < 16; ++field) fields >> skip;
  double cutime = 0, cstime = 0;
  fields >> cutime >> cstime;
  reaped = (cutime + cstime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  return true;
}

// The CPU seconds the process has run so far, to the nanosecond (/proc/<pid>/schedstat).
double ProcRunSeconds(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/schedstat");
  double ns = 0;
  in >> ns;
  return ns * 1e-9;
}

// The CPU seconds of the database cluster so far: the postmaster, the backends and helpers it
// runs, and those it has reaped (the short-lived connections among them).
double ClusterCpuSeconds() {
  std::ifstream pidFile(testing_pg::PgCluster::Instance().Root() + "/data/postmaster.pid");
  std::string postmaster;
  pidFile >> postmaster;
  // The postmaster first: a backend reaped after it was read is counted by the next reading.
  long parent = 0;
  double total = 0;
  if (!ProcParentAndReaped(postmaster, parent, total)) return 0;
  total += ProcRunSeconds(postmaster);
  const long postmasterPid = std::atol(postmaster.c_str());
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid[0] < '1' || pid[0] > '9') continue;
    double reaped = 0;
    if (ProcParentAndReaped(pid, parent, reaped) && parent == postmasterPid) total += ProcRunSeconds(pid);
  }
  return total;
}

long RssKiB() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

const std::string kLogin =
    R"({"client_id":"c","client_type":"None","login":"pelur","msg":"login","msg_id":1,"password":"pelur"})";
const std::string kSelect = R"({"msg":"select_networks","msg_id":2})";

std::string SqlFolder() { return fs::GetFileParentPath(fs::GetRunningModuleName(true, true, 0)) + "/sql"; }

// A started service over a fresh database with 2 networks and `schedules` schedules.
struct Service : dbservice_testing::InProcessService {
  explicit Service(int schedules = 1) {
    dbservice_testing::QuietBenchLog();
    pg.Exec(db, "insert into networks (name) values ('North'), ('South');"
                "insert into schedules (name, network_id) select 'N' || g, 1 from generate_series(1, " +
                    std::to_string(schedules) + ") g");
    auto cfg = Config();
    cfg->MaxClients = 4000;  // the fan-out logs in a thousand subscribers and an editor
    if (!Start(cfg).Silent().IsOk()) std::abort();
    // The reply bytes the raw anchors send back.
    WireClient c(port);
    c.Send(kLogin);
    c.Next(loginReply);
  }

  std::string loginReply;
};

// A socket listening on the loopback port.
int Listening(int port, int backlog) { return net_testing::ListenLoopback(static_cast<uint16_t>(port), backlog); }

// A listener that answers a frame with the reply: the first of each connection, which it then
// closes, or every frame while the client stays.
class RawServer {
 public:
  explicit RawServer(std::string reply, bool everyFrame = false) : _reply(std::move(reply) + std::string(1, '\0')) {
    _port = dbservice_testing::FreePort();
    _fd = Listening(_port, 128);
    _thread = std::thread([this, everyFrame] {
      for (;;) {
        const int c = accept(_fd, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        ssize_t n = 0;
        while ((n = recv(c, buf, sizeof(buf), 0)) > 0) {
          if (std::find(buf, buf + n, '\0') == buf + n) continue;
          for (size_t done = 0; done < _reply.size();) {
            const ssize_t sent = send(c, _reply.data() + done, _reply.size() - done, MSG_NOSIGNAL);
            if (sent <= 0) break;
            done += static_cast<size_t>(sent);
          }
          if (!everyFrame) break;
        }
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

// Threads that live across the parts of a benchmark, each running its part's function with
// its index: threads started and ended per part release their stacks as they end, and each
// release flushes the address translations of every processor running this process, in the
// middle of whichever part runs then.
class Team {
 public:
  explicit Team(int size) : _size(size) {
    for (int t = 0; t < size; ++t) _threads.emplace_back([this, t] { _Loop(t); });
  }
  ~Team() {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _stop = true;
      ++_generation;
    }
    _start.notify_all();
    for (auto& thread : _threads) thread.join();
  }
  // The CPU seconds the threads spent in the last Run's function.
  double CpuSeconds() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _cpu;
  }
  // Each thread runs fn(index) once; the wall time until the last has ended.
  double Run(std::function<void(int)> fn) {
    const auto start = Clock::now();
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _job = std::move(fn);
      _running = _size;
      _cpu = 0;
      ++_generation;
    }
    _start.notify_all();
    std::unique_lock<std::mutex> lock(_mutex);
    _done.wait(lock, [this] { return _running == 0; });
    return Seconds(start);
  }

 private:
  void _Loop(int index) {
    for (uint64_t seen = 0;;) {
      std::unique_lock<std::mutex> lock(_mutex);
      _start.wait(lock, [&] { return _generation != seen; });
      seen = _generation;
      if (_stop) return;
      lock.unlock();
      const double cpu = ThreadCpuSeconds();
      _job(index);
      const double spent = ThreadCpuSeconds() - cpu;
      lock.lock();
      _cpu += spent;
      if (--_running == 0) _done.notify_all();
    }
  }

  const int _size;
  std::mutex _mutex;
  std::condition_variable _start, _done;
  std::function<void(int)> _job;
  uint64_t _generation = 0;
  int _running = 0;
  double _cpu = 0;
  bool _stop = false;
  std::vector<std::thread> _threads;
};

void BM_Logins(benchmark::State& state) {
  Service service;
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
void Replay(benchmark::State& state, Service& service, const std::string& prefix, const std::string& request,
            int calls) {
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
  const double n = static_cast<double>(state.iterations()) * clients * calls;
  state.counters["replies_per_s"] = n / serviceSeconds;
  state.counters["raw_per_s"] = n / rawSeconds;
  state.counters["ratio"] = rawSeconds / serviceSeconds;
  state.counters["p50_us"] = Percentile(all, 50);
  state.counters["p99_us"] = Percentile(all, 99);
  state.counters["rss_kib"] = static_cast<double>(RssKiB());
}
void BM_Scenario(benchmark::State& state) {
  Service service;
  Replay(state, service, "s", kSelect, 30);
}
BENCHMARK(BM_Scenario)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// A block of about 2 KB of JSON text at 1000 ms on schedule 1; its id.
std::string MakeBlock(int port) {
  std::string id;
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

const std::string kBlockSelect =
    R"({"msg":"select_schedule_blocks","msg_id":3,"schedule_id":1,"plist_type":"Block","datetime_from":0,"datetime_to":86400000})";

void BM_OneBlockSelect(benchmark::State& state) {
  Service service;
  MakeBlock(service.port);
  Replay(state, service, "w", kBlockSelect, 1000);
}
BENCHMARK(BM_OneBlockSelect)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The same select at a fixed offered rate: each of 10 clients sends one request per millisecond
// (10,000/s in all) on a schedule, so a slow reply delays the next send and shows in the latency
// measured from the scheduled time.
void BM_OneBlockSelectAt10kPerSecond(benchmark::State& state) {
  Service service;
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
BENCHMARK(BM_OneBlockSelectAt10kPerSecond)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_ChangeFanOut(benchmark::State& state) {
  Service service;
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

// ---- the request mix against the same SQL on persistent connections ----

// The query files, loaded once as the service loads them: a file read per statement would slow
// the anchor by what it costs.
const DbEngine::SqlRequestsManager& Queries() {
  static const DbEngine::SqlRequestsManager queries = [] {
    DbEngine::SqlRequestsManager loaded;
    if (!loaded.LoadRequests(text::UTF8_UTF16(SqlFolder() + "/pg").c_str()).IsOk() || loaded.Count() == 0)
      std::abort();
    return loaded;
  }();
  return queries;
}

// The query file with {%N} replaced by the values in turn.
std::string Sql(const std::string& id, const std::vector<std::string>& values) {
  std::vector<std::wstring> wide;
  for (const auto& value : values) wide.push_back(text::UTF8_UTF16(value));
  std::wstring sql;
  if (!Queries()._GetSqlRequest(sql, text::UTF8_UTF16(id).c_str(), wide).IsOk()) std::abort();
  return text::UTF16_UTF8(sql);
}

std::string BlockJson2k(int n) {
  std::string json = R"({"root":{"ELEM":[)";
  for (int i = 0; json.size() < 2000; ++i) json += (i ? "," : "") + std::string(R"("e)") + std::to_string(n) + "-" + std::to_string(i) + R"(")";
  return json + "]}}";
}

std::string Escaped(const std::string& json) {
  std::string out;
  for (char ch : json) out += ch == '"' ? std::string("\\\"") : std::string(1, ch);
  return out;
}

// One client's requests in turn on its own schedule; the reply to each is awaited (pushes of
// its own subscription are read past).
class MixClient {
 public:
  MixClient(int port, int index) : _c(port), _schedule(std::to_string(index + 1)), _index(index) {
    _c.Send(R"({"client_id":"mix)" + std::to_string(index) +
            R"(","client_type":"None","login":"pelur","msg":"login","msg_id":1,"password":"pelur"})");
    std::string reply;
    _c.Next(reply);
    Ask(R"({"msg":"subscribe_request","schedule_id":)" + _schedule + R"(,"plist_type":"Block")");
  }

  // The six requests of one round; their latencies in microseconds.
  void Round(int round, std::vector<double>& latencies) {
    const std::string json = Escaped(BlockJson2k(round));
    const int64_t time = 1000 + round;
    latencies.push_back(Timed([&] {
      Ask(R"({"msg":"select_schedule_blocks","schedule_id":)" + _schedule +
          R"(,"plist_type":"Block","datetime_from":0,"datetime_to":86400000)");
    }));
    std::string created;
    latencies.push_back(Timed([&] {
      created = Ask(R"({"msg":"create_schedule_block","schedule_id":)" + _schedule + R"(,"block_date_time":)" +
                    std::to_string(time) + R"(,"plist_type":"Block","block_json":")" + json + R"(")");
    }));
    JSON::Value v;
    JSON::Value::Parse(created, v);
    const std::string id = std::to_string(WireClient::Number(v, L"block_id"));
    latencies.push_back(Timed([&] {
      Ask(R"({"msg":"can_edit_schedule_block_request","blocks_info":[{"schedule_id":)" + _schedule +
          R"(,"block_id":)" + id + R"(,"time_stamp":0}])");
    }));
    latencies.push_back(Timed([&] {
      Ask(R"({"msg":"end_edit_schedule_block_request","blocks":[{"schedule_id":)" + _schedule + R"(,"block_id":)" +
          id + R"(,"block_date_time":)" + std::to_string(time) + R"(,"plist_type":"Block","block_json":")" + json +
          R"(","time_stamp":0}])");
    }));
    const std::string key = "mix/" + std::to_string(_index);
    latencies.push_back(Timed([&] {
      Ask(R"({"msg":"insert_or_update_settings_msg","type":"TextSettings","key":")" + key +
          R"(","text_data":"value )" + std::to_string(round) + R"(","storage_type":"DbStorage")");
    }));
    latencies.push_back(Timed([&] {
      Ask(R"({"msg":"select_settings_by_key","key":")" + key + R"(","storage_type":"DbStorage")");
    }));
  }
  static constexpr int kRequestsPerRound = 6;

  // The blocks the day's select returns now.
  size_t SelectedBlocks() {
    JSON::Value v;
    JSON::Value::Parse(Ask(R"({"msg":"select_schedule_blocks","schedule_id":)" + _schedule +
                           R"(,"plist_type":"Block","datetime_from":0,"datetime_to":86400000)"),
                       v);
    const JSON::Value* blocks = v.Find(L"blocks");
    return blocks && blocks->Type() == JSON::Array ? blocks->ArraySize() : 0;
  }

 private:
  template <class Fn>
  static double Timed(Fn fn) {
    const auto start = Clock::now();
    fn();
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  }
  // `body` is the request without its closing brace; the reply text.
  std::string Ask(const std::string& body) {
    const int64_t id = ++_msgId;
    _c.Send(body + R"(,"msg_id":)" + std::to_string(id) + "}");
    std::string reply;
    while (_c.Next(reply) == WireClient::State::Message)
      if (AckId(reply) == id) return reply;
    std::abort();  // the service went away
  }
  // The reply's "ack_msg_id" without parsing the whole text: the anchor's client does not turn
  // its rows into a tree either. Quotes inside string values are escaped, so only the key
  // matches. -1: none.
  static int64_t AckId(const std::string& reply) {
    static const std::string kKey = R"("ack_msg_id":)";
    const size_t at = reply.find(kKey);
    return at == std::string::npos ? -1 : std::strtoll(reply.c_str() + at + kKey.size(), nullptr, 10);
  }

  WireClient _c;
  std::string _schedule;
  int _index;
  int64_t _msgId = 10;
};

// The SQL the round's requests run, on one persistent libpq connection, on schedule index + 1
// as the client of that index does.
class MixAnchor {
 public:
  using Connection = std::shared_ptr<PGconn>;
  static Connection Connect(const std::string& conninfo) {
    return Connection(PQconnectdb(conninfo.c_str()), &PQfinish);
  }

  MixAnchor(Connection conn, int index) : _conn(std::move(conn)), _schedule(std::to_string(index + 1)), _index(index) {}
  const Connection& Conn() const { return _conn; }

  void Round(int round, std::vector<double>& latencies) {
    const auto start = Clock::now();
    for (int step = 0; step < kSteps; ++step) Step(step, round);
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  // The statement of the round's request `step` (select, create, can_edit: none, end_edit, set,
  // get).
  static constexpr int kSteps = 6;
  void Step(int step, int round) {
    const std::string plist = "1";
    const std::string time = "1970-01-01 00:00:01." + std::to_string(100 + round % 900);
    const std::string key = "mix/" + std::to_string(_index);
    const auto times = [&](int statement) { return &statementLatencies[statement]; };
    switch (step) {
      case 0:
        Exec(times(0), Sql("Query_SelectBlocks", {_schedule, "1", "0", "86400000"}), {});
        break;
      case 1:
        _id = Exec(times(1), Sql("Query_InsertBlock", {_schedule, time, "$1", plist, "NULL", "NULL", "NULL", "NULL"}),
                   {BlockJson2k(round)});
        break;
      case 3:
        Exec(times(2), Sql("Query_UpdateBlock", {_schedule, time, "$1", plist, "NULL", "NULL", "NULL", "NULL", _id}),
             {BlockJson2k(round)});
        break;
      case 4:
        Exec(times(3), Sql("Query_InsertOrUpdateSettings", {"$1", "NULL", "$2", "1"}),
             {key, "value " + std::to_string(round)});
        break;
      case 5:
        Exec(times(4), Sql("Query_SelectSettingsByKey", {"$1"}), {key});
        break;
      default:
        break;
    }
  }
  // The latencies of each statement of the round in turn, in microseconds.
  static constexpr int kStatements = 5;
  std::vector<double> statementLatencies[kStatements];

  // The rows the day's select returns now.
  int SelectedRows() {
    PGresult* r = PQexec(_conn.get(), Sql("Query_SelectBlocks", {_schedule, "1", "0", "86400000"}).c_str());
    const int rows = PQntuples(r);
    PQclear(r);
    return rows;
  }

 private:
  // The first value of the first row.
  std::string Exec(std::vector<double>* times, const std::string& sql, const std::vector<std::string>& params) {
    std::vector<const char*> values;
    for (const auto& p : params) values.push_back(p.c_str());
    const auto start = Clock::now();
    PGresult* r = PQexecParams(_conn.get(), sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                               nullptr, nullptr, 0);
    const auto status = PQresultStatus(r);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
      std::fprintf(stderr, "anchor: %s\n", PQerrorMessage(_conn.get()));
      std::abort();
    }
    std::string first = PQntuples(r) > 0 && PQnfields(r) > 0 ? PQgetvalue(r, 0, 0) : "";
    PQclear(r);
    if (times) times->push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    return first;
  }

  Connection _conn;
  std::string _schedule;
  int _index;
  std::string _id;  // of the block the round created
};

// The least any service adds to the anchor: each of the round's requests goes over a loopback
// TCP connection to a thread of its own, which runs the anchor's statement for it on an anchor
// of its own (none for can_edit) and answers one byte.
class MixRelay {
 public:
  explicit MixRelay(MixAnchor& statements) : _statements(statements) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(addr);
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
      std::abort();
    _client = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(_client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) std::abort();
    _server = accept(listener, nullptr, nullptr);
    close(listener);
    const int one = 1;
    for (int fd : {_client, _server}) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    _thread = std::thread([this] { Serve(); });
  }
  ~MixRelay() {
    shutdown(_client, SHUT_RDWR);
    _thread.join();
    close(_client);
    close(_server);
  }

  void Round(int round, std::vector<double>& latencies) {
    const auto start = Clock::now();
    for (int32_t step = 0; step < MixAnchor::kSteps; ++step) {
      const int32_t ask[2] = {round, step};
      char done = 0;
      if (send(_client, ask, sizeof(ask), MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(ask)) ||
          recv(_client, &done, 1, MSG_WAITALL) != 1)
        std::abort();
    }
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }

 private:
  void Serve() {
    int32_t ask[2];
    while (recv(_server, ask, sizeof(ask), MSG_WAITALL) == static_cast<ssize_t>(sizeof(ask))) {
      _statements.Step(ask[1], ask[0]);
      const char done = 1;
      send(_server, &done, 1, MSG_NOSIGNAL);
    }
  }

  MixAnchor& _statements;
  int _client = -1;
  int _server = -1;
  std::thread _thread;
};

// CPU seconds of one part by role.
struct PartCpu {
  double service = 0, clients = 0, database = 0;
  double Total() const { return service + clients + database; }
};

void BM_Mix(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const int rounds = clients >= 100 ? 10 : 60;
  // Schedules 1..N for the service's clients, N+1..2N for the anchor, 2N+1..3N for the relay:
  // each part reads its own rows, as many as the others read at the same round.
  Service service(3 * clients);
  auto& pg = testing_pg::PgCluster::Instance();
  std::vector<std::unique_ptr<MixClient>> mix;
  for (int i = 0; i < clients; ++i) mix.push_back(std::make_unique<MixClient>(service.port, i));
  std::vector<std::unique_ptr<MixAnchor>> anchors, relayAnchors;
  for (int i = 0; i < clients; ++i) {
    anchors.push_back(std::make_unique<MixAnchor>(MixAnchor::Connect(pg.ConnectionString(service.db)), clients + i));
    // On the anchor's connection (the parts run in turn): the cluster takes 200 at most.
    relayAnchors.push_back(std::make_unique<MixAnchor>(anchors.back()->Conn(), 2 * clients + i));
  }
  std::vector<std::unique_ptr<MixRelay>> relays;
  for (auto& anchor : relayAnchors) relays.push_back(std::make_unique<MixRelay>(*anchor));
  std::vector<std::vector<double>> latencies(clients), anchorLatencies(clients), relayLatencies(clients);
  double serviceSeconds = 0, anchorSeconds = 0, relaySeconds = 0;
  PartCpu serviceCpu, anchorCpu;
  Queries();  // loaded before the clock runs
  Team team(clients);
  // Runs one part and adds its CPU: the client threads' own, the rest of this process but the
  // driving thread (the service's threads), and the cluster's.
  const auto runPart = [&](PartCpu& cpu, const std::function<void(int)>& job) {
    const double process = ProcessCpuSeconds(), driver = ThreadCpuSeconds(), cluster = ClusterCpuSeconds();
    const double seconds = team.Run(job);
    const double clientCpu = team.CpuSeconds();
    cpu.database += ClusterCpuSeconds() - cluster;
    cpu.clients += clientCpu;
    cpu.service += ProcessCpuSeconds() - process - clientCpu - (ThreadCpuSeconds() - driver);
    return seconds;
  };
  int round = 0;
  for (auto _ : state) {
    // The two in turn, a few rounds each, so that the machine's load falls on both alike.
    for (int part = 0; part < 5; ++part, round += rounds / 5) {
      serviceSeconds += runPart(serviceCpu, [&](int t) {
        for (int r = 0; r < rounds / 5; ++r) mix[t]->Round(round + r, latencies[t]);
      });
      anchorSeconds += runPart(anchorCpu, [&](int t) {
        for (int r = 0; r < rounds / 5; ++r) anchors[t]->Round(round + r, anchorLatencies[t]);
      });
      relaySeconds += team.Run([&](int t) {
        for (int r = 0; r < rounds / 5; ++r) relays[t]->Round(round + r, relayLatencies[t]);
      });
    }
  }
  std::vector<double> all, anchorAll;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  for (auto& l : anchorLatencies) anchorAll.insert(anchorAll.end(), l.begin(), l.end());
  const double requests = static_cast<double>(all.size());
  state.counters["replies_per_s"] = requests / serviceSeconds;
  state.counters["libpq_per_s"] = requests / anchorSeconds;
  state.counters["ratio"] = anchorSeconds / serviceSeconds;
  // CPU per reply by role, microseconds: the service's part and the anchor's, counted alike.
  anchorCpu.service = 0;  // the anchor has no service: what the idle one spent meanwhile is not its
  const auto perReply = [&](double seconds) { return seconds / requests * 1e6; };
  state.counters["cpu_us_per_reply"] = perReply(serviceCpu.Total());
  state.counters["cpu_service_us"] = perReply(serviceCpu.service);
  state.counters["cpu_clients_us"] = perReply(serviceCpu.clients);
  state.counters["cpu_db_us"] = perReply(serviceCpu.database);
  state.counters["libpq_cpu_us_per_reply"] = perReply(anchorCpu.Total());
  state.counters["libpq_cpu_clients_us"] = perReply(anchorCpu.clients);
  state.counters["libpq_cpu_db_us"] = perReply(anchorCpu.database);
  state.counters["cpu_ratio"] = anchorCpu.Total() / serviceCpu.Total();
  // What the last round's day select returned in each part: the same number of rows.
  state.counters["select_rows"] = static_cast<double>(mix[0]->SelectedBlocks());
  state.counters["libpq_select_rows"] = anchors[0]->SelectedRows();
  state.counters["relay_per_s"] = requests / relaySeconds;
  state.counters["relay_ratio"] = anchorSeconds / relaySeconds;
  state.counters["p50_us"] = Percentile(all, 50);
  state.counters["p99_us"] = Percentile(all, 99);
  state.counters["libpq_round_p99_us"] = Percentile(anchorAll, 99);
  // The p50 of each of the round's requests, in the round's order, and of the statement the
  // anchor runs for it (can_edit has none): where the time goes.
  static const char* const kNames[MixClient::kRequestsPerRound] = {"select", "create", "can_edit",
                                                                    "end_edit", "set", "get"};
  static const int kStatementOf[MixClient::kRequestsPerRound] = {0, 1, -1, 2, 3, 4};
  for (int k = 0; k < MixClient::kRequestsPerRound; ++k) {
    std::vector<double> one;
    for (auto& l : latencies)
      for (size_t i = static_cast<size_t>(k); i < l.size(); i += MixClient::kRequestsPerRound) one.push_back(l[i]);
    state.counters[std::string("p50_") + kNames[k] + "_us"] = Percentile(one, 50);
    if (kStatementOf[k] < 0) continue;
    std::vector<double> statement;
    for (auto& a : anchors) {
      const auto& l = a->statementLatencies[kStatementOf[k]];
      statement.insert(statement.end(), l.begin(), l.end());
    }
    state.counters[std::string("libpq_p50_") + kNames[k] + "_us"] = Percentile(statement, 50);
  }
  state.counters["db_sessions"] = static_cast<double>(service.brain->GetDbSchedule()->Engine()->Sessions().OpenCount());
}
BENCHMARK(BM_Mix)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// 9,000 logins, each on a connection of its own that then closes: the rate of the last 1,500
// against the first 1,500 (every session leaves its handlers behind when that falls).
void BM_LoginRateOverTime(benchmark::State& state) {
  Service service;
  constexpr int kThreads = 10, kLogins = 9000;
  std::vector<Clock::time_point> done(kLogins);
  std::atomic<int> next{0};
  for (auto _ : state) {
    Timed(kThreads, 1, [&](int) {
      for (int i = next++; i < kLogins; i = next++) {
        WireClient c(service.port);
        c.Send(R"({"client_id":"r)" + std::to_string(i) +
               R"(","client_type":"None","login":"pelur","msg":"login","msg_id":1,"password":"pelur"})");
        std::string reply;
        c.Next(reply);
        done[static_cast<size_t>(i)] = Clock::now();
      }
    });
  }
  std::sort(done.begin(), done.end());
  const auto rate = [&](int from) {
    return 1499 / std::chrono::duration<double>(done[static_cast<size_t>(from + 1499)] - done[static_cast<size_t>(from)]).count();
  };
  state.counters["first_1500_per_s"] = rate(0);
  state.counters["last_1500_per_s"] = rate(kLogins - 1500);
  state.counters["late_ratio"] = rate(kLogins - 1500) / rate(0);
  size_t handlers = 0;
  service.brain->DoVoidFuncSync([&] { handlers = service.brain->GetEventHandlerCount(); });
  state.counters["brain_handlers"] = static_cast<double>(handlers);
}
BENCHMARK(BM_LoginRateOverTime)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// One select of a day holding 10,000 blocks of about 200 bytes each, all cached: latency per
// select and the reply's size.
// The select of a whole cached day of 10,000 blocks, request to reply, against the anchor: the
// same request and reply bytes over a raw loopback socket read by the same client, in turns.
void BM_TenThousandCachedBlocksSelect(benchmark::State& state) {
  Service service;
  testing_pg::PgCluster::Instance().Exec(
      service.db,
      "insert into blocks (schedule_id, block_time, block_json, plist_type, stamp) "
      "select 1, timestamp '1970-01-01' + g * interval '8 millisecond', "
      "'{\"root\":{\"ELEM\":[\"' || repeat('e', 160) || g || '\"]}}', 1, nextval('stamp_seq') "
      "from generate_series(1, 10000) g");
  auto conns = LoggedIn(service.port, "t", 1);
  std::string reply;
  conns[0]->Send(kBlockSelect);  // loads the day into the cache
  conns[0]->Next(reply);
  RawServer raw(reply, true);
  WireClient rawClient(raw.Port());
  std::vector<double> latencies, rawLatencies;
  const auto timed = [](WireClient& c, std::string& text) {
    const auto start = Clock::now();
    c.Send(kBlockSelect);
    c.Next(text);
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  std::string rawReply;
  for (auto _ : state) {
    for (int i = 0; i < 50; ++i) {
      latencies.push_back(timed(*conns[0], reply));
      rawLatencies.push_back(timed(rawClient, rawReply));
    }
  }
  JSON::Value v;
  JSON::Value::Parse(reply, v);
  const JSON::Value* blocks = v.Find(L"blocks");
  state.counters["blocks"] = blocks ? static_cast<double>(blocks->ArraySize()) : 0;
  state.counters["reply_kib"] = static_cast<double>(reply.size()) / 1024;
  state.counters["p50_ms"] = Percentile(latencies, 50);
  state.counters["p99_ms"] = Percentile(latencies, 99);
  state.counters["raw_p50_ms"] = Percentile(rawLatencies, 50);
  state.counters["raw_p99_ms"] = Percentile(rawLatencies, 99);
  state.counters["p50_ratio"] = Percentile(rawLatencies, 50) / Percentile(latencies, 50);
}
BENCHMARK(BM_TenThousandCachedBlocksSelect)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
