// One request and its reply over TLS, with certificates the test makes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/testing/wait_until.h"
#include "jsonmsg/json_message_xchange.h"
#include "jsonmsg/testing/jsonmsg_test_util.h"
#include "net/net_factory.h"
#include "net/tls_context.h"

namespace {

using namespace jsonmsg_testing;

// A CA and a server certificate for 127.0.0.1, made by the openssl tool in a temporary folder.
struct TestCertificates {
  std::string dir;
  // Builds two leaf certificates under one CA. Both folders use the names server.key and
  // server.pem, so CertFolder alone decides which identity a side presents.
  TestCertificates() {
    // A writable array, because mkdtemp replaces the six X characters in place.
    char pattern[] = "/tmp/velmar_jsontls_XXXXXX";
    dir = mkdtemp(pattern);
    // The temporary stream is destroyed at the end of this statement, so the script is flushed and
    // closed before the shell reads it. `set -e` makes the first failing command end the script
    // with a non-zero status.
    std::ofstream(dir + "/make.sh") << R"(set -e
cd "$1"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
printf 'subjectAltName=IP:127.0.0.1\n' > san.ext
printf 'subjectAltName=DNS:peer-b.test\n' > peer.ext
key ca.key
openssl req -x509 -new -key ca.key -out ca.pem -days 2 -subj "/CN=Test CA" 2>/dev/null
key server.key
openssl req -new -key server.key -out server.csr -subj "/CN=server" 2>/dev/null
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile san.ext 2>/dev/null
mkdir peer
key peer/server.key
openssl req -new -key peer/server.key -out peer.csr -subj "/CN=peer B" 2>/dev/null
openssl x509 -req -in peer.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out peer/server.pem -days 2 -extfile peer.ext 2>/dev/null
)";
    // The folder is passed as the script's `$1`. Any status but 0 leaves `made` false, and the
    // tests stop there with a message instead of failing later in a handshake.
    made = std::system(("/bin/sh " + dir + "/make.sh " + dir).c_str()) == 0;
  }
  ~TestCertificates() { std::filesystem::remove_all(dir); }
  bool made = false;
};

TEST(JsonTlsTest, RequestAndReplyOverTls) {
  // Declared first and so destroyed last: the certificate files stay on disk until the exchanges
  // and the net manager are gone.
  TestCertificates certs;
  ASSERT_TRUE(certs.made) << "openssl could not make certificates";
  Network::TlsSettings settings;
  settings.CertFolder = certs.dir;
  settings.CaFile = certs.dir + "/ca.pem";
  // Peer checks are off here; this test is about messages passing over TLS, not about who is at
  // the other end.
  settings.RequirePeerCertificate = false;
  settings.VerifyPeer = false;
  // Process-wide, so the setting outlives this test. Each test installs its own before it starts a
  // listener.
  Network::SetTlsSettings(settings);

  // Declared before the exchanges that are initialised with it, so it is destroyed after them.
  std::unique_ptr<Network::INetManager> net(Network::NetFactory::CreateNetManager(L"J", true, 1, false));
  std::unique_ptr<Network::IJsonMessageXchange> server(Network::CreateJsonMessageXchange(L"TlsServer", 0));
  std::unique_ptr<Network::IJsonMessageXchange> client(Network::CreateJsonMessageXchange(L"TlsClient", 1));
  Network::JsonMessageXchangeInfo serverInfo;
  serverInfo.onMessage = [](std::shared_ptr<Network::IJsonTcpConnect>& c, const std::shared_ptr<Network::JsonMsg>& m) {
    Network::JsonMsgOk ok;
    // The id of the request ties the answer to the Send that waits for it.
    ok.AckMsgId = m->MsgId;
    c->Post(ok);
  };
  ASSERT_TRUE(server->Init(*net, serverInfo).IsOk());
  const uint16_t port = FreePort();
  ASSERT_TRUE(server->StartJsonServer(L"127.0.0.1", port, true).IsOk());
  ASSERT_TRUE(client->Init(*net, {}).IsOk());
  std::shared_ptr<Network::IJsonTcpConnect> conn;
  ASSERT_TRUE(client->ConnectToJsonServer(conn, L"127.0.0.1", port, L"server", true).IsOk());
  // A successful connect call only begins the connection, so the test polls until state 2,
  // connected.
  ASSERT_TRUE(testing_wait::WaitUntil([&] { return conn->GetConnectState() == 2; })) << "no TLS connection";

  Network::JsonMsgPing ping;
  std::shared_ptr<Network::JsonMsg> reply;
  // Blocks until the reply comes or the reply time-out ends the wait.
  ErrInfo err = conn->Send(ping, reply);
  EXPECT_TRUE(err.IsOk()) << Narrow(err.GetErrorStr());
  // ASSERT rather than EXPECT, because the lines below dereference the reply.
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->Name, L"ok");
  EXPECT_EQ(reply->AckMsgId, ping.MsgId);
  client->Stop();
  server->Stop();
}

