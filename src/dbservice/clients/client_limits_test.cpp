// What logged-in clients can make the service hold is bounded: sync-master leases and their
// texts, subscriptions per session and of all sessions, logged-in clients, and the bytes of
// unfinished messages of all connections. Each bound is met with a small setting and once at its default, while
// another client goes on being served. (The exact edge of the unfinished bytes is met in the
// JSON layer's tests.)
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <memory>
#include <string>
#include <vector>

#include "base/testing/wait_until.h"
#include "dbservice/testing/stored_data_fixture.h"

namespace VelmarDbService {
namespace {

using dbservice_testing::StoredDataFixture;
using dbservice_testing::WireClient;

std::string Request(const std::string& name, int id, const std::string& extra = "") {
  return "{\"msg\":\"" + name + "\",\"msg_id\":" + std::to_string(id) + extra + "}";
}

std::string Lease(int id, const std::string& key, const std::string& owner = "A") {
  return Request("is_mync_master_request", id,
                 ",\"Key\":\"" + key + "\",\"OwnerId\":\"" + owner + "\",\"Force\":false");
}

std::wstring Owner(int id, bool owner) {
  return L"{\"IsResourceOwner\":" + std::wstring(owner ? L"true" : L"false") + L",\"ack_msg_id\":" +
         std::to_wstring(id) + L",\"client_id\":\"\",\"msg\":\"is_mync_master_result\"}";
}

std::wstring ErrorReply(int id, const wchar_t* text) {
  return L"{\"ack_msg_id\":" + std::to_wstring(id) + L",\"code\":0,\"msg\":\"error\",\"txt\":\"" + text + L"\"}";
}

const std::string kBlocks = ",\"schedule_id\":1,\"plist_type\":\"Block\"";

// The start of a "select_networks" text padded to `size` bytes, without its end.
std::string OpenText(int id, size_t size) {
  const std::string head = "{\"msg\":\"select_networks\",\"msg_id\":" + std::to_string(id) + ",\"pad\":\"";
  return head + std::string(size - head.size(), 'p');
}
const std::string kCloseText = std::string("\"}") + '\0';

class ClientLimitsTest : public StoredDataFixture {
 protected:
  // "subscribe_request" of `count` different schedules from `first` on, ids 1 to count.
  static std::vector<std::string> BlockSubscriptions(int first, int count) {
    std::vector<std::string> requests;
    for (int i = 0; i < count; ++i)
      requests.push_back(Request("subscribe_request", i + 1,
                                 ",\"schedule_id\":" + std::to_string(first + i + 1) + ",\"plist_type\":\"Block\""));
    return requests;
  }

  // The other client still gets its answer.
  static void Served(WireClient& other, int id) {
    EXPECT_EQ(WireClient::Text(Ask(other, Request("select_networks", id), id), L"msg"), L"select_networks_result")
        << "the other client was not served";
  }

  // All frames in one write, then a reply for each in order: their texts without "msg_id".
  static std::vector<std::wstring> Pipelined(WireClient& c, const std::vector<std::string>& frames) {
    std::string bytes;
    for (const auto& f : frames) bytes += f + '\0';
    EXPECT_TRUE(c.SendBytes(bytes));
    std::vector<std::wstring> replies;
    for (size_t i = 0; i < frames.size(); ++i) replies.push_back(Whole(c.Receive()));
    return replies;
  }

