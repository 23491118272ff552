// Two measurements, each against an anchor in the same run (counters ending in "ratio" divide
// the measured time by the anchor's):
// - BM_WholeCopy: the whole copy of 1,000 stored values of about 200 bytes each, from the
//   Active's items to the Standby's values: the "storage" message written, turned into text,
//   parsed and read (values built through their builders), against writing and parsing the same
//   JSON text alone.
// - BM_ChangeOverTls: one own change of a value on the Active until the Standby's store holds it,
//   a pair of brains in this process over TLS links on loopback (p50, p99), against the same
//   "storage" text sent one way by a bare JSON client over TLS until its server has parsed it:
//   both one way, both ending when the receiving side has the message.
// - BM_WholeCopyOverTls: the whole copy sent over the pair's two links until the Standby's store
//   holds it, against the same text sent once by a bare JSON client over TLS and parsed.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json_value.h"
#include "base/testing/percentile.h"
#include "base/testing/recording_debug_log.h"
#include "base/utfconv.h"
#include "core/base_brain.h"
#include "diag/environment.h"
#include "jsonmsg/json_message_xchange.h"
#include "net/net_factory.h"
#include "net/testing/loopback.h"
#include "net/tls_context.h"
#include "redundancy/redundancy_message_xchange.h"
#include "redundancy/redundancy_msg.h"
#include "redundancy/redundancy_state_controller.h"
#include "storage/testing/test_values.h"

namespace {

using Clock = std::chrono::steady_clock;
using testing_stats::Percentile;

std::vector<Storage::NotifyStruct> Items() {
  std::vector<Storage::NotifyStruct> items;
  for (int i = 0; i < 1000; ++i) {
    Storage::NotifyStruct item;
    item.typeId = storage_test::ConfigTypeId;
    item.key = L"settings/item" + std::to_wstring(i);
    item.newValue = storage_test::MakeValue(std::wstring(150, static_cast<wchar_t>(L'a' + i % 26)), i);
    items.push_back(std::move(item));
  }
  return items;
}

double CopyOnce(const std::vector<Storage::NotifyStruct>& items, size_t& bytes) {
  const auto start = Clock::now();
  Network::RedundancyMsg::JsonMsgStorage msg;
  msg.SetStorageData(items);
  msg.SetWholeStorageFlag(true);
  JSON::Value out;
  msg.Serialize(out).Silent();
  const std::string text = text::UTF16_UTF8(out.GetString());
  JSON::Value in;
  JSON::Value::Parse(text, in);
  Network::RedundancyMsg::JsonMsgStorage back;
  back.Deserialize(in).Silent();
  benchmark::DoNotOptimize(back.GetStorageData().size());
  bytes = text.size();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double AnchorOnce(const JSON::Value& document) {
  const auto start = Clock::now();
  const std::string text = text::UTF16_UTF8(document.GetString());
  JSON::Value in;
  JSON::Value::Parse(text, in);
  benchmark::DoNotOptimize(in.Type());
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_WholeCopy(benchmark::State& state) {
  const auto items = Items();
  Network::RedundancyMsg::JsonMsgStorage msg;
  msg.SetStorageData(items);
  JSON::Value document;
  msg.Serialize(document).Silent();
  double copy = 0, anchor = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    copy += CopyOnce(items, bytes);
    state.PauseTiming();
    anchor += AnchorOnce(document);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
  state.counters["ratio"] = anchor > 0 ? copy / anchor : 0;
}
BENCHMARK(BM_WholeCopy)->Unit(benchmark::kMillisecond);


// ---- one change over TLS ----

std::string MakeFolder(const char* name) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(name) + "_XXXXXX")).string();
  if (!mkdtemp(pattern.data())) std::abort();
  return pattern;
}

// A CA and one certificate naming the pair's four addresses, made by the openssl tool.
std::shared_ptr<Network::TlsSettings> PairTls(const std::string& dir) {
  const std::string cmd =
      "set -e\ncd '" + dir + "'\nkey() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out \"$1\"; } && "
      "key ca.key && openssl req -x509 -new -key ca.key -out ca.pem -days 2 -subj '/CN=Pair CA' && "
      "key server.key && openssl req -new -key server.key -out server.csr -subj '/CN=pair' && "
      "printf 'subjectAltName=IP:127.0.0.1,IP:127.0.0.2,IP:127.0.0.3,IP:127.0.0.4\\n' > san.ext && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
      "-extfile san.ext";
  const std::string script = dir + "/make.sh";
  FILE* f = std::fopen(script.c_str(), "w");
  if (!f) std::abort();
  std::fputs(cmd.c_str(), f);
  std::fclose(f);
  if (std::system(("/bin/sh '" + script + "' >/dev/null 2>&1").c_str()) != 0) std::abort();
  auto tls = std::make_shared<Network::TlsSettings>();
  tls->CertFolder = dir;
  tls->CaFile = dir + "/ca.pem";
  return tls;
}

std::shared_ptr<const Storage::ValueBase> BenchValue(long n) {
  return storage_test::MakeValue(std::wstring(150, L'v'), n);
}

