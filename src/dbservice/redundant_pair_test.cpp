// Two installed services as a redundant pair over loopback, each with its own database and
// storage folder: one serves as Active, the other tells its clients it is Standby and takes
// over when the Active dies.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json_value.h"
#include "base/testing/temp_folder.h"
#include "base/testing/wait_until.h"
#include "base/utfconv.h"
#include "dbengine/testing/engine_fixture.h"
#include "dbengine/testing/pg_cluster.h"
#include "dbservice/testing/service_process.h"
#include "dbservice/testing/wire_client.h"

namespace {

using dbservice_testing::ServiceProcess;
using dbservice_testing::WireClient;
using namespace std::chrono_literals;

// A pair set up earlier: both servers hold the same data set identity.
constexpr char kPairGuid[] = "5a1e0c2d-7b3f-4e61-9d08a4c3b2e1f067";

struct Server {
  std::unique_ptr<ServiceProcess> process;
  int port = 0;
};

class RedundantPairTest : public ::testing::Test {
 protected:
  Server Make(const char* role) {
    Server s;
    s.process = std::make_unique<ServiceProcess>(tmp.Path(std::string("server") + role));
    EXPECT_EQ(s.process->InstallError(), "");
    s.process->TraceExchange();  // the settling below waits on the exchange's messages
    const std::string db = pg.CreateDatabase();
    pg.ExecFile(db, testing_db::SqlFolder() + "/schema.sql");
    s.port = dbservice_testing::FreePort();
    s.process->WriteStored("ServiceConfig", dbservice_testing::ServiceConfigJson(s.port, db, pg.Port()));
    // Every member: one left out reads empty (addresses) or as its other choice.
    s.process->WriteStored(
        "ServerRedundancyConfig",
        std::string("{\"OperationMode\":\"Redundancy\",\"RedundancyRole\":\"") + role +
            "\",\"NoPeerBehavior\":\"GoActive\",\"RedundancySecureTCP\":false,\"RedundancyServerPort\":" +
            std::to_string(linkPort) +
            ",\"RedundancyIpAddrA0\":\"127.0.0.1\",\"RedundancyIpAddrA1\":\"127.0.0.3\","
            "\"RedundancyIpAddrB0\":\"127.0.0.2\",\"RedundancyIpAddrB1\":\"127.0.0.4\"}");
    s.process->WriteStored("ServerOperationState", std::string("{\"RunningState\":\"Stopped\",\"ConfigGUID\":\"") +
                                                       kPairGuid + "\",\"Generation\":1}");
    return s;
  }

  static void StartServing(Server& s) {
    ASSERT_TRUE(s.process->Start());
    ASSERT_TRUE(s.process->WaitOutput("Working velmar-db-service")) << s.process->Output();
  }

