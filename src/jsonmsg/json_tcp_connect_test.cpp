/*
 * Feeds raw bytes to a connection on a stub socket and checks what comes out: the events its
 * receiver records, the bytes it sends, how often it closes and what it logs. The fixture builds a
 * started manager and then a connection that refers to it. Most tests pass bytes in through
 * Receive and compare the recorded texts with an exact list, so an extra or missing event fails as
 * well. A driven clock replaces the manager's clock, which lets the tests step over time limits
 * exactly. Where a test needs other settings, they must be in place before the manager is made,
 * because they are read only then.
 */
#include "jsonmsg/json_tcp_connect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#if VELMAR_MIMALLOC
#include <mimalloc.h>
#endif

#include "base/testing/wait_until.h"
#include "jsonmsg/json_tcp_manager.h"
#include "jsonmsg/testing/jsonmsg_test_util.h"
#include "net/net_factory.h"

namespace {

using namespace jsonmsg_testing;
using net_testing::RecordsWith;

// Records what the manager reports, as text.
class RecordingReceiver : public Network::IJsonTcpReceiver {
 public:
  void OnAccept(std::shared_ptr<Network::IJsonTcpConnect>) override { events.Add("accept"); }
  void OnConnect(std::shared_ptr<Network::IJsonTcpConnect>) override { events.Add("connect"); }
  void OnDisconnect(std::shared_ptr<Network::IJsonTcpConnect>) override { events.Add("disconnect"); }
  // The event is name, id and attachment bytes joined by spaces, so a message without an
  // attachment leaves a trailing space: id 1 gives "msg ok 1 ". The expected lists rely on that.
  void OnMsgReceived(std::shared_ptr<Network::IJsonTcpConnect>&, const std::shared_ptr<Network::JsonMsg>& msg) override {
    events.Add("msg " + Narrow(msg->Name) + " " + std::to_string(msg->MsgId) + " " +
               std::string(msg->Attachment.begin(), msg->Attachment.end()));
  }
  void OnError(std::shared_ptr<Network::IJsonTcpConnect>, ErrInfo error) override {
    events.Add("error " + Narrow(error.GetErrorStr()));
    error.Silent();
  }
  Recorder events;
};

// Makes only "x" and returns null for other names; the "ok" messages in these tests arrive even
// so.
struct XFactory : Network::IJsonMsgFactory {
  struct X : Network::JsonMsg {
    X() : JsonMsg(L"x") {}
  };
  Network::JsonMsg* CreateJsonMsg(const std::wstring& name) override { return name == L"x" ? new X : nullptr; }
};

class ConnectFixture : public ::testing::Test {
 protected:
  // An unanswered Send blocks for the whole reply time-out, so the default is kept short at 100
  // ms.
  void SetUp() override { MakeManager(100); }
  // A started manager whose connections wait that long for a reply, and a connection of it.
  void MakeManager(uint64_t replyTimeoutMs) {
    // Drops the old connection before its manager, so a test can call this again halfway to get a
    // fresh pair with other settings.
    connection.reset();
    manager.reset();
    manager = Network::JsonTcpManager::Create({L"T"}, 3, *net, nullptr);
    Network::JsonTcpManagerInfo info;
    info.Receiver = &receiver;
    info.Factory = &factory;
    info.Settings.replyTimeoutMs = replyTimeoutMs;
    info.Settings.clock = clock.Fn();
    // Runs after the fixture's own values are set, so a test can override them too.
    if (tune) tune(info.Settings);
    info.LoginRequired = loginRequired;
    manager->Init(info);
    manager->Start();
    NewConnection();
  }
  // Creates the connection directly instead of through the manager's OnAccept, so no "accept"
  // event is recorded. The new stub socket starts with nothing sent and no closes, which tests use
  // to begin a second case.
  void NewConnection() {
    socket = std::make_shared<StubSock>();
    connection = Network::JsonTcpConnect::Create(manager, socket, nullptr, false);
  }
  // Delivers the bytes as one packet on the calling thread, so packet borders fall exactly where a
  // test cuts, and the events can be checked as soon as it returns.
  void Receive(const std::string& bytes) {
    auto packet = std::make_shared<Network::Packet>(0);
    packet->Append(bytes.data(), bytes.size());
    connection->OnDataReceived(socket.get(), packet);
  }

