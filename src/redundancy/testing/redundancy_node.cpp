// One server of a redundant pair, for the two-process tests: a brain over its own storage
// folder, the peer links, the state controller, and stand-in value types. It prints one JSON
// line per link or state change and obeys stdin lines:
//   set KEY N | setsvc KEY N | del KEY | cmd N | dump | sync | log | quit
// "log" prints the last records of its debug log, each as "log: TEXT", then {"log-end":true}.
// Usage: velmar_redundancy_node ROLE PORT FOLDER [A0 A1 B0 B1 [NoPeerBehavior]] [OPTION=VALUE...]
// Options: tls=CERTFOLDER ca=CAFILE (TLS links with this node's certificate), scale=F (timings × F),
// t2=MS (the state send period alone), firstid=N (the process's first message id), trace=1 (the
// exchange logs every message it sends or takes in, and each of its records is printed at once
// as "trace: TEXT", for tests that wait for what a link brought).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/testing/recording_debug_log.h"
#include "core/base_brain.h"
#include "diag/environment.h"
#include "net/net_factory.h"
#include "redundancy/redundancy_message_xchange.h"
#include "redundancy/redundancy_state_controller.h"
#include "storage/testing/test_values.h"

namespace {

const wchar_t ServiceConfigTypeId[] = L"ServiceConfig";
const wchar_t CacheConfigTypeId[] = L"CacheConfig";
using ServiceConfigValue = Storage::Value<storage_test::TestConfig, ServiceConfigTypeId, true>;
using CacheConfigValue = Storage::Value<storage_test::TestConfig, CacheConfigTypeId, true>;
ServiceConfigValue::AutoRegister serviceReg;
CacheConfigValue::AutoRegister cacheReg;

std::mutex g_out;

void Print(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_out);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

// Prints the exchange's records as they come when `echo` is set.
class TracingLog : public testing_log::RecordingDebugLog {
 public:
  using RecordingDebugLog::LogRecord;
  void LogRecord(const std::wstring& text) override {
    RecordingDebugLog::LogRecord(text);
    if (echo && text.rfind(L"RedundancyMessageXchange", 0) == 0) Print("trace: " + Narrow(text));
  }
  bool echo = false;
};

std::string Guid(const std::shared_ptr<const Redundancy::ServerOperationStateValue>& state) {
  if (!state) return std::string();
  wchar_t text[Random::UUIDdata::GetFormattedGuidSize() + 1];
  return Narrow(state->ConfigGUID.FormatGUID(text));
}

// {"dump":{copied K:N},"own":{not copied K:N},"links":L,"generation":G,"state":S,"guid":U,"nextId":I}
std::string Dump(Core::BaseBrain& brain, Redundancy::IRedundancyMessageXchange& xchange) {
  std::map<std::string, long> copied, own;  // sorted: both servers print alike
  brain.GetStorage()->ForEach([&](const std::wstring& key, std::shared_ptr<const Storage::ValueBase> v) {
    auto config = std::dynamic_pointer_cast<const storage_test::TestConfig>(v);
    if (config) (v->GetTypeId() == storage_test::ConfigTypeId ? copied : own)[Narrow(key)] = config->count;
    return true;
  });
  const auto join = [](const std::map<std::string, long>& m) {
    std::string text;
    for (const auto& [name, count] : m) text += (text.empty() ? "\"" : ",\"") + name + "\":" + std::to_string(count);
    return text;
  };
  const std::string values = join(copied) + "},\"own\":{" + join(own);
  auto state = brain.GetServerOperationState();
  return "{\"dump\":{" + values + "},\"links\":" + std::to_string(xchange.GetNumActConnections()) +
         ",\"generation\":" + std::to_string(state ? state->Generation : 0) + ",\"state\":\"" +
         Narrow(Redundancy::ServerOpState2Str(state ? state->RunningState : Redundancy::ServerRunningState::Stopped)) +
         "\",\"guid\":\"" + Guid(state) + "\",\"nextId\":" + std::to_string(Network::JsonMsg::NextMsgId.load()) + "}";
}

// The last records, one line each, for a failed test to show.
void PrintLog(const testing_log::RecordingDebugLog& log) {
  constexpr size_t kLast = 300;
  const auto records = log.Records();
  for (size_t i = records.size() > kLast ? records.size() - kLast : 0; i < records.size(); ++i) {
    std::string text = Narrow(records[i]);
    std::replace(text.begin(), text.end(), '\n', ' ');
    Print("log: " + text);
  }
  Print("{\"log-end\":true}");
}

}  // namespace