// One server of the pair: a brain on its own storage folder, its links and its controller.
struct PairNode {
  PairNode(Redundancy::RedundancyRole role, uint32_t port, std::shared_ptr<const Network::TlsSettings> tls)
      : folder(MakeFolder("velmar_redundancy_bench")) {
    Core::BaseBrainInfo info;
    info.storageRootPath = std::wstring(folder.begin(), folder.end());
    brain = std::make_unique<Core::BaseBrain>(info);
    if (!brain->Init().IsOk()) std::abort();
    Redundancy::ServerRedundancyConfig config;
    config.OperationMode = Redundancy::ServerRunningMode::Redundancy;
    config.Role = role;
    config.RedundancyServerPort = port;
    config.RedundancySecureTCP = true;
    brain->SetWholeRedundancyStruct(config);
    Redundancy::RedundancyTune tune;
    tune.tls = std::move(tls);
    net.reset(Network::NetFactory::CreateNetManager(L"Redundancy-Bench", true, 1, false));
    xchange = Redundancy::CreateRedundancyMessageXchange(*brain, net, tune);
    brain->AddController(new Redundancy::RedundancyStateController(*brain, 1, xchange, tune));
    if (!brain->Start().IsOk()) std::abort();
  }
  ~PairNode() {
    brain->FireSyncEvent(Sync::EvServiceStopping);
    brain->Stop();
    brain->Deinit();
    xchange.reset();
    std::filesystem::remove_all(folder);
  }
  bool Is(Redundancy::ServerRunningState state) {
    auto s = brain->GetServerOperationState();
    return s && s->RunningState == state;
  }

  std::string folder;
  std::unique_ptr<Core::BaseBrain> brain;
  std::shared_ptr<Network::INetManager> net;
  std::shared_ptr<Redundancy::IRedundancyMessageXchange> xchange;
};

// Counts changes of the key "bench" in a store, for a waiting thread.
struct ChangeWatch {
  void Note(long n) {
    std::lock_guard<std::mutex> lock(mutex);
    seen = n;
    cv.notify_all();
  }
  bool Wait(long n) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen == n; });
  }
  std::mutex mutex;
  std::condition_variable cv;
  long seen = -1;
};

