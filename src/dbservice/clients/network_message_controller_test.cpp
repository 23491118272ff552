/*
 * Drives the running service through real sockets and judges it by the replies, the closes and the
 * records in the process log. A request is shown to be ignored by sending another after it and
 * finding that one's reply first. DoVoidFuncSync after a fired event returns once the brain has
 * worked through its queue that far, and WaitUntil covers records that follow no reply. Log counts
 * are often exact, so an extra record of the same text fails a test.
 */
#include "dbservice/clients/network_message_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/testing/wait_until.h"
#include "dbservice/testing/service_fixture.h"
#include "redundancy/redundancy_events.h"

namespace VelmarDbService {
namespace {

using core_test::CountRecords;
using core_test::ProcessLog;
using dbservice_testing::ServiceFixture;
using dbservice_testing::WireClient;
using testing_wait::WaitUntil;
using namespace std::chrono_literals;

class LoginTest : public ServiceFixture {};

// The text of a message without its fresh "msg_id", which must be there and not 0.
std::wstring WithoutMsgId(JSON::Value v) {
  EXPECT_GT(WireClient::Number(v, L"msg_id"), 0);
  v.Delete(L"msg_id");
  return v.GetString();
}

bool AnyRecordHas(const std::wstring& text) { return CountRecords(text) > 0; }

// Three "select_networks" requests (msg_id 1 to 3), each answered before the next.
void SelectNetworksThrice(WireClient& c) {
  for (int i = 1; i <= 3; ++i) {
    c.Send(R"({"msg":"select_networks","msg_id":)" + std::to_string(i) + "}");
    EXPECT_EQ(WireClient::Number(c.Receive(), L"ack_msg_id"), i);
  }
}

TEST_F(LoginTest, SuccessReplyCarriesTheLoginsIdAndTheState) {
  StartService();
  WireClient c(port);
  c.Send(c.Login("c1", 1));
  // Compares the whole text, so an added field or another key order fails here too.
  EXPECT_EQ(WithoutMsgId(c.Receive()),
            L"{\"ack_msg_id\":1,\"client_id\":\"\",\"msg\":\"success_login_result\","
            L"\"server_state\":{\"redundancy_mode\":\"Active\"}}");
}

TEST_F(LoginTest, RefusedLoginIsClosedLaterWithoutAByte) {
  StartService();
  WireClient c(port);
  // Taken before the send, so the measured time includes the whole wait of kRefusedLoginCloseMs.
  const auto sent = std::chrono::steady_clock::now();
  c.Send(c.Login("c1", 1, "Pelur"));  // differs only in letter case
  std::string text;
  EXPECT_EQ(c.Next(text), WireClient::State::Closed) << text;
  const auto closedAfter = std::chrono::steady_clock::now() - sent;
  EXPECT_GE(closedAfter, 1s);  // a timer: never earlier
  // Printed and not checked: a busy machine may close late, so only the lower bound is firm.
  std::printf("refused login closed after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(closedAfter).count()));
  EXPECT_TRUE(AnyRecordHas(L"Incorrect login or password"));
  // Waited for, because the client can see the close before the brain has handled the disconnect
  // event that writes this record.
  EXPECT_TRUE(WaitUntil([] { return AnyRecordHas(L"Invalid disconnect message; undefined peer ID: c1"); }));
  EXPECT_FALSE(AnyRecordHas(L"Pelur"));
}

// Five refused logins within a minute slow their address down (not another one): the next
// login from it is held back before its words are checked; its success clears the address.
TEST_F(LoginTest, RefusedLoginsSlowTheirAddressOnly) {
  StartService();
  std::vector<std::unique_ptr<WireClient>> guesses;
  for (int i = 0; i < 5; ++i) {
    guesses.push_back(std::make_unique<WireClient>(port));
    guesses.back()->Send(guesses.back()->Login("g" + std::to_string(i), 1, "guess"));
  }
  // _CheckLogin tells the throttle before it writes this record, so five records mean five counted
  // refusals. Without the wait the next login could overtake a guess and be checked at once.
  ASSERT_TRUE(WaitUntil([] { return CountRecords(L"Incorrect login or password; peer 127.0.0.1:") == 5; }));
  WireClient held(port);
  held.Send(held.Login("h", 2));
  WireClient elsewhere(port, "127.0.0.2");
  elsewhere.Send(elsewhere.Login("e", 3));
  EXPECT_EQ(WireClient::Text(elsewhere.Receive(), L"msg"), L"success_login_result");
  EXPECT_EQ(WireClient::Text(held.Receive(), L"msg"), L"success_login_result");  // after its wait
  EXPECT_EQ(CountRecords(L"Login held back 1000 ms: refused logins from this address; peer 127.0.0.1:"), 1u);
  EXPECT_EQ(CountRecords(L"Login held back"), 1u);
  // Cleared by the success: the next login from the address is checked at once.
  WireClient after(port);
  after.Send(after.Login("g9", 4, "guess"));
  // The sixth refusal is the first after the clearing. Had the five old ones still counted, this
  // login would have been held and the count below would be 2.
  ASSERT_TRUE(WaitUntil([] { return CountRecords(L"Incorrect login or password; peer 127.0.0.1:") == 6; }));
  EXPECT_EQ(CountRecords(L"Login held back"), 1u);
}

TEST_F(LoginTest, EmptyClientIdIsClosedAndLoggedWithoutTheWords) {
  StartService();
  WireClient c(port);
  c.Send(c.Login("", 1));
  std::string text;
  EXPECT_EQ(c.Next(text), WireClient::State::Closed) << text;
  ASSERT_TRUE(WaitUntil([] { return AnyRecordHas(L"Misplaced message; undefined peer ID: "); }));
  // Looks at each such record for the word and for both field names. The colon in the last pattern
  // matters, since the message's own name is \"login\" too and may stand in the record as a value.
  for (const auto& r : ProcessLog()->Records()) {
    if (r.find(L"Misplaced message") == std::wstring::npos) continue;
    EXPECT_EQ(r.find(L"pelur"), std::wstring::npos) << r;
    EXPECT_EQ(r.find(L"password"), std::wstring::npos) << r;
    EXPECT_EQ(r.find(L"\"login\":"), std::wstring::npos) << r;
  }
}

TEST_F(LoginTest, RequestBeforeLoginIsIgnoredAndALaterLoginWorks) {
  StartService();
  WireClient c(port);
  // This request gets no answer, so the first reply read below must be the login's, with id 4; an
  // answer to 3 would arrive before it.
  c.Send(R"({"msg":"select_networks","msg_id":3})");
  c.Send(c.Login("c1", 4));
  JSON::Value reply = c.Receive();
  EXPECT_EQ(WireClient::Text(reply, L"msg"), L"success_login_result");
  EXPECT_EQ(WireClient::Number(reply, L"ack_msg_id"), 4);
}

TEST_F(LoginTest, RefusedConnectionWithAnInUseIdNeverActsOnTheSession) {
  StartService();
  auto good = LoggedIn("c1");
  {
    WireClient bad(port);
    bad.Send(bad.Login("c1", 1, "wrong"));
    // Sent within the second before the close, while the connection is still open but refused.
    // They carry the id of a session that is logged in, so only the connection tells the two
    // apart.
    for (int i = 0; i < 3; ++i) bad.Send(R"({"msg":"select_networks","msg_id":9})");
    std::string text;
    EXPECT_EQ(bad.Next(text), WireClient::State::Closed) << text;
  }
  // Waits until the brain has handled the refused connection's close, so the request below shows
  // that this close did not take the session with it.
  ASSERT_TRUE(WaitUntil([] { return AnyRecordHas(L"Invalid disconnect message; undefined peer ID: c1"); }));
  EXPECT_EQ(CountRecords(L"Invalid message; undefined client ID: c1"), 1u);  // one line, not three
  good->Send(R"({"msg":"select_networks","msg_id":10})");
  JSON::Value reply = good->Receive();
  EXPECT_EQ(WireClient::Text(reply, L"msg"), L"select_networks_result");
  EXPECT_EQ(WireClient::Number(reply, L"ack_msg_id"), 10);
}

TEST_F(LoginTest, NewestLoginOfAClientIdWins) {
  StartService();
  auto first = LoggedIn("c1");
  // Takes over the session of c1: the same session gets a new link and the first connection is
  // closed.
  auto second = LoggedIn("c1");
  std::string text;
  EXPECT_EQ(first->Next(text), WireClient::State::Closed) << text;
  second->Send(R"({"msg":"select_networks","msg_id":5})");
  JSON::Value reply = second->Receive();
  EXPECT_EQ(WireClient::Text(reply, L"msg"), L"select_networks_result");
  EXPECT_EQ(WireClient::Number(reply, L"ack_msg_id"), 5);
  // The old connection's close left the session in place.
  Redundancy::RedundancyStateInfo now;
  // Nobody asked for this message, so it can reach the second client only through the session's
  // current link.
  brain->FireAsyncEvent(std::make_shared<Redundancy::ServerOperationStateChangedEvent>(now, now));
  EXPECT_EQ(WireClient::Text(second->Receive(), L"msg"), L"redundancy_state_changed_event");
}

TEST_F(LoginTest, MessagesWithoutAnEntryGetNoReply) {
  StartService();
  auto c = LoggedIn("c1");
  // If one of these five were answered, a reply with id 20 would come before the one with id 21
  // that is read below.
  for (const char* name : {"login", "idle", "ping", "subscribe_redundancy_state_request", "block_change_event"})
    c->Send(std::string(R"({"msg":")") + name + R"(","msg_id":20})");
  c->Send(R"({"msg":"select_networks","msg_id":21})");
  JSON::Value reply = c->Receive();
  EXPECT_EQ(WireClient::Text(reply, L"msg"), L"select_networks_result");
  EXPECT_EQ(WireClient::Number(reply, L"ack_msg_id"), 21);
}

TEST_F(LoginTest, SelectsAnswerInOrderWithTheTableRows) {
  // Filled before the service starts. The schedules refer to networks 1 and 2, the ids that the
  // first insert gives in a fresh table.
  pg.Exec(
      db,
      "insert into networks (name) values ('North'), ('South');"
      "insert into schedules (name, user_name, network_id) values ('N1', 'ann', 1), ('S1', '', 2), ('S2', 'bo', 2);");
  StartService();
  auto c = LoggedIn("c1");
  // Sent in one burst without reading, so several requests are queued at once and the order of the
  // replies is really tested.
  for (int i = 1; i <= 5; ++i) c->Send(R"({"msg":"select_networks","msg_id":)" + std::to_string(i) + "}");
  for (int i = 1; i <= 5; ++i) {
    JSON::Value reply = c->Receive();
    ASSERT_EQ(WireClient::Number(reply, L"ack_msg_id"), i);
    const JSON::Value* networks = reply.Find(L"networks");
    ASSERT_NE(networks, nullptr);
    ASSERT_EQ(networks->ArraySize(), 2u);
    EXPECT_EQ(WireClient::Text((*networks)[0u], L"name"), L"North");
    EXPECT_EQ(WireClient::Text((*networks)[1u], L"name"), L"South");
  }
  struct Case {
    int network;
    size_t count;
  };
  // Network 0 selects the schedules of all networks (3), 2 has two and 1 has one. Network 7 does
  // not exist and must give an empty array, not a missing field.
  for (const Case& k : {Case{0, 3}, Case{2, 2}, Case{1, 1}, Case{7, 0}}) {
    c->Send(R"({"msg":"select_schedules","msg_id":30,"network_id":)" + std::to_string(k.network) + "}");
    JSON::Value reply = c->Receive();
    EXPECT_EQ(WireClient::Text(reply, L"msg"), L"select_schedules_result");
    const JSON::Value* schedules = reply.Find(L"schedules");
    ASSERT_NE(schedules, nullptr) << k.network;
    EXPECT_EQ(schedules->ArraySize(), k.count) << k.network;
  }
}

TEST_F(LoginTest, StatisticsAreRebuiltFromTheSessionsEachPass) {
  StartService();
  auto c = LoggedIn("c1");
  SelectNetworksThrice(*c);
  // A step is counted just after its reply went out: passes are made until the last one shows.
  // The client's requests run one after another, so once this reply is here the three selects
  // are counted: every pass from here on says 3. (A pass of the wall clock's own before that
  // may say less.)
  c->Send(R"({"msg":"select_schedules","msg_id":4,"network_id":0})");
  EXPECT_EQ(WireClient::Number(c->ReceiveNamed(L"select_schedules_result"), L"ack_msg_id"), 4);
  // Marks the log here, so that passes made before the three selects were surely counted are left
  // out below.
  const size_t from = ProcessLog()->Records().size();
  const auto countFrom = [from](const std::wstring& text) {
    const auto records = ProcessLog()->Records();
    return static_cast<size_t>(
        std::count_if(records.begin() + static_cast<long>(std::min(from, records.size())), records.end(),
                      [&](const std::wstring& r) { return r.find(text) != std::wstring::npos; }));
  };
  int minute = 0;
  const auto pass = [&] {
    brain->FireAsyncEvent(std::make_shared<Sync::NewMinuteEvent>(minute++));
    // Waits for the brain to pass the event just fired, so the record of this pass is in the log
    // when pass returns.
    brain->DoVoidFuncSync([] {});
  };
  ASSERT_TRUE(WaitUntil([&] {
    pass();
    // The blank after the number keeps steps=1 from also matching steps=10 and the like.
    return CountRecords(L"select_schedules: steps=1 ") > 0;
  })) << "the last request was never counted";
  pass();
  pass();
  // Every pass (the wall clock may add its own) says 3, never 6.
  EXPECT_EQ(countFrom(L"select_networks: steps=3 "), countFrom(L"select_networks: steps="));
  // At least three: the last pass of the wait above and the two after it.
  EXPECT_GE(countFrom(L"select_networks: steps=3 "), 3u);
  EXPECT_GE(countFrom(L"select_schedules: steps=1 "), 3u);
  EXPECT_EQ(CountRecords(L"select_schedules: steps=2"), 0u);
}

TEST_F(LoginTest, AStreamSwitchedOffInTheLogIsNotTimed) {
  // The process log outlives the test, so the streams are restored in a destructor, which also
  // runs when an assertion leaves the test early.
  struct Restore {
    ~Restore() { ProcessLog()->ClearStreams(); }
  } restore;
  // A stream has the name of its request, so this switches off the timing of select_networks
  // alone.
  ProcessLog()->SetLogEnabled(L"select_networks", false);
  StartService();
  auto c = LoggedIn("c1");
  SelectNetworksThrice(*c);
  c->Send(R"({"msg":"select_schedules","msg_id":4,"network_id":0})");
  EXPECT_EQ(WireClient::Text(c->Receive(), L"msg"), L"select_schedules_result");
  c->Send(R"({"msg":"select_networks","msg_id":5})");  // answered once the one before is counted
  EXPECT_EQ(WireClient::Number(c->ReceiveNamed(L"select_networks_result"), L"ack_msg_id"), 5);
  // Fires the minute itself instead of waiting for the clock; the call below returns after the
  // pass has been logged.
  brain->FireAsyncEvent(std::make_shared<Sync::NewMinuteEvent>(0));
  brain->DoVoidFuncSync([] {});
  // Answered, not timed; the others are timed as before.
  EXPECT_GE(CountRecords(L"select_networks: steps=0"), 1u);
  EXPECT_EQ(CountRecords(L"select_networks: steps=3"), 0u);
  EXPECT_GE(CountRecords(L"select_schedules: steps=1 "), 1u);
}

TEST_F(LoginTest, PortInUseLeavesTheServiceRunningWithoutStatistics) {
  // Takes the service's port before the service starts, so its listener cannot be opened.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  StartService();
  const size_t before = ProcessLog()->Records().size();
  // Init returned before it added the minute handler, so this event must write no statistics. The
  // brain still answers the call below, which shows that it runs on.
  brain->FireAsyncEvent(std::make_shared<Sync::NewMinuteEvent>(1));
  brain->DoVoidFuncSync([] {});
  EXPECT_EQ(CountRecords(L"service_settings_msg: steps="), 0u);
  // The start wrote records, so the zero above does not come from an empty log.
  EXPECT_GT(before, 0u);
  close(fd);
}

TEST_F(LoginTest, MessageCapsHoldOnTheListener) {
  StartService();
  {
    // Before login a frame may not pass 64 KiB.
    WireClient c(port);
    // The text is never closed, so the frame stays incomplete and it is its size, 100 KiB against
    // 64, that ends the connection.
    c.SendBytes(R"({"msg":"login","pad":")" + std::string(100 * 1024, 'x'));
    std::string text;
    EXPECT_EQ(c.Next(text), WireClient::State::Closed);
  }
  auto c = LoggedIn("c1");
  // After the login a larger cap holds; 17 << 20 is 17 MiB of padding, which passes that one too.
  c->SendBytes(R"({"msg":"select_networks","msg_id":2,"pad":")" + std::string(17 << 20, 'x'));
  std::string text;
  EXPECT_EQ(c->Next(text), WireClient::State::Closed);
  // The service goes on for others.
  auto other = LoggedIn("c2");
  other->Send(R"({"msg":"select_networks","msg_id":3})");
  EXPECT_EQ(WireClient::Number(other->Receive(), L"ack_msg_id"), 3);
}

}  // namespace
}  // namespace VelmarDbService