  // Room for this many more descriptors, or the test fails saying so.
  static void NeedDescriptors(rlim_t count) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur >= count) return;
    ASSERT_GE(limit.rlim_max, count) << "the descriptor limit is below " << count;
    limit.rlim_cur = count;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
};

TEST_F(ClientLimitsTest, LeasesAndTheirTextsWithASmallBound) {
  Start([](ServiceConfigValue& cfg) { cfg.MaxSyncMasterLeases = 2; });
  auto c = LoggedIn("c1");
  auto other = LoggedIn("other");
  struct Case {
    int id;
    std::string json;
    std::wstring reply;
  };
  const Case cases[] = {
      {2, Lease(2, "k1"), Owner(2, true)},
      {3, Lease(3, std::string(1024, 'k')), Owner(3, true)},  // the longest key; the second lease
      {4, Lease(4, "k3"), ErrorReply(4, L"Too many sync-master leases")},
      {5, Lease(5, "k1"), Owner(5, true)},  // held keys are still renewed and refused
      {6, Lease(6, "k1", "B"), Owner(6, false)},
      {7, Lease(7, std::string(1025, 'k')), ErrorReply(7, L"Key is longer than 1024 bytes")},
      {8, Lease(8, "k1", std::string(1025, 'o')), ErrorReply(8, L"OwnerId is longer than 1024 bytes")},
  };
  for (const auto& k : cases) EXPECT_EQ(Whole(Ask(*c, k.json, k.id)), k.reply) << k.id;
  Served(*other, 9);
}

TEST_F(ClientLimitsTest, SubscriptionsOfEveryKindPerSessionWithASmallBound) {
  Start([](ServiceConfigValue& cfg) { cfg.MaxSubscriptionsPerClient = 3; });
  auto a = LoggedIn("a");
  auto b = LoggedIn("b");
  const JSON::Value blocks = Ask(*a, Request("subscribe_request", 2, kBlocks), 2);
  EXPECT_EQ(WireClient::Text(blocks, L"msg"), L"subscribe_result");
  EXPECT_EQ(WireClient::Text(Ask(*a, Request("subscribe_settings_changes_request", 3), 3), L"msg"),
            L"subscribe_settings_changes_result");
  EXPECT_EQ(WireClient::Text(Ask(*a, Request("subscribe_elem_play_info_request", 4), 4), L"msg"),
            L"subscribe_elem_play_info_result");
  EXPECT_EQ(Whole(Ask(*a, Request("subscribe_request", 5, ",\"schedule_id\":2,\"plist_type\":\"Block\""), 5)),
            ErrorReply(5, L"Too many subscriptions"));
  // One the session holds already is that one again, within the bound.
  EXPECT_EQ(WireClient::Number(Ask(*a, Request("subscribe_request", 5, kBlocks), 5), L"handle_id"),
            WireClient::Number(blocks, L"handle_id"));
  // Another session has its own; a cancelled one makes room again.
  EXPECT_EQ(WireClient::Text(Ask(*b, Request("subscribe_request", 2, kBlocks), 2), L"msg"), L"subscribe_result");
  Ask(*a,
      Request("unsubscribe_request", 6, ",\"handle_id\":" + std::to_string(WireClient::Number(blocks, L"handle_id"))),
      6);
  EXPECT_EQ(WireClient::Text(Ask(*a, Request("subscribe_request", 7, kBlocks), 7), L"msg"), L"subscribe_result");
  Served(*b, 8);
}

TEST_F(ClientLimitsTest, LoginOverASmallBoundOfClientsIsRefusedAndTold) {
  Start([](ServiceConfigValue& cfg) { cfg.MaxClients = 2; });
  auto a = LoggedIn("a");
  auto b = LoggedIn("b");
  {
    WireClient c(port);
    c.Send(c.Login("c", 7));
    EXPECT_EQ(Whole(c.Receive()), ErrorReply(7, L"Too many clients"));
    std::string text;
    EXPECT_EQ(c.Next(text), WireClient::State::Closed) << text;
  }
  EXPECT_EQ(Logged(L"Login refused: 2 clients are logged in (MaxClients); peer 127.0.0.1:"), 1u);
  auto again = LoggedIn("a");  // an id already in takes its session over, bound or not
  Served(*again, 3);
  Served(*b, 4);
  // When one leaves, a new one comes in (its close reaches the brain in its own time).
  b.reset();
  EXPECT_TRUE(testing_wait::WaitUntil([&] {
    WireClient c(port);
    c.Send(c.Login("c", 9));
    return WireClient::Text(c.Receive(), L"msg") == L"success_login_result";
  })) << "no room after a client left";
}

TEST_F(ClientLimitsTest, UnfinishedTextsWithASmallBoundEndTheLargestHolder) {
  Start([](ServiceConfigValue& cfg) { cfg.MaxPendingTextBytes = 10000; });
  auto large = LoggedIn("large");
  auto small = LoggedIn("small");
  auto other = LoggedIn("other");
  ASSERT_TRUE(large->SendBytes(OpenText(2, 6000)));
  ASSERT_TRUE(small->SendBytes(OpenText(3, 4001)));  // together one byte over
  std::string text;
  EXPECT_EQ(large->Next(text), WireClient::State::Closed) << text;
  EXPECT_TRUE(testing_wait::WaitUntil([&] { return Logged(L"this connection holds the most, 6000 bytes") == 1; }));
  ASSERT_TRUE(small->SendBytes(kCloseText));
  EXPECT_EQ(WireClient::Number(small->Receive(), L"ack_msg_id"), 3);
  Served(*other, 4);
}

TEST_F(ClientLimitsTest, DefaultBoundsOfLeasesAndSubscriptions) {
  Start();
  auto c = LoggedIn("c1");
  auto other = LoggedIn("other");
  std::vector<std::string> leases;
  for (int i = 0; i <= 10000; ++i) leases.push_back(Lease(i + 1, "key" + std::to_string(i)));
  const auto leaseReplies = Pipelined(*c, leases);
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(leaseReplies[i], Owner(i + 1, true)) << i;
  EXPECT_EQ(leaseReplies[10000], ErrorReply(10001, L"Too many sync-master leases"));
  Served(*other, 2);

  const auto subscribed = Pipelined(*c, BlockSubscriptions(0, 1001));
  for (int i = 0; i < 1000; ++i) ASSERT_NE(subscribed[i].find(L"subscribe_result"), std::wstring::npos) << i;
  EXPECT_EQ(subscribed[1000], ErrorReply(1001, L"Too many subscriptions"));
  EXPECT_EQ(WireClient::Text(Ask(*other, Request("subscribe_settings_changes_request", 3), 3), L"msg"),
            L"subscribe_settings_changes_result");
  Served(*other, 4);
}

// Every subscription costs each event a look: all sessions together hold a bounded number.
TEST_F(ClientLimitsTest, SubscriptionsOfAllSessionsWithASmallBound) {
  Start([](ServiceConfigValue& cfg) { cfg.MaxSubscriptions = 3; });
  auto a = LoggedIn("a");
  auto b = LoggedIn("b");
  EXPECT_NE(Pipelined(*a, BlockSubscriptions(0, 2)).back().find(L"subscribe_result"), std::wstring::npos);
  EXPECT_NE(Whole(Ask(*b, Request("subscribe_settings_changes_request", 2), 2)).find(L"handle_id"), std::wstring::npos);
  EXPECT_EQ(Whole(Ask(*b, Request("subscribe_elem_play_info_request", 3), 3)),
            ErrorReply(3, L"Too many subscriptions"));
  EXPECT_EQ(Logged(L"Subscription refused: 3 subscriptions are held (MaxSubscriptions)"), 1u);
  a.reset();  // its end makes room (in the brain's own time)
  EXPECT_TRUE(testing_wait::WaitUntil([&] {
    return WireClient::Text(Ask(*b, Request("subscribe_elem_play_info_request", 4), 4), L"msg") ==
           L"subscribe_elem_play_info_result";
  })) << "no room after a session left";
  Served(*b, 5);
}

TEST_F(ClientLimitsTest, DefaultBoundOfSubscriptionsOfAllSessions) {
  Start();
  std::vector<std::unique_ptr<WireClient>> sessions;
  for (int s = 0; s < 20; ++s) {
    sessions.push_back(LoggedIn("s" + std::to_string(s)));
    const auto subscribed = Pipelined(*sessions.back(), BlockSubscriptions(s * 1000, 1000));
    ASSERT_NE(subscribed.back().find(L"subscribe_result"), std::wstring::npos) << s;
  }
  auto last = LoggedIn("last");
  EXPECT_EQ(Whole(Ask(*last, Request("subscribe_settings_changes_request", 2), 2)),
            ErrorReply(2, L"Too many subscriptions"));
  Served(*last, 3);
}

TEST_F(ClientLimitsTest, DefaultBoundOfClients) {
  NeedDescriptors(4096);
  // All from one address and all at once: on a busy machine more of them wait for their login
  // than the caps on such connections let wait. Those caps are not under test here.
  Start([](ServiceConfigValue& cfg) {
    cfg.MaxUnauthenticatedPerAddress = 0;
    cfg.MaxUnauthenticated = 0;
  });
  std::vector<std::unique_ptr<WireClient>> clients;
  for (int i = 0; i < 1001; ++i) {
    clients.push_back(std::make_unique<WireClient>(port));
    clients.back()->Send(clients.back()->Login("c" + std::to_string(i), 1));
  }
  // Logins are handled in arrival order on the brain thread, but arrive over ten network
  // threads: whichever one came last is refused.
  std::vector<WireClient*> in;
  std::vector<std::wstring> refused;
  for (auto& c : clients) {
    const JSON::Value reply = c->Receive();
    if (WireClient::Text(reply, L"msg") == L"success_login_result") {
      in.push_back(c.get());
    } else {
      refused.push_back(Whole(reply));
    }
  }
  ASSERT_EQ(in.size(), 1000u);
  EXPECT_EQ(refused, std::vector<std::wstring>{ErrorReply(1, L"Too many clients")});
  Served(*in.front(), 2);
  Served(*in.back(), 2);
}

TEST_F(ClientLimitsTest, DefaultBoundOfUnfinishedTexts) {
  Start();
  auto other = LoggedIn("other");
  // 15 texts of 16,000,000 bytes and one of 16,777,000 (the most a text may have is 16 MiB):
  // 256,777,000 bytes. The last client's text takes the total one byte past 256 MiB.
  std::vector<std::unique_ptr<WireClient>> holders;
  for (int i = 0; i < 16; ++i) {
    holders.push_back(LoggedIn("h" + std::to_string(i)));
    ASSERT_TRUE(holders.back()->SendBytes(OpenText(2, i == 0 ? 16777000 : 16000000)));
  }
  auto last = LoggedIn("last");
  ASSERT_TRUE(last->SendBytes(OpenText(3, (256u << 20) - 256777000 + 1)));
  std::string text;
  EXPECT_EQ(holders.front()->Next(text), WireClient::State::Closed) << text;
  EXPECT_TRUE(testing_wait::WaitUntil([&] { return Logged(L"this connection holds the most, 16777000 bytes") == 1; }));
  Served(*other, 4);
  ASSERT_TRUE(last->SendBytes(kCloseText));
  EXPECT_EQ(WireClient::Number(last->Receive(), L"ack_msg_id"), 3);
  ASSERT_TRUE(holders.back()->SendBytes(kCloseText));
  EXPECT_EQ(WireClient::Number(holders.back()->Receive(), L"ack_msg_id"), 2);
}

}  // namespace
}  // namespace VelmarDbService