int main(int rawArgc, char** rawArgv) {
  std::vector<char*> positional;
  std::map<std::string, std::string> options;
  for (int i = 0; i < rawArgc; ++i) {
    const std::string arg = rawArgv[i];
    const auto eq = arg.find('=');
    if (i > 0 && eq != std::string::npos) {
      options[arg.substr(0, eq)] = arg.substr(eq + 1);
    } else {
      positional.push_back(rawArgv[i]);
    }
  }
  const int argc = static_cast<int>(positional.size());
  char** argv = positional.data();
  if (argc != 4 && argc != 8 && argc != 9) return 2;
  if (options.count("firstid"))
    Network::JsonMsg::NextMsgId.store(static_cast<uint32_t>(std::stoul(options["firstid"])));
  auto log = std::make_shared<TracingLog>();
  if (options.count("trace")) {
    // Before the exchange is made: it reads its stream's switch once.
    log->SetLogLevel(4);
    log->SetLogEnabled(L"RedundancyMessageXchange", true);
    log->echo = true;
  }
  Environment::SetDebugLogFactory([log] { return log; });
  const std::string role = argv[1];
  const uint32_t port = static_cast<uint32_t>(std::stoul(argv[2]));
  const std::string folder = argv[3];

  Core::BaseBrainInfo info;
  info.storageRootPath = std::wstring(folder.begin(), folder.end());
  Core::BaseBrain brain(info);
  if (!brain.Init().IsOk()) return 3;
  Redundancy::ServerRedundancyConfig config;
  config.OperationMode = Redundancy::ServerRunningMode::Redundancy;
  config.Role = role == "B" ? Redundancy::RedundancyRole::B : Redundancy::RedundancyRole::A;
  config.RedundancyServerPort = port;
  config.RedundancySecureTCP = options.count("tls") != 0;
  if (argc == 9) config.NoPeerBehavior = Redundancy::Str2ServerNoPeerBehavior(std::wstring(argv[8], argv[8] + std::string(argv[8]).size()));
  if (argc >= 8) {
    const auto wide = [](const char* t) { return std::wstring(t, t + std::string(t).size()); };
    config.RedundancyIpAddrA0 = wide(argv[4]);
    config.RedundancyIpAddrA1 = wide(argv[5]);
    config.RedundancyIpAddrB0 = wide(argv[6]);
    config.RedundancyIpAddrB1 = wide(argv[7]);
  }
  brain.SetWholeRedundancyStruct(config);

  Redundancy::RedundancyTune tune;
  tune.excludedTypeIds = {L"ServiceConfig", L"CacheConfig"};
  if (options.count("tls")) {
    auto tls = std::make_shared<Network::TlsSettings>();
    tls->CertFolder = options["tls"];
    tls->CaFile = options["ca"];
    tune.tls = tls;
  }
  if (options.count("scale")) {
    const double f = std::stod(options["scale"]);
    for (uint32_t* ms : {&tune.t1RecvTimeoutMs, &tune.t2SendPeriodMs, &tune.t3ReconnectMs, &tune.idlePeriodMs})
      *ms = std::max<uint32_t>(1, static_cast<uint32_t>(*ms * f));
  }
  if (options.count("t2")) tune.t2SendPeriodMs = static_cast<uint32_t>(std::stoul(options["t2"]));
  std::shared_ptr<Network::INetManager> net(
      Network::NetFactory::CreateNetManager((L"Redundancy-Link-" + std::wstring(role.begin(), role.end())).c_str(), true, 1, false));
  auto xchange = Redundancy::CreateRedundancyMessageXchange(brain, net, tune);
  brain.AddController(new Redundancy::RedundancyStateController(brain, 1, xchange, tune));
  brain.AddEventHandler(Sync::EvRedundancyLinkState, [](const Sync::Event& e) {
    const bool up = static_cast<const Redundancy::RedundancyTcpConnectionStateEvent&>(e).connected;
    Print(std::string("{\"link\":") + (up ? "true" : "false") + "}");
  });
  brain.AddEventHandler(Sync::EvRedundancyStateChanged, [&brain](const Sync::Event& e) {
    const auto& changed = static_cast<const Redundancy::ServerOperationStateChangedEvent&>(e);
    auto state = brain.GetServerOperationState();
    Print("{\"self\":\"" + Narrow(Redundancy::ServicesControl2Str(changed.current.selfState)) + "\",\"running\":\"" +
          Narrow(Redundancy::ServerOpState2Str(changed.current.selfRunningState)) + "\",\"peer\":\"" +
          Narrow(Redundancy::ServerOpState2Str(changed.current.peerRunningState)) + "\",\"generation\":" +
          std::to_string(state ? state->Generation : 0) + ",\"peerSelf\":\"" +
          Narrow(Redundancy::ServicesControl2Str(changed.current.peerState)) + "\"}");
  });
  if (!brain.Start().IsOk()) return 4;
  Print("{\"started\":true}");

  std::string line;
  while (std::getline(std::cin, line)) {
    const auto space = line.find(' ');
    const std::string verb = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    const auto space2 = rest.find(' ');
    const std::wstring key(rest.begin(), rest.begin() + static_cast<long>(std::min(space2, rest.size())));
    const long n = space2 == std::string::npos ? 0 : std::stol(rest.substr(space2 + 1));
    if (verb == "quit") break;
    if (verb == "sync") {
      Print(brain.SyncStorage() ? "{\"synced\":true}" : "{\"synced\":false}");
      continue;
    }
    if (verb == "log") {
      PrintLog(*log);
      continue;
    }
    if (verb == "dump") {
      std::string text;
      brain.DoVoidFuncSync([&] { text = Dump(brain, *xchange); });
      Print(text);
    } else if (verb == "cmd") {
      brain.SendRedundancyControlCommand(static_cast<Redundancy::RedundancyControlCmd>(std::stoul(rest)));
    } else if (verb == "set" || verb == "setsvc") {
      std::shared_ptr<const Storage::ValueBase> v;
      if (verb == "set") {
        v = storage_test::MakeValue(L"v", n);
      } else {
        auto s = std::make_shared<ServiceConfigValue>();
        s->count = n;
        v = s;
      }
      brain.DoVoidFuncSync([&] { brain.GetStorage()->SetAnyTypeValue(key, v, nullptr); });
    } else if (verb == "del") {
      brain.DoVoidFuncSync([&] { brain.GetStorage()->SetAnyTypeValue(key, nullptr, nullptr); });
    }
  }
  brain.FireSyncEvent(Sync::EvServiceStopping);
  brain.Stop();
  brain.Deinit();
  return 0;
}
