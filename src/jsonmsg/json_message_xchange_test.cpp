/*
 * Runs the exchange against real sockets, with raw clients writing frames by hand and the
 * callbacks recording events in order. The tests cover the login gate, idle traffic and time-outs,
 * replies matched to requests, and calls made too early. Events from network threads are awaited
 * with WaitUntil, while the idle pass is called directly so that its effects can be checked at
 * once.
 */
#include "jsonmsg/json_message_xchange.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/testing/wait_until.h"
#include "jsonmsg/testing/jsonmsg_test_util.h"
#include "net/net_factory.h"

namespace {

using namespace jsonmsg_testing;
using net_testing::ReadBytes;
using net_testing::WriteAll;
using testing_wait::WaitUntil;

// An interval too close to the time-out is replaced by half of the time-out: 5000 with 3000 or
// 5000 gives 2500, while 2000 stays. A zero time-out leaves the interval alone, and a zero
// interval stays zero.
TEST(JsonTcpManagerTest, InitHalvesAnIntervalTooCloseToTheTimeOut) {
  std::unique_ptr<Network::INetManager> net(Network::NetFactory::CreateNetManager(L"J", false, 1, false));
  struct Case { uint64_t timeout, interval, kept; };
  const Case cases[] = {{5000, 3000, 2500}, {5000, 5000, 2500}, {5000, 2000, 2000}, {0, 3000, 3000}, {5000, 0, 0}};
  for (const auto& c : cases) {
    auto manager = Network::JsonTcpManager::Create({L"T"}, 0, *net, nullptr);
    Network::JsonTcpManagerInfo info;
    info.Settings.recvTimeoutMs = c.timeout;
    info.Settings.sendIntervalMs = c.interval;
    manager->Init(info);
    EXPECT_EQ(manager->SendIntervalMs(), c.kept) << c.timeout << "/" << c.interval;
  }
}

// Three frames go out in one write, so they must also be split correctly. Only "login" gets an id
// from the handler, so "hello" leaves the gate shut and "work" is the first to pass it.
TEST_F(XchangeFixture, LoginGateBeforeFilterAndMessages) {
  Start(0, 0, true);
  const int fd = Client();
  ASSERT_TRUE(WriteAll(fd, Z("{\"msg\":\"hello\",\"msg_id\":1}") + Z("{\"msg\":\"login\",\"msg_id\":2}") +
                               Z("{\"msg\":\"work\",\"msg_id\":3}")));
  ASSERT_TRUE(WaitUntil([&] { return events.Count("message") == 1; }));
  EXPECT_EQ(events.Events(), (std::vector<std::string>{"begin", "login hello", "login login", "message work"}));
  EXPECT_EQ(Connection(0)->GetId(), L"client");
  Connection(0)->SetPreprocessingFilter([](const std::shared_ptr<Network::JsonMsg>& m) { return m->Name == L"drop"; });
  // Frames keep their order, so once "keep" is recorded as the second message, "drop" has already
  // been filtered out.
  ASSERT_TRUE(WriteAll(fd, Z("{\"msg\":\"drop\",\"msg_id\":4}") + Z("{\"msg\":\"keep\",\"msg_id\":5}")));
  ASSERT_TRUE(WaitUntil([&] { return events.Count("message") == 2; }));
  EXPECT_EQ(events.Events().back(), "message keep");
  close(fd);
  EXPECT_TRUE(WaitUntil([&] { return events.Count("end") == 1; }));
}

TEST_F(XchangeFixture, GarbageBeforeLoginEndsTheConnectionOthersServed) {
  Start(0, 0, true);
  const int bad = Client();
  const int good = Client();
  // 65546 bytes with no zero byte among them never complete a frame, so the connection has to end
  // on length alone.
  ASSERT_TRUE(WriteAll(bad, std::string((64u << 10) + 10, 'x')));
  ASSERT_TRUE(WaitUntil([&] { return events.Count("end") == 1; }));
  EXPECT_NE(events.Events().back().find("JSON text is too long"), std::string::npos);
  EXPECT_TRUE(net_testing::WaitForEof(bad));
  ASSERT_TRUE(WriteAll(good, Z("{\"msg\":\"login\",\"msg_id\":2}") + Z("{\"msg\":\"work\",\"msg_id\":3}")));
  EXPECT_TRUE(WaitUntil([&] { return events.Count("message work") == 1; }));
  // The one login belongs to the good client; the garbage never reached the login handler.
  EXPECT_EQ(events.Count("login"), 1u);
  close(bad);
  close(good);
}

TEST_F(XchangeFixture, IdlePassPostsIdleAndDropsSilentPeers) {
  Start(5000, 2000, false);
  const int fd = Client();
  // 2001 ms is just past the send interval of 2000, so the first pass sends an idle message and
  // the second finds nothing due.
  clock.AdvanceMs(2001);
  xchange->IdleBackground();
  const std::string idle = ReadBytes(fd, 1);
  // Read byte by byte up to the zero, because the length of the frame depends on the digits of
  // msg_id.
  std::string frame = idle;
  while (frame.back() != '\0') frame += ReadBytes(fd, 1);
  EXPECT_EQ(frame.rfind("{\"msg\":\"idle\",\"msg_id\":", 0), 0u) << frame;
  xchange->IdleBackground();  // just sent: nothing more
  // The clock now stands at 5001 ms with nothing received, past the time-out of 5000. The pass
  // reports the end on this thread, so no wait is needed, and a later pass must not report it
  // again.
  clock.AdvanceMs(3000);
  xchange->IdleBackground();
  EXPECT_EQ(events.Count("end"), 1u);
  EXPECT_TRUE(net_testing::WaitForEof(fd));
  xchange->IdleBackground();
  EXPECT_EQ(events.Count("end"), 1u);
  close(fd);
}

TEST_F(XchangeFixture, ServerSendGetsTheClientsReply) {
  Start(0, 0, false);
  const int fd = Client();
  Network::JsonMsgPing ping;
  std::shared_ptr<Network::JsonMsg> reply;
  // Send waits for the answer, so the client has to run on a thread of its own. It names the ping
  // in ack_msg_id, which is how the reply reaches Send and not onMessage.
  std::thread client([&] {
    std::string frame;
    while (frame.empty() || frame.back() != '\0') frame += ReadBytes(fd, 1);
    const std::string expected = "{\"msg\":\"ping\",\"msg_id\":" + std::to_string(ping.MsgId) + ",\"req\":1}";
    EXPECT_EQ(frame, Z(expected));
    WriteAll(fd, Z("{\"ack_msg_id\":" + std::to_string(ping.MsgId) + ",\"msg\":\"ok\",\"msg_id\":77}"));
  });
  ErrInfo err = Connection(0)->Send(ping, reply);
  client.join();
  EXPECT_TRUE(err.IsOk()) << Narrow(err.GetErrorStr());
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->MsgId, 77u);
  EXPECT_EQ(events.Count("message"), 0u);
  close(fd);
}

