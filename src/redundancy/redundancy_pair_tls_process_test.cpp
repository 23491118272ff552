// Two servers of a pair as two processes over TLS, each with its own certificate from the
// pair's CA, and peers that hold a certificate of that CA without being the configured peer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/testing/wait_until.h"
#include "jsonmsg/json_message_xchange.h"
#include "net/net_factory.h"
#include "redundancy/redundancy_msg.h"
#include "redundancy/testing/pair_certificates.h"
#include "redundancy/testing/pair_process_fixture.h"

namespace {

using redundancy_test::NodeProcess;

using testing_wait::WaitUntil;

class TlsPairProcessTest : public redundancy_test::PairProcessTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(certs.Made()) << "openssl could not make the test CA";
    folderA = certs.Node("a", {"127.0.0.1", "127.0.0.3"});
    folderB = certs.Node("b", {"127.0.0.4", "127.0.0.2"});
    ASSERT_FALSE(folderA.empty() || folderB.empty()) << "openssl could not make the node certificates";
  }
  std::unique_ptr<NodeProcess> StartTls(const char* role) {
    const std::string folder = role[0] == 'A' ? folderA : folderB;
    return Start(role, (role[0] == 'A' ? tmpA : tmpB).Root(), {}, {"tls=" + folder, "ca=" + certs.Ca()});
  }

  redundancy_test::PairCertificates certs;
  std::string folderA, folderB;
};

TEST_F(TlsPairProcessTest, StandbyGetsTheValuesAndTakesOverWhenTheActiveDies) {
  auto a = StartTls("A");
  ASSERT_FALSE(a->WaitLine("\"running\":\"Active\"").empty());
  a->Send("cmd 3");
  for (int i = 0; i < 20; ++i) a->Send("set K" + std::to_string(i) + " " + std::to_string(i));
  const std::string valuesA = Values(*a);
  auto b = StartTls("B");
  ASSERT_FALSE(b->WaitLine("\"self\":\"Standby\"").empty()) << "B did not become a Standby with A's copy";
  EXPECT_EQ(valuesA, WaitValues(*b, valuesA));
  ASSERT_TRUE(WaitLinksUp(*a, *b)) << "not both TLS links came up";
  const size_t from = b->LineCount();
  a->Kill(SIGKILL);
  ASSERT_FALSE(b->WaitLine("\"running\":\"Active\"", from).empty()) << "the Standby did not take over";
}

// A peer of the test process dials the Standby's main port from the Active's outgoing address,
// so only its certificate can tell it from the Active.
class Dialler {
 public:
  explicit Dialler(std::shared_ptr<const Network::TlsSettings> tls) : _tls(std::move(tls)) {
    Network::JsonMessageXchangeInfo info;
    info.factory = &Network::RedundancyMsg::_globalJsonMsgFactory;
    info.onBegin = [this](std::shared_ptr<Network::IJsonTcpConnect>&, uint64_t) { began = true; };
    info.onDisconnect = [this](std::shared_ptr<Network::IJsonTcpConnect>&, const std::wstring*) { ended = true; };
    ok = _json->Init(*_net, info).IsOk();
  }
  ~Dialler() { _json->Stop(); }
  bool Dial(const wchar_t* from, const std::wstring& to, uint32_t port) {
    Network::TlsSettings policy = *_tls;
    policy.ExpectedPeer = std::string(to.begin(), to.end());
    return _json->ConnectToJsonServerFrom(_connection, from, 0, to, port, L"Dialler", policy).IsOk();
  }
  // A "storage" message from its JSON text.
  void PostStorage(const std::string& text) {
    JSON::Value value;
    ASSERT_TRUE(JSON::Value::Parse(text, value)) << text;
    Network::RedundancyMsg::JsonMsgStorage msg;
    ASSERT_TRUE(msg.Deserialize(value).IsOk()) << text;
    _connection->Post(msg).Silent();
  }

  bool ok = false;
  std::atomic<bool> began{false}, ended{false};

 private:
  std::shared_ptr<const Network::TlsSettings> _tls;
  std::shared_ptr<Network::INetManager> _net{Network::NetFactory::CreateNetManager(L"Dialler", true, 1, false)};
  std::unique_ptr<Network::IJsonMessageXchange> _json{Network::CreateJsonMessageXchange(L"Dialler", 0)};
  std::shared_ptr<Network::IJsonTcpConnect> _connection;
};