// One process, two policies: a plain station listener, and a peer listener that requires a
// client certificate naming the expected peer, while the process-wide settings ask for none.
TEST(JsonTlsTest, StationAndPeerListenersKeepTheirOwnPolicies) {
  TestCertificates certs;
  ASSERT_TRUE(certs.made) << "openssl could not make certificates";
  Network::TlsSettings lax;
  lax.CertFolder = certs.dir;
  lax.CaFile = certs.dir + "/ca.pem";
  lax.VerifyPeer = false;
  lax.RequirePeerCertificate = false;
  Network::SetTlsSettings(lax);

  std::unique_ptr<Network::INetManager> net(Network::NetFactory::CreateNetManager(L"J", true, 2, false));
  // onBegin runs on network threads while the test thread looks at the list, so the mutex goes
  // with `accepted`. Both are declared before the exchanges whose callbacks refer to them.
  std::mutex mutex;
  std::vector<std::shared_ptr<Network::IJsonTcpConnect>> accepted;
  Network::JsonMessageXchangeInfo serverInfo;
  serverInfo.onBegin = [&](std::shared_ptr<Network::IJsonTcpConnect>& c, uint64_t) {
    std::lock_guard<std::mutex> lock(mutex);
    accepted.push_back(c);
  };
  serverInfo.onMessage = [](std::shared_ptr<Network::IJsonTcpConnect>& c, const std::shared_ptr<Network::JsonMsg>& m) {
    Network::JsonMsgOk ok;
    ok.AckMsgId = m->MsgId;
    c->Post(ok);
  };
  std::unique_ptr<Network::IJsonMessageXchange> stations(Network::CreateJsonMessageXchange(L"Stations", 0));
  std::unique_ptr<Network::IJsonMessageXchange> peers(Network::CreateJsonMessageXchange(L"Peers", 1));
  std::unique_ptr<Network::IJsonMessageXchange> client(Network::CreateJsonMessageXchange(L"Client", 2));
  ASSERT_TRUE(stations->Init(*net, serverInfo).IsOk());
  ASSERT_TRUE(peers->Init(*net, serverInfo).IsOk());
  ASSERT_TRUE(client->Init(*net, {}).IsOk());
  const uint16_t stationPort = FreePort();
  ASSERT_TRUE(stations->StartJsonServer(L"127.0.0.1", stationPort, false).IsOk());
  // Copied from the lax policy, so the peer listener presents the same "CN=server" certificate and
  // differs only in what it asks of clients.
  Network::TlsSettings strict = lax;
  strict.VerifyPeer = true;
  strict.RequirePeerCertificate = true;
  // Matches the DNS name in the certificate under peer/. The one in the top folder carries just
  // the IP address 127.0.0.1.
  strict.ExpectedPeer = "peer-b.test";
  const uint16_t peerPort = FreePort();
  ASSERT_TRUE(peers->StartJsonServer(L"127.0.0.1", peerPort, strict).IsOk());

  // Folds the outcome into one bool, testing `reply` before its name is read, so a failed Send
  // counts as false and does not crash.
  auto roundTrip = [](const std::shared_ptr<Network::IJsonTcpConnect>& conn) {
    Network::JsonMsgPing ping;
    std::shared_ptr<Network::JsonMsg> reply;
    ErrInfo err = conn->Send(ping, reply);
    const bool ok = err.IsOk() && reply && reply->Name == L"ok";
    err.Silent();
    return ok;
  };
  std::shared_ptr<Network::IJsonTcpConnect> station;
  ASSERT_TRUE(client->ConnectToJsonServer(station, L"127.0.0.1", stationPort, L"server", false).IsOk());
  ASSERT_TRUE(testing_wait::WaitUntil([&] { return station->GetConnectState() == 2; }));
  EXPECT_TRUE(roundTrip(station)) << "the plain station listener";

  struct Case {
    std::string folder;  // the client's certificate
    bool accepted;
  };
  // Both certificates come from the same CA, so the second client is turned away for its name and
  // not for its chain.
  const Case cases[] = {{certs.dir + "/peer", true}, {certs.dir, false}};  // the second is "CN=server"
  for (const auto& c : cases) {
    Network::TlsSettings mine = lax;
    mine.CertFolder = c.folder;
    mine.ExpectedPeer = "127.0.0.1";
    const size_t before = accepted.size();
    std::shared_ptr<Network::IJsonTcpConnect> link;
    ASSERT_TRUE(client->ConnectToJsonServerFrom(link, nullptr, 0, L"127.0.0.1", peerPort, L"A", mine).IsOk());
    if (!c.accepted) {
      // The connect call itself succeeds even for the refused client; the refusal shows later,
      // when the state falls to 0.
      EXPECT_TRUE(testing_wait::WaitUntil([&] { return link->GetConnectState() == 0; }))
          << "a peer of another name was let in";
      std::lock_guard<std::mutex> lock(mutex);
      // An unchanged count shows that onBegin did not run for the refused client, so the exchange
      // never saw it.
      EXPECT_EQ(before, accepted.size());
      continue;
    }
    ASSERT_TRUE(testing_wait::WaitUntil([&] { return link->GetConnectState() == 2; }))
        << "the expected peer was refused";
    // Done before `accepted.back()` is read: state 2 on the client does not prove that the server
    // side has finished, whereas a reply does.
    EXPECT_TRUE(roundTrip(link));
    // Each end reports the other's certificate: the client sees "CN=server" here, and the accepted
    // side sees "CN=peer B" below.
    EXPECT_EQ("CN=server", link->GetTlsPeer().Subject);
    std::lock_guard<std::mutex> lock(mutex);
    const Network::TlsPeer peer = accepted.back()->GetTlsPeer();
    EXPECT_EQ("CN=peer B", peer.Subject);
    // The name comes without the "DNS:" prefix it has in the extension file.
    EXPECT_EQ(std::vector<std::string>{"peer-b.test"}, peer.Addresses);
  }
  // Uses the connection opened before the peer cases, so it also shows that the strict listener's
  // refusal left existing plain links working.
  EXPECT_TRUE(roundTrip(station)) << "the station listener still takes plain clients";
  client->Stop();
  peers->Stop();
  stations->Stop();
}

}  // namespace