TEST_F(XchangeFixture, CallsBeforeInitFailAndListeningTwiceIsHarmless) {
  std::shared_ptr<Network::IJsonTcpConnect> conn;
  ErrInfo early = xchange->ConnectToJsonServer(conn, L"127.0.0.1", 1, L"id", false);
  EXPECT_NE(early.GetErrorStr().find(L"Wrong call to ConnectToJsonServer() before Init()"), std::wstring::npos);
  early.Silent();
  ErrInfo listen = xchange->StartJsonServer(L"127.0.0.1", 1, false);
  EXPECT_NE(listen.GetErrorStr().find(L"Wrong call to StartJsonServer() before Init()"), std::wstring::npos);
  listen.Silent();
  Start(0, 0, false);
  EXPECT_TRUE(xchange->StartJsonServer(L"127.0.0.1", port, false).IsOk());
}

// Both ends live in the same exchange, hence two "begin" events. The order in which they are
// recorded is not fixed, so the accepted side is found by comparing with conn.
TEST_F(XchangeFixture, OutgoingConnectionSkipsLogin) {
  Start(0, 0, true);
  std::shared_ptr<Network::IJsonTcpConnect> conn;
  ASSERT_TRUE(xchange->ConnectToJsonServer(conn, L"127.0.0.1", port, L"peer", false).IsOk());
  ASSERT_TRUE(WaitUntil([&] { return events.Count("begin") == 2; }));
  ASSERT_TRUE(WaitUntil([&] { return conn->GetConnectState() == 2; }));
  Network::JsonMsgPing ping;
  ASSERT_TRUE(conn->Post(ping).IsOk());
  // The accepted side has no identity: its ping goes to login only.
  EXPECT_TRUE(WaitUntil([&] { return events.Count("login ping") == 1; }));
  auto accepted = Connection(0) == conn ? Connection(1) : Connection(0);
  Network::JsonMsgOk ok;
  ASSERT_TRUE(accepted->Post(ok).IsOk());
  EXPECT_TRUE(WaitUntil([&] { return events.Count("message ok") == 1; }));
  xchange->Stop();
}

}  // namespace
