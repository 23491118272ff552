// What connections can make the service hold, whether they log in or not: the parsed trees of
// their texts, connections that never log in, and connections that have ended. The first two
// are met on the installed service, the last in the process, where its socket objects count.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include "base/testing/wait_until.h"
#include "dbservice/testing/installed_fixture.h"
#include "dbservice/testing/stored_data_fixture.h"
#include "dbservice/testing/wire_client.h"
#include "net/base_sock.h"

namespace {

using dbservice_testing::WireClient;

std::string Request(const std::string& name, int id, const std::string& extra = "") {
  return "{\"msg\":\"" + name + "\",\"msg_id\":" + std::to_string(id) + extra + "}";
}

// A request carrying an array of `zeros` zeros: a text of 2 bytes per element whose tree counts
// about 130 bytes per element (a first text on its connection).
std::string Zeros(int id, size_t zeros) {
  std::string list = ",\"zz\":[0";
  list.reserve(list.size() + 2 * zeros);
  for (size_t i = 1; i < zeros; ++i) list += ",0";
  return Request("select_networks", id, list + "]");
}

bool Answered(WireClient& c, int id) {
  const JSON::Value reply = c.Receive();
  return WireClient::Text(reply, L"msg") == L"select_networks_result" && WireClient::Number(reply, L"ack_msg_id") == id;
}

// The peer has closed the connection (nothing else is ever sent to a silent one).
bool ClosedByPeer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 0) != 1) return false;
  char c = 0;
  return recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
}

class InstalledConnectionBoundsTest : public dbservice_testing::InstalledFixture {};
// A text whose tree would pass the bound of one text is refused as one that does not parse and
// logged; its connection goes on. What a tree took goes back to the system once its message is
// read, though the connection sends nothing more. (The bound of all connections' trees, which
// two network threads reach in either order, is met in the JSON layer's tests.)
TEST_F(InstalledConnectionBoundsTest, TreesOfTextsAreBoundedAndGiveTheirMemoryBack) {
  Start("\"MaxTextTreeBytes\":134217728");  // 128 MiB
  auto a = LoggedIn("a");
  a->Send(Request("select_networks", 2));
  ASSERT_TRUE(Answered(*a, 2));
  const size_t before = Resident();

  // 1,600,000 elements count about 170 MiB: refused.
  a->Send(Zeros(3, 1600000));
  a->Send(Request("select_networks", 4));
  EXPECT_TRUE(Answered(*a, 4)) << "the text was not refused alone";
  EXPECT_TRUE(WaitLogged("a: JSON text refused: the text's tree would hold more than 134217728 bytes")) << Log();

  // 1,000,000 count about 96 MiB: answered, and what it took goes back, the connection silent.
  auto b = LoggedIn("b");
  b->Send(Zeros(5, 1000000));
  EXPECT_TRUE(Answered(*b, 5));
#if VELMAR_MIMALLOC
  // What the service may keep of large texts after they are gone: receive buffers and the like.
  const size_t slack = 64u << 20;
  EXPECT_TRUE(testing_wait::WaitUntil([&] { return Resident() < before + slack; }))
      << (Resident() >> 20) << " MiB resident, " << (before >> 20) << " before";
#endif
  b->Send(Request("select_networks", 6));
  EXPECT_TRUE(Answered(*b, 6));
}

// The descriptors left to clients are about 300 less what the service holds itself: 400
// connections that never log in would keep a station of another address out. They are capped
// per address and in all, and a share of the budget is kept from an address that already waits
// for login.
TEST_F(InstalledConnectionBoundsTest, ConnectionsThatNeverLogInLeaveStationsRoom) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_GE(limit.rlim_max, 1000u);
  limit.rlim_cur = limit.rlim_max;  // the test's own 400 and the station's; the service raises its own
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_LE(limit.rlim_max, 0xFFFFFFFFu);
  const std::string reserve = "\"DescriptorReserve\":" + std::to_string(limit.rlim_max - 300);
  struct Case {
    std::string members;
    int addresses;  // the silent connections come from this many addresses, 400 in all
    int held;       // of them the service keeps open; -1: what the descriptors allow
  };
  const Case cases[] = {
      {"", 1, 64},  // the defaults: 64 per address
      // 10 of each address; the station's comes in for the oldest of one of them.
      {",\"MaxUnauthenticatedPerAddress\":0,\"MaxUnauthenticated\":100", 10, 99},
      {",\"MaxUnauthenticatedPerAddress\":0,\"MaxUnauthenticated\":0", 1, -1},  // the share alone
  };
  for (const auto& k : cases) {
    Start(reserve + k.members);
    std::vector<std::unique_ptr<WireClient>> silent;
    for (int i = 0; i < 400; ++i) {
      const std::string from = "127.0.0." + std::to_string(10 + i % k.addresses);
      silent.push_back(std::make_unique<WireClient>(port, from.c_str()));
    }
    // Accepted after all of them: each was kept or closed by the time it is answered.
    auto station = LoggedIn("station", "127.0.0.2");
    station->Send(Request("select_networks", 2));
    EXPECT_TRUE(Answered(*station, 2)) << k.members;
    auto held = [&] {
      int open = 0;
      for (auto& c : silent) open += !ClosedByPeer(c->Fd());
      return open;
    };
    if (k.held >= 0) {
      EXPECT_TRUE(testing_wait::WaitUntil([&] { return held() == k.held; })) << held() << " held; " << k.members;
    } else {
      EXPECT_GT(held(), 0) << k.members;
      EXPECT_LT(held(), 300 - 64) << k.members;  // the share is left
    }
  }
}

using ClosedConnectionsTest = dbservice_testing::StoredDataFixture;

// Connections that connect and close fast, logged in or not, leave no more of their socket
// objects than the bound behind them, however many there were.
TEST_F(ClosedConnectionsTest, EndedConnectionsKeptAreBounded) {
  Start([](VelmarDbService::ServiceConfigValue& cfg) { cfg.MaxEndedConnections = 20; });
  auto other = LoggedIn("other");
  const int64_t before = cmn::UsageCounter<Network::BaseSock>::Count();
  for (int i = 0; i < 1500; ++i) {
    WireClient c(port);
    if (i % 3 == 0) {
      c.Send(c.Login("c" + std::to_string(i)));
      ASSERT_EQ(WireClient::Text(c.Receive(), L"msg"), L"success_login_result") << i;
    }
    // The service closes its end once it has ended the connection.
    shutdown(c.Fd(), SHUT_WR);
    std::string text;
    ASSERT_EQ(c.Next(text), WireClient::State::Closed) << i;
  }
  // A few may still be on their way out of the network threads and the brain.
  EXPECT_LE(cmn::UsageCounter<Network::BaseSock>::Count(), before + 20 + 30);
  other->Send(Request("select_networks", 2));
  EXPECT_TRUE(Answered(*other, 2));
}

}  // namespace