  // Members are destroyed in reverse order. The manager is made from this object and is given
  // plain pointers to the factory and the receiver, so all three must stay declared above it.
  std::unique_ptr<Network::INetManager> net{Network::NetFactory::CreateNetManager(L"J", false, 1, false)};
  XFactory factory;
  RecordingReceiver receiver;
  DrivenClock clock;
  bool loginRequired = false;
  // Set before MakeManager: changes the manager's settings.
  std::function<void(Network::JsonConnectionSettings&)> tune;
  std::shared_ptr<Network::JsonTcpManager> manager;
  std::shared_ptr<StubSock> socket;
  std::shared_ptr<Network::JsonTcpConnect> connection;
};

// One of each kind, back to back: a plain message, one with a 3-byte attachment, a binary frame of
// two bytes, an empty binary frame, a text that does not parse, and one with a negative attachment
// size between two good ones. In a binary frame the length is in the third and fourth byte, low
// byte first, so 02 00 means two. The explicit sizes 6 and 4 are needed because a plain literal
// would end at its first zero byte.
const std::string kStream = Z("{\"msg\":\"ok\",\"msg_id\":1}") + Z("{\"att\":3,\"msg\":\"x\",\"msg_id\":2}") + "abc" +
                            std::string("\xFF\x00\x02\x00\xaa\xbb", 6) + std::string("\xFF\x00\x00\x00", 4) +
                            Z("{bad") + Z("{\"msg\":\"ok\",\"msg_id\":3}") + Z("{\"att\":-1,\"msg\":\"x\",\"msg_id\":4}") +
                            Z("{\"msg\":\"ok\",\"msg_id\":5}");
// Id 4 is absent because of its negative attachment size, and the binary frames leave no event.
const std::vector<std::string> kDelivered = {"msg ok 1 ", "msg x 2 abc", "msg ok 3 ", "msg ok 5 "};

TEST_F(ConnectFixture, SameDeliveriesWhateverTheCuts) {
  net_testing::LogSettings log(0, {});
  Receive(kStream);
  ASSERT_EQ(receiver.events.Events(), kDelivered);
  // Only the malformed text counts here; the negative size is logged with another wording.
  const size_t parseErrors = RecordsWith(L": JSON parse error: Parse error").size();
  EXPECT_EQ(parseErrors, 1u);
  // A fixed seed repeats the same piece sizes on every run, so a failure can be reproduced.
  std::mt19937 random(11);
  for (int variant = 0; variant < 3; ++variant) {
    for (size_t cut = 1; cut < kStream.size(); ++cut) {
      NewConnection();
      receiver.events.Clear();
      // Variant 0 tries every place to split the stream in two, including inside the binary header
      // and the attachment.
      if (variant == 0) {
        Receive(kStream.substr(0, cut));
        Receive(kStream.substr(cut));
      } else if (variant == 1) {
        for (char c : kStream) Receive(std::string(1, c));
      } else {
        for (size_t at = 0; at < kStream.size();) {
          // Pieces of 1 to 7 bytes. The last may reach past the end, where substr shortens it and
          // the loop stops.
          const size_t n = random() % 7 + 1;
          Receive(kStream.substr(at, n));
          at += n;
        }
      }
      ASSERT_EQ(receiver.events.Events(), kDelivered) << "variant " << variant << " cut " << cut;
      // The other variants do not use the cut, so one pass of each is enough.
      if (variant != 0) break;
    }
  }
}

// The first case only announces 3,000,000,000 bytes and sends none of them, so the announcement
// alone ends the connection. The second is one byte over 16 MiB. The good message in the same
// packet must not be delivered, and the error must be the single event, with no disconnect beside
// it.
TEST_F(ConnectFixture, PeerPastABoundIsAnErrorEnd) {
  struct Case { std::string bytes; const char* error; };
  const Case cases[] = {
      {Z("{\"msg\":\"x\",\"msg_id\":1,\"att\":3000000000}"), "error Attachment size is too big"},
      {std::string((16u << 20) + 1, ' '), "error JSON text is too long"},
  };
  for (const auto& c : cases) {
    NewConnection();
    receiver.events.Clear();
    Receive(c.bytes + Z("{\"msg\":\"ok\",\"msg_id\":9}"));
    EXPECT_EQ(receiver.events.Events(), std::vector<std::string>{c.error}) << c.error;
    EXPECT_EQ(socket->closes.load(), 1) << c.error;
  }
}

// Three refused texts make one log record, even though a good message comes between the second and
// the third. The connection stays open and delivers the next "x".
TEST_F(ConnectFixture, NegativeAttachmentDropsTheMessageOnlyAndIsLoggedOnce) {
  net_testing::LogSettings log(0, {});
  connection->SetId(L"peer");
  const std::string negative = Z("{\"att\":-1,\"msg\":\"x\",\"msg_id\":1}");
  Receive(negative + negative + Z("{\"msg\":\"ok\",\"msg_id\":2}") + negative);
  Receive(Z("{\"msg\":\"x\",\"msg_id\":3}"));
  EXPECT_EQ(receiver.events.Events(), (std::vector<std::string>{"msg ok 2 ", "msg x 3 "}));
  EXPECT_EQ(socket->closes.load(), 0);
  EXPECT_TRUE(connection->IsOpen());
  EXPECT_EQ(RecordsWith(L"peer: JSON parse error: Attachment size is less than 0").size(), 1u);
}

TEST_F(ConnectFixture, IdleRefreshesTheReceiveTimeAndIsNotDelivered) {
  // Moves the clock first, so a time stamp left from before the text could not pass the check.
  clock.AdvanceMs(500);
  Receive(Z("{\"msg\":\"idle\",\"msg_id\":5}"));
  EXPECT_EQ(connection->GetLastRecvTimeStamp(), clock.now.load());
  EXPECT_TRUE(receiver.events.Events().empty());
}

TEST_F(ConnectFixture, BadUtf8IsAParseError) {
  net_testing::LogSettings log(0, {});
  connection->SetId(L"peer");
  // The bytes FF and FE never occur in valid UTF-8. Inside a text, FF must not be taken for the
  // start of a binary frame either, or the message behind it would be lost.
  Receive(Z("{\"msg\":\"\xff\xfe\",\"msg_id\":1}") + Z("{\"msg\":\"ok\",\"msg_id\":2}"));
  EXPECT_EQ(receiver.events.Events(), std::vector<std::string>{"msg ok 2 "});
  EXPECT_EQ(RecordsWith(L"peer: JSON parse error: Parse error").size(), 1u);
}

TEST_F(ConnectFixture, RepliesGoToTheWaitingSend) {
  // Answered sends wait long: the answering thread may be slow to run on a busy machine.
  MakeManager(60000);
  // The peer answers on another thread the way a socket would deliver it.
  auto answer = [&](const std::string& frame) {
    // Send blocks the test's thread until the reply comes, so the reply has to be fed in from a
    // second thread.
    return std::thread([this, frame] {
      testing_wait::WaitUntil([this] { return !socket->Sent().empty(); });  // the request is out: the reply may come
      Receive(frame);
    });
  };
  Network::JsonMsgPing ping;
  ping.MsgId = 40;
  std::shared_ptr<Network::JsonMsg> reply;
  std::thread peer = answer(Z("{\"ack_msg_id\":40,\"msg\":\"ok\",\"msg_id\":41}"));
  ErrInfo ok = connection->Send(ping, reply);
  // Joined before the variable is used again: assigning to a thread that is still joinable
  // terminates the program.
  peer.join();
  EXPECT_TRUE(ok.IsOk());
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->MsgId, 41u);
  EXPECT_EQ(socket->Sent(), Z("{\"msg\":\"ping\",\"msg_id\":40,\"req\":1}"));

  // A fresh socket is needed here: the old one still holds the first request, so the answering
  // thread would not wait for the second.
  NewConnection();
  ping.MsgId = 50;
  peer = answer(Z("{\"ack_msg_id\":50,\"code\":1,\"msg\":\"error\",\"msg_id\":51,\"txt\":\"busy\"}"));
  // An "error" reply turns into the returned error with its txt as the message, and the caller
  // still gets the reply itself.
  ErrInfo busy = connection->Send(ping, reply);
  peer.join();
  EXPECT_EQ(busy.GetErrorStr(), L"busy");
  busy.Silent();
  EXPECT_EQ(reply->MsgId, 51u);

  MakeManager(100);
  ping.MsgId = 60;
  ErrInfo timeout = connection->Send(ping, reply);
  EXPECT_EQ(timeout.GetErrorStr(), L"Reply timeout");
  timeout.Silent();
  receiver.events.Clear();
  // Nobody waits for id 60 any more, so the text goes to the receiver despite its ack_msg_id.
  Receive(Z("{\"ack_msg_id\":60,\"msg\":\"ok\",\"msg_id\":61}"));  // late: an ordinary message
  EXPECT_EQ(receiver.events.Events(), std::vector<std::string>{"msg ok 61 "});
}

// An attachment handed over as a packet (not copied into the frame) leaves as the very frame
// an Attachment would make, posted or sent as a request.
// A gate sees each whole text before it is parsed; a text it takes is neither parsed nor
// delivered, and what follows it (a binary packet, the next text) is read as usual wherever the
// bytes are cut.
TEST_F(ConnectFixture, TakenTextsAreNeitherParsedNorDelivered) {
  const std::string first = "{\"msg\":\"ok\",\"msg_id\":1}", taken = "{\"msg\":\"x\",\"msg_id\":2}",
                    last = "{\"msg\":\"ok\",\"msg_id\":3}";
  const std::string stream = Z(first) + Z(taken) + std::string("\xFF\x00\x02\x00\xaa\xbb", 6) + Z(last);
  for (size_t cut = 1; cut < stream.size(); ++cut) {
    NewConnection();
    receiver.events.Clear();
    std::vector<std::string> offered;
    // Records every text offered but takes just the one, so the test can tell "not offered" from
    // "offered and let through".
    connection->SetTextGate([&](std::string_view text) {
      offered.emplace_back(text);
      return text == taken;
    });
    Receive(stream.substr(0, cut));
    Receive(stream.substr(cut));
    ASSERT_EQ(receiver.events.Events(), (std::vector<std::string>{"msg ok 1 ", "msg ok 3 "})) << "cut " << cut;
    ASSERT_EQ(offered, (std::vector<std::string>{first, taken, last})) << "cut " << cut;
  }
  // The last connection's gate still refers to the loop's `offered`, which no longer exists, so it
  // must be removed before more bytes arrive. The same text is then delivered as usual.
  connection->SetTextGate(nullptr);
  receiver.events.Clear();
  Receive(Z(taken));
  EXPECT_EQ(receiver.events.Events(), std::vector<std::string>{"msg x 2 "});
}

TEST_F(ConnectFixture, AnAttachmentPacketFollowsItsText) {
  XFactory::X msg;
  msg.MsgId = 7;
  msg.AttachmentSize = 3;
  msg.AttachmentPacket = std::make_shared<Network::Packet>(0);
  msg.AttachmentPacket->Append("abc", 3);
  ASSERT_TRUE(connection->Post(msg).IsOk());
  EXPECT_EQ(socket->Sent(), Z("{\"att\":3,\"msg\":\"x\",\"msg_id\":7}") + "abc");

  NewConnection();
  std::shared_ptr<Network::JsonMsg> reply;
  connection->Send(msg, reply).Silent();  // nobody answers: only what went out counts
  // Same frame as the posted one except for "req":1, which marks a request that expects a reply.
  EXPECT_EQ(socket->Sent(), Z("{\"att\":3,\"msg\":\"x\",\"msg_id\":7,\"req\":1}") + "abc");
}

// Refusing starts and stops at different queue sizes: 101 starts draining, 11 is still refused
// while draining, and 10 is accepted again. The order of the calls matters, since each result
// depends on the state the one before left.
TEST_F(ConnectFixture, BinaryBackPressure) {
  auto post = [&](unsigned long queued, unsigned long size = 3) {
    socket->queue = queued;
    auto packet = std::make_shared<Network::Packet>(size);
    packet->SetDataSize(size);
    ErrInfo err = connection->Post(packet);
    std::wstring text = err.GetErrorStr();
    err.Silent();
    return text.substr(0, text.find(L"\r\n"));  // the error state appends its own line
  };
  EXPECT_EQ(post(101), L"Can not send: queue size is too big, starting to drain");
  EXPECT_EQ(post(11), L"Can not send: queue draining in progress");
  EXPECT_EQ(post(10), L"");
  // Only the accepted packet went out; the two refused ones left no bytes. Its length 3 is written
  // as 03 00.
  EXPECT_EQ(socket->Sent(), std::string("\xFF\x00\x03\x00\x00\x00\x00", 7));
  // The frame's length field has 16 bits, so 65535 bytes is the largest payload and 65536 is
  // refused.
  EXPECT_EQ(post(0, 65536), L"Binary packet is too big");
  EXPECT_EQ(post(0, 65535), L"");
  connection->Disconnect();
  // The queue is empty, so only the ended connection can be the reason for this refusal.
  EXPECT_EQ(post(0), L"Not connected");
}

TEST_F(ConnectFixture, DisconnectOnceAndRetiredForASecond) {
  net_testing::LogSettings log(2, {L"JsonTcpManager"});
  manager = Network::JsonTcpManager::Create({L"T"}, 3, *net, nullptr);
  Network::JsonTcpManagerInfo info;
  info.Settings.clock = clock.Fn();
  manager->Init(info);
  NewConnection();
  // The second call must change nothing: one close, one log record and one retired entry.
  connection->Disconnect();
  connection->Disconnect();
  EXPECT_EQ(socket->closes.load(), 1);
  EXPECT_EQ(RecordsWith(L"Peer disconnected.").size(), 1u);
  EXPECT_EQ(manager->RetiredCount(), 1u);
  // An ended connection is kept until more than 1000 ms have passed: the pass at exactly 1000
  // leaves it, the one at 1001 drops it.
  clock.AdvanceMs(1000);
  manager->IdleBackground();
  EXPECT_EQ(manager->RetiredCount(), 1u);
  clock.AdvanceMs(1);
  manager->IdleBackground();
  EXPECT_EQ(manager->RetiredCount(), 0u);
}

// A peer that connects and closes fast makes ended connections pile up between idle passes:
// past the bound the oldest goes at once, with its socket.
TEST_F(ConnectFixture, EndedConnectionsKeptAreBounded) {
  // A bound of 8 keeps the last 8 of 1000 ended connections, while 0 means no bound, so all 1000
  // stay until an idle pass.
  for (const uint32_t bound : {8u, 0u}) {
    tune = [bound](Network::JsonConnectionSettings& s) { s.maxEndedConnections = bound; };
    MakeManager(100);
    connection.reset();
    // Two idle passes more than a second apart, so the fixture's own connection cannot be among
    // those counted below.
    manager->IdleBackground();
    clock.AdvanceMs(1001);
    manager->IdleBackground();
    // Weak pointers, so that what is still alive afterwards is what others hold, not the test.
    std::vector<std::weak_ptr<Network::JsonTcpConnect>> connections;
    std::vector<std::weak_ptr<StubSock>> sockets;
    for (int i = 0; i < 1000; ++i) {
      socket = std::make_shared<StubSock>();
      manager->OnAccept(nullptr, socket);  // accepted as the listener does it
      connection = manager->FindConnect(socket.get());
      ASSERT_NE(connection, nullptr);
      connections.push_back(connection);
      sockets.push_back(socket);
      connection->Disconnect();
    }
    // The test's own references to the last pair must go, or they would keep it alive whatever the
    // manager did.
    connection.reset();
    socket.reset();
    auto alive = [](const auto& all) {
      return std::count_if(all.begin(), all.end(), [](const auto& w) { return !w.expired(); });
    };
    const size_t kept = bound == 0 ? 1000 : bound;
    EXPECT_EQ(manager->RetiredCount(), kept) << bound;
    EXPECT_EQ(alive(connections), static_cast<long>(kept)) << bound;
    EXPECT_EQ(alive(sockets), static_cast<long>(kept)) << bound;
    EXPECT_TRUE(connections.back().lock() != nullptr) << "the newest are kept";
    clock.AdvanceMs(1001);
    manager->IdleBackground();
    EXPECT_EQ(alive(connections), 0) << bound;
  }
}

// What the parsed tree of a text may cost is bounded per text and over all connections; a text
// past either is refused as one that does not parse, logged, and the connection goes on.
TEST_F(ConnectFixture, TreeBoundsRefuseTheTextAndKeepTheConnection) {
  net_testing::LogSettings log(0, {});
  tune = [](Network::JsonConnectionSettings& s) {
    s.maxTextTreeBytes = 200000;
    s.maxPendingTreeBytes = 300000;
  };
  MakeManager(100);
  // Builds a message "x" with an array of that many zeros, which makes a small text with a large
  // tree; `more` adds further fields.
  auto text = [](int id, size_t zeros, const std::string& more = "") {
    std::string t = "{\"msg\":\"x\",\"msg_id\":" + std::to_string(id) + more + ",\"zz\":[0";
    for (size_t i = 1; i < zeros; ++i) t += ",0";
    return Z(t + "]}");
  };
  // Counted: 4,000 elements about 390,000 bytes, 1,500 about 170,000, 1,100 about 150,000.
  connection->SetId(L"peer");
  // Text 1 is over the 200,000 allowed per text and is refused; text 2 in the same packet, at
  // about 170,000, is still read.
  Receive(text(1, 4000) + text(2, 1500));
  EXPECT_EQ(receiver.events.Events(), std::vector<std::string>{"msg x 2 "});
  EXPECT_EQ(RecordsWith(L"peer: JSON text refused: the text's tree would hold more than 200000 bytes").size(), 1u);
  EXPECT_EQ(manager->TreeBytes(), 0u) << "a delivered tree is freed at once";

  // A text waiting for its attachment holds its tree; another connection's tree that would take
  // all of them past the bound is refused until that one is done.
  NewConnection();
  auto waiting = connection;
  auto waitingSocket = socket;
  Receive(text(3, 1500, ",\"att\":3"));
  const uint64_t held = manager->TreeBytes();
  EXPECT_GE(held, 2 * 1500 * sizeof(JSON::Value));
  NewConnection();
  connection->SetId(L"other");
  receiver.events.Clear();
  // About 150,000 is within the bound for one text, but with the 170,000 still held it makes
  // 320,000, past the 300,000 for all connections.
  Receive(text(4, 1100));
  EXPECT_EQ(
      RecordsWith(L"other: JSON text refused: the trees of the texts being read would hold more than 300000 bytes")
          .size(),
      1u);
  // The refused text must give back whatever was counted for it, or the total would creep up with
  // each refusal.
  EXPECT_EQ(manager->TreeBytes(), held);
  auto packet = std::make_shared<Network::Packet>(0);
  packet->Append("abc", 3);
  // Handed over directly because Receive feeds the newest connection, not the waiting one. The
  // attachment completes message 3 and frees its tree, so a text as large as the one just refused
  // now fits.
  waiting->OnDataReceived(waitingSocket.get(), packet);
  EXPECT_EQ(manager->TreeBytes(), 0u);
  Receive(text(5, 1100));
  EXPECT_EQ(receiver.events.Events(), (std::vector<std::string>{"msg x 3 abc", "msg x 5 "}));
  EXPECT_TRUE(waiting->IsOpen());
  EXPECT_TRUE(connection->IsOpen());
  EXPECT_EQ(socket->closes.load(), 0);
}

// A text that costs 50 times its size: once its message is delivered, neither its tree nor the
// builder's room for it stays, and the pages go back to the system.
TEST_F(ConnectFixture, LargeTreeIsFreedOnceItsMessageIsDelivered) {
  std::string text = "{\"msg\":\"x\",\"msg_id\":1,\"zz\":[0";
  // About a million elements at two characters each make a text of roughly 2 MiB.
  for (int i = 1; i < (1 << 20); ++i) text += ",0";
  text = Z(text + "]}");
#if VELMAR_MIMALLOC
  size_t elapsed, user, system, rss, peakRss, committed, peakCommitted, faults;
  mi_process_info(&elapsed, &user, &system, &rss, &peakRss, &committed, &peakCommitted, &faults);
  // Taken after the text is built, so its own memory is already in the figure.
  const size_t before = committed;
#endif
  Receive(text);
  EXPECT_EQ(receiver.events.Events(), std::vector<std::string>{"msg x 1 "});
  // The limit is lower than the size of the text itself, so keeping that text as part of a message
  // under way would fail too.
  EXPECT_LT(connection->RetainedBytes(), 1u << 20);
#if VELMAR_MIMALLOC
  mi_process_info(&elapsed, &user, &system, &rss, &peakRss, &committed, &peakCommitted, &faults);
  // The tree took over 100 MiB; the text's own buffer may stay until the next text.
  EXPECT_LT(committed, before + (16u << 20)) << (committed >> 20) << " MiB committed, " << (before >> 20) << " before";
#endif
}

// Sets the flag before the base SetUp, because that call already creates the manager that reads
// it.
class BeforeLoginFixture : public ConnectFixture {
 protected:
  void SetUp() override {
    loginRequired = true;
    ConnectFixture::SetUp();
  }
};

// Until the peer has an id, 65,537 bytes of text end the connection, and so does an attachment of
// a single byte. After SetId, a text with more than 64 KiB in one field is delivered.
TEST_F(BeforeLoginFixture, HoldsAnUnknownPeerTo64KiB) {
  Receive(std::string((64u << 10) + 1, ' '));
  EXPECT_EQ(receiver.events.Events(), std::vector<std::string>{"error JSON text is too long"});
  NewConnection();
  receiver.events.Clear();
  Receive(Z("{\"att\":1,\"msg\":\"x\",\"msg_id\":1}") + "a");
  EXPECT_EQ(receiver.events.Events(), std::vector<std::string>{"error Attachment size is too big"});
  NewConnection();
  receiver.events.Clear();
  connection->SetId(L"peer");
  Receive(Z("{\"msg\":\"x\",\"p\":\"" + std::string(64u << 10, 'a') + "\",\"msg_id\":1}"));
  EXPECT_EQ(receiver.events.Events(), std::vector<std::string>{"msg x 1 "});
}

}  // namespace