// A certificate of the pair's CA that names another address is refused at the handshake,
// though it dials from the Active's own outgoing address: its "storage" is never applied.
TEST_F(TlsPairProcessTest, StorageFromAPeerOfThePairCaThatIsNotTheConfiguredPeerIsRefused) {
  auto a = StartTls("A");
  ASSERT_FALSE(a->WaitLine("\"running\":\"Active\"").empty());
  a->Send("cmd 3");
  a->Send("set K1 1");
  auto b = StartTls("B");
  ASSERT_FALSE(b->WaitLine("\"self\":\"Standby\"").empty());
  b->Send("setsvc svcB 7");
  const std::string valuesA = Values(*a);
  ASSERT_EQ(valuesA, WaitValues(*b, valuesA));
  const size_t fromB = b->LineCount();

  const std::string strangerFolder = certs.Node("stranger", {"127.0.0.9"});
  ASSERT_FALSE(strangerFolder.empty());
  Dialler stranger(certs.Settings(strangerFolder));
  ASSERT_TRUE(stranger.ok);
  ASSERT_TRUE(stranger.Dial(L"127.0.0.3", L"127.0.0.4", port));
  // With TLS 1.3 the client may count the handshake done before the server has checked it.
  ASSERT_TRUE(WaitUntil([&] { return stranger.began || stranger.ended; })) << "the handshake never ended";
  if (stranger.began) {
    stranger.PostStorage(
        "{\"msg\":\"storage\",\"msg_id\":4000000001,\"storage-generation\":4000000000,\"whole-storage-flag\":true,"
        "\"storage-data\":[{\"type\":\"TestConfig\",\"key\":\"FORGED\",\"value\":{\"name\":\"f\",\"count\":666}}]}");
  }
  ASSERT_TRUE(WaitUntil([&] { return stranger.ended.load(); })) << "the stranger was not refused";
  // The pair is as it was: the Standby holds A's values and its own, and nothing changed state.
  EXPECT_EQ(valuesA, Values(*b));
  EXPECT_NE(std::string::npos, Own(*b).find("\"svcB\":7"));
  EXPECT_EQ(2, Links(*b));
  const auto lines = b->Lines();
  for (size_t i = fromB; i < lines.size(); ++i) {
    EXPECT_EQ(std::string::npos, lines[i].find("\"running\"")) << lines[i];
    EXPECT_EQ(std::string::npos, lines[i].find("FORGED")) << lines[i];
  }
}

// A peer holding a certificate for the Active's own address (a stale or stolen one) replaces
// the Standby's main link. A "storage" it replays with an old generation is ignored; its fresh
// one (the next generation) writes only copied values: not the Standby's own keys, nor values of
// a type never copied.
TEST_F(TlsPairProcessTest, ReplayedAndForgedStorageFromTheActivesCertificate) {
  // A dials B through relay 1, which is frozen while the impostor holds B's main link.
  redundancy_test::PairRelays relays(port);
  ASSERT_TRUE(relays.ok());
  folderA = certs.Node("a-relayed", {"127.0.0.1", "127.0.0.3", "127.0.0.11"});
  folderB = certs.Node("b-relayed", {"127.0.0.4", "127.0.0.2", "127.0.0.14"});
  const std::string impostorFolder = certs.Node("impostor", {"127.0.0.3"});
  ASSERT_FALSE(folderA.empty() || folderB.empty() || impostorFolder.empty());
  auto a = StartRelayed("A", {"tls=" + folderA, "ca=" + certs.Ca()});
  ASSERT_FALSE(a->WaitLine("\"running\":\"Active\"").empty());
  a->Send("cmd 3");
  a->Send("set K1 1");
  auto b = StartRelayed("B", {"tls=" + folderB, "ca=" + certs.Ca()});
  ASSERT_FALSE(b->WaitLine("\"self\":\"Standby\"").empty());
  b->Send("setsvc svcB 7");
  const std::string valuesA = Values(*a);
  ASSERT_EQ(valuesA, WaitValues(*b, valuesA));
  b->Send("dump");
  const std::string dump = b->WaitLine("\"guid\"", b->LineCount() - 1);
  const auto at = dump.find("\"guid\":\"");
  ASSERT_NE(std::string::npos, at) << dump;
  const std::string guid = dump.substr(at + 8, dump.find('"', at + 8) - at - 8);
  const uint64_t generation = Generation(dump);
  ASSERT_GT(generation, 1u);

  relays.relay1.Freeze(true);
  Dialler impostor(certs.Settings(impostorFolder));
  ASSERT_TRUE(impostor.ok);
  ASSERT_TRUE(impostor.Dial(L"127.0.0.3", L"127.0.0.4", port));
  ASSERT_TRUE(WaitUntil([&] { return impostor.began || impostor.ended; }));
  ASSERT_TRUE(impostor.began) << "the Active's certificate was refused";
  const auto storage = [&](uint32_t id, uint64_t gen, const std::string& items) {
    return "{\"msg\":\"storage\",\"msg_id\":" + std::to_string(id) + ",\"storage-guid\":\"" + guid +
           "\",\"storage-generation\":" + std::to_string(gen) + ",\"whole-storage-flag\":false,\"storage-data\":[" +
           items + "]}";
  };
  const auto item = [](const std::string& type, const std::string& key, int count) {
    return "{\"type\":\"" + type + "\",\"key\":\"" + key + "\",\"value\":{\"name\":\"f\",\"count\":" +
           std::to_string(count) + "}}";
  };
  // Ids the peer's sequence takes as later than the Active's: less than half the id range ahead.
  impostor.PostStorage(storage(2000000001u, 1, item("TestConfig", "K1", 999)));
  impostor.PostStorage(storage(2000000002u, generation + 1,
                               item("ServiceConfig", "svcX", 666) + "," + item("TestConfig", "svcB", 666) + "," +
                                   item("TestConfig", "ServerOperationState", 666) + "," +
                                   item("TestConfig", "MARK", 5)));
  ASSERT_TRUE(WaitUntil([&] { return Values(*b).find("\"MARK\":5") != std::string::npos; }))
      << "the impostor's storage never arrived: " << Values(*b);
  const std::string values = Values(*b);
  EXPECT_NE(std::string::npos, values.find("\"K1\":1")) << "the replayed copy was applied: " << values;
  EXPECT_EQ(std::string::npos, values.find("ServerOperationState")) << values;
  const std::string own = Own(*b);
  EXPECT_NE(std::string::npos, own.find("\"svcB\":7")) << own;
  EXPECT_EQ(std::string::npos, own.find("svcX")) << own;
  EXPECT_EQ("Standby", State(*b));
  relays.relay1.Freeze(false);
}

}  // namespace