  // Waits for pushes until one says `want` in `member` of "redundancy_state" (60 s); the value
  // last heard, starting from `state`.
  static std::wstring WaitPushed(WireClient& c, std::wstring state, const std::wstring& want,
                                 const wchar_t* member = L"self_state") {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (state != want && std::chrono::steady_clock::now() < deadline) {
      const JSON::Value push = c.ReceiveNamed(
          L"redundancy_state_changed_event",
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      const JSON::Value* pair = push.Type() == JSON::Object ? push.Find(L"redundancy_state") : nullptr;
      if (pair == nullptr) break;
      state = WireClient::Text(*pair, member);
    }
    return state;
  }

  // Logs in; the service state of the login reply.
  static std::wstring LoginState(WireClient& c, const std::string& clientId) {
    c.Send(c.Login(clientId, 1));
    const JSON::Value reply = c.Receive();
    const JSON::Value* server = reply.Type() == JSON::Object ? reply.Find(L"server_state") : nullptr;
    return server ? WireClient::Text(*server, L"redundancy_mode") : L"(no login reply)";
  }

  // Logs in and waits until the login reply or a later push says `want`.
  static std::wstring WaitState(WireClient& c, const std::string& clientId, const std::wstring& want) {
    return WaitPushed(c, LoginState(c, clientId), want);
  }

  static std::unique_ptr<WireClient> Connect(int port) {
    std::string refused;
    auto client = dbservice_testing::ConnectWhenListening(port, &refused);
    if (!client) throw std::runtime_error("no listener on " + std::to_string(port) + ": " + refused);
    return client;
  }

  // The whole lines of a server's output: one still being written waits for the next look.
  static std::vector<std::string> Lines(const Server& s) {
    const std::string text = s.process->Output();
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
      lines.push_back(text.substr(at, end - at));
    return lines;
  }

  // The id of a traced exchange line ("Send message #57", "incoming message #57") of `link`
  // (0: the connection the server accepted, 1: the one it dialled); 0 for any other line.
  static uint32_t TracedId(const std::string& line, const std::string& what, int link) {
    const std::string text = what + " #";
    const size_t at = line.find(text);
    if (line.find("RedundancyMessageXchange ") == std::string::npos || at == std::string::npos ||
        line.find("Connect[" + std::to_string(link) + "]: ") == std::string::npos)
      return 0;
    return static_cast<uint32_t>(std::stoul(line.substr(at + text.size())));
  }

  // Where a server's log stood: the lines it had written and the id its next message takes.
  struct Mark {
    size_t lines = 0;
    uint32_t next = 1;
  };
  static Mark MarkNow(const Server& s) {
    const auto lines = Lines(s);
    Mark mark{lines.size(), 1};
    for (const auto& line : lines) {
      for (int link : {0, 1}) mark.next = std::max(mark.next, TracedId(line, "Send message", link) + 1);
    }
    return mark;
  }

  // `reader` has taken in on both links, since `readerMark`, a message its peer sent after
  // `peerMark`: all the peer sent before, on each link, has been read and judged.
  static bool ReadPast(const Server& reader, const Mark& readerMark, const Mark& peerMark) {
    const auto lines = Lines(reader);
    for (int link : {0, 1}) {
      bool read = false;
      for (size_t i = readerMark.lines; i < lines.size() && !read; ++i)
        read = TracedId(lines[i], "incoming message", link) >= peerMark.next;
      if (!read) return false;
    }
    return true;
  }

  // A line of the state machine changing its state after line `from`; empty in none.
  static std::string StateChange(const Server& s, size_t from) {
    const auto lines = Lines(s);
    for (size_t i = from; i < lines.size(); ++i) {
      if (lines[i].find("### STATE ###") != std::string::npos) return lines[i];
    }
    return std::string();
  }

  static std::string Outputs(const Server& a, const Server& b) {
    return "--- A ---\n" + a.process->Output() + "\n--- B ---\n" + b.process->Output();
  }

  testing_fs::TempFolder tmp;
  testing_pg::PgCluster& pg = testing_pg::PgCluster::Instance();
  int linkPort = dbservice_testing::FreePort();
};

TEST_F(RedundantPairTest, ExactlyOneActiveThroughKillReturnAndStop) {
  Server a = Make("A");
  Server b = Make("B");
  // A alone goes Active once the peer stays silent; B then finds an Active peer.
  StartServing(a);
  auto onA = Connect(a.port);
  ASSERT_EQ(WaitState(*onA, "station-a", L"Active"), L"Active") << a.process->Output();
  StartServing(b);
  auto onB = Connect(b.port);
  ASSERT_EQ(WaitState(*onB, "station-b", L"Standby"), L"Standby") << Outputs(a, b);

  // The Active's client hears of its new peer.
  EXPECT_EQ(WaitPushed(*onA, L"", L"Standby", L"peer_state"), L"Standby") << Outputs(a, b);

  // Exactly one Active: a fresh login on each tells the same at once.
  WireClient probeA(a.port);
  EXPECT_EQ(LoginState(probeA, "probe"), L"Active") << Outputs(a, b);
  WireClient probeB(b.port);
  EXPECT_EQ(LoginState(probeB, "probe"), L"Standby") << Outputs(a, b);

  const auto killed = std::chrono::steady_clock::now();
  a.process->Kill(SIGKILL);
  // The Standby's own client hears of the take-over without asking.
  const std::wstring self = WaitPushed(*onB, L"Standby", L"Active");
  ASSERT_EQ(self, L"Active") << b.process->Output();
  std::printf("the Standby became Active %lld ms after kill -9 of the Active\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - killed)
                                         .count()));
  // It serves that client, and a new login hears Active.
  onB->Send(R"({"msg":"select_networks","msg_id":2})");
  EXPECT_EQ(WireClient::Text(onB->ReceiveNamed(L"select_networks_result"), L"msg"), L"select_networks_result");
  WireClient later(b.port);
  EXPECT_EQ(LoginState(later, "later"), L"Active");

  // The old Active comes back; the pair settles with exactly one Active again. Which one is the
  // machine's choice: nothing is copied between these servers, so the returning one may hold
  // the higher generation. Crossing state messages may leave both Active for a moment, until
  // the next periodic message: settled means one Active and one Standby, and the same answer,
  // with no state changed meanwhile, once each has read on both links past all the other had
  // sent before the first answer.
  StartServing(a);
  std::wstring stateA, stateB;
  const auto activeNow = [&]() -> Server* {
    stateA = LoginState(*Connect(a.port), "probe");
    stateB = LoginState(*Connect(b.port), "probe");
    return stateA == L"Active" && stateB == L"Standby"   ? &a
           : stateB == L"Active" && stateA == L"Standby" ? &b
                                                         : nullptr;
  };
  Server* active = nullptr;
  const bool settled = testing_wait::WaitUntil(
      [&] {
        const Mark markA = MarkNow(a), markB = MarkNow(b);
        active = activeNow();
        if (active == nullptr) return false;
        const bool read = testing_wait::WaitUntil(
            [&] { return ReadPast(a, markA, markB) && ReadPast(b, markB, markA); }, testing_wait::kPatience, 5ms);
        return read && StateChange(a, markA.lines).empty() && StateChange(b, markB.lines).empty() &&
               activeNow() == active;
      },
      60s, 10ms);
  ASSERT_TRUE(settled) << "A " << text::UTF16_UTF8(stateA) << ", B " << text::UTF16_UTF8(stateB) << "\n"
                       << Outputs(a, b);
  Server* standby = active == &a ? &b : &a;

  // A stopping Active closes its links on the way down: the Standby takes over and the
  // stopped one exits cleanly.
  auto onStandby = Connect(standby->port);
  ASSERT_EQ(LoginState(*onStandby, "station"), L"Standby") << Outputs(a, b);
  active->process->Kill(SIGTERM);
  EXPECT_EQ(WaitPushed(*onStandby, L"Standby", L"Active"), L"Active") << Outputs(a, b);
  EXPECT_EQ(active->process->WaitExit(60s), 0) << active->process->Output();
  // A sanitizer build reports here.
  EXPECT_EQ(Outputs(a, b).find("ThreadSanitizer"), std::string::npos) << Outputs(a, b);
}

}  // namespace