// A bare JSON client and a JSON server over TLS; the server notes every message it has parsed.
struct EchoPair {
  explicit EchoPair(const Network::TlsSettings& tls) {
    Network::JsonMessageXchangeInfo serverInfo;
    serverInfo.factory = &Network::RedundancyMsg::_globalJsonMsgFactory;
    serverInfo.onMessage = [this](std::shared_ptr<Network::IJsonTcpConnect>&, const std::shared_ptr<Network::JsonMsg>& m) {
      received.Note(static_cast<long>(m->MsgId));
    };
    Network::JsonMessageXchangeInfo clientInfo;
    clientInfo.factory = &Network::RedundancyMsg::_globalJsonMsgFactory;
    if (!server->Init(*serverNet, serverInfo).IsOk() || !client->Init(*clientNet, clientInfo).IsOk()) std::abort();
    const uint32_t port = net_testing::FreePort();
    if (!server->StartJsonServer(L"127.0.0.1", port, tls).IsOk()) std::abort();
    Network::TlsSettings toServer = tls;
    toServer.ExpectedPeer = "127.0.0.1";
    if (!client->ConnectToJsonServerFrom(connection, L"127.0.0.3", 0, L"127.0.0.1", port, L"Echo", toServer).IsOk())
      std::abort();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (connection->GetConnectState() != 2) {
      if (std::chrono::steady_clock::now() > deadline) std::abort();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~EchoPair() {
    client->Stop();
    server->Stop();
  }
  std::shared_ptr<Network::INetManager> serverNet{Network::NetFactory::CreateNetManager(L"Echo-Server", true, 1, false)};
  std::shared_ptr<Network::INetManager> clientNet{Network::NetFactory::CreateNetManager(L"Echo-Client", true, 1, false)};
  std::unique_ptr<Network::IJsonMessageXchange> server{Network::CreateJsonMessageXchange(L"Echo-Server", 0)};
  std::unique_ptr<Network::IJsonMessageXchange> client{Network::CreateJsonMessageXchange(L"Echo-Client", 0)};
  std::shared_ptr<Network::IJsonTcpConnect> connection;
  ChangeWatch received;
};

// The pair in this process over TLS, settled: A Active, B its Standby holding A's value "bench".
struct SettledPair {
  SettledPair() {
    Environment::SetDebugLogFactory([] { return std::make_shared<testing_log::RecordingDebugLog>(); });
    signal(SIGPIPE, SIG_IGN);
    b.brain->GetStorage()->SubscribeAnyValueChanged([this](const std::vector<Storage::NotifyStruct>& changes) {
      for (const auto& c : changes) {
        if (c.key != L"bench") continue;
        if (auto v = std::dynamic_pointer_cast<const storage_test::TestConfig>(c.newValue)) applied.Note(v->count);
      }
    });
    a.brain->SendRedundancyControlCommand(static_cast<Redundancy::RedundancyControlCmd>(3));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!(a.Is(Redundancy::ServerRunningState::Active) && b.Is(Redundancy::ServerRunningState::Standby) &&
             applied.seen == n)) {
      if (std::chrono::steady_clock::now() > deadline) return;
      Set(++n);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    settled = true;
  }
  ~SettledPair() { std::filesystem::remove_all(certs); }
  void Set(long count) {
    a.brain->DoVoidFuncSync([&] { a.brain->GetStorage()->SetAnyTypeValue(L"bench", BenchValue(count), nullptr); });
  }

  std::string certs = MakeFolder("velmar_redundancy_bench_certs");
  std::shared_ptr<Network::TlsSettings> tls = PairTls(certs);
  uint32_t port = net_testing::FreePort();
  PairNode a{Redundancy::RedundancyRole::A, port, tls};
  PairNode b{Redundancy::RedundancyRole::B, port, tls};
  ChangeWatch applied;
  long n = 0;
  bool settled = false;
};

void BM_ChangeOverTls(benchmark::State& state) {
  {
    SettledPair pair;
    if (!pair.settled) {
      state.SkipWithError("the pair did not settle");
      return;
    }
    auto& n = pair.n;
    auto& applied = pair.applied;
    const auto set = [&](long count) { pair.Set(count); };
    const auto& tls = pair.tls;
    // The anchor's text: the "storage" message A sends for one change.
    Network::RedundancyMsg::JsonMsgStorage text;
    std::vector<Storage::NotifyStruct> items(1);
    items[0].typeId = storage_test::ConfigTypeId;
    items[0].key = L"bench";
    items[0].newValue = BenchValue(1);
    text.SetStorageData(items);
    text.SetStorageGeneration(1000);
    EchoPair echo(*tls);

    std::vector<double> change, oneWay;
    for (auto _ : state) {
      const auto start = std::chrono::steady_clock::now();
      set(++n);
      if (!applied.Wait(n)) {
        state.SkipWithError("a change did not reach the Standby");
        break;
      }
      change.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      text.MsgId = static_cast<uint32_t>(1000000 + n);
      const auto anchorStart = std::chrono::steady_clock::now();
      echo.connection->Post(text).Silent();
      if (!echo.received.Wait(static_cast<long>(text.MsgId))) {
        state.SkipWithError("the anchor's text did not arrive");
        break;
      }
      oneWay.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - anchorStart).count());
      state.SetIterationTime(change.back());
    }
    state.counters["p50_us"] = Percentile(change, 50) * 1e6;
    state.counters["p99_us"] = Percentile(change, 99) * 1e6;
    state.counters["anchor_p50_us"] = Percentile(oneWay, 50) * 1e6;
    state.counters["anchor_p99_us"] = Percentile(oneWay, 99) * 1e6;
    const double a50 = Percentile(oneWay, 50), a99 = Percentile(oneWay, 99);
    state.counters["p50_ratio"] = a50 > 0 ? Percentile(change, 50) / a50 : 0;
    state.counters["p99_ratio"] = a99 > 0 ? Percentile(change, 99) / a99 : 0;
  }
}
BENCHMARK(BM_ChangeOverTls)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);


// The whole copy of 1,000 values of about 200 bytes sent by the Active's links until the
// Standby's store holds it, against the same "storage" text sent by a bare JSON client over TLS
// until its server has parsed it (values built there too), one after the other in the same run.
void BM_WholeCopyOverTls(benchmark::State& state) {
  SettledPair pair;
  if (!pair.settled) {
    state.SkipWithError("the pair did not settle");
    return;
  }
  auto items = Items();
  items[0].key = L"bench";
  Random::UUIDdata guid;
  pair.a.brain->DoVoidFuncSync([&] { guid = pair.a.brain->GetServerOperationState()->ConfigGUID; });
  EchoPair echo(*pair.tls);
  Network::RedundancyMsg::JsonMsgStorage text;
  text.SetStorageData(items);
  text.SetWholeStorageFlag(true);
  double copy = 0, anchor = 0;
  uint64_t generation = 1000000;
  for (auto _ : state) {
    const long n = ++pair.n;
    items[0].newValue = BenchValue(n);
    const auto start = std::chrono::steady_clock::now();
    pair.a.brain->DoVoidFuncSync([&] { pair.a.xchange->SendStorage(items, ++generation, guid, true); });
    if (!pair.applied.Wait(n)) {
      state.SkipWithError("the copy did not reach the Standby");
      break;
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    copy += took;
    text.MsgId = static_cast<uint32_t>(2000000 + n);
    const auto anchorStart = std::chrono::steady_clock::now();
    echo.connection->Post(text).Silent();
    if (!echo.received.Wait(static_cast<long>(text.MsgId))) {
      state.SkipWithError("the anchor's text did not arrive");
      break;
    }
    anchor += std::chrono::duration<double>(std::chrono::steady_clock::now() - anchorStart).count();
    state.SetIterationTime(took);
  }
  state.counters["anchor_ms"] = state.iterations() ? anchor * 1e3 / static_cast<double>(state.iterations()) : 0;
  state.counters["ratio"] = anchor > 0 ? copy / anchor : 0;
}
BENCHMARK(BM_WholeCopyOverTls)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace
