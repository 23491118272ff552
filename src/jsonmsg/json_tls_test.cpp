// One request and its reply over TLS, with certificates the test makes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "jsonmsg/json_message_xchange.h"
#include "jsonmsg/testing/jsonmsg_test_util.h"
#include "net/net_factory.h"
#include "net/tls_context.h"

namespace {

using namespace jsonmsg_testing;

// A CA and a server certificate for 127.0.0.1, made by the openssl tool in a temporary folder.
struct TestCertificates {
  std::string dir;
  TestCertificates() {
    char pattern[] = "/tmp/velmar_jsontls_XXXXXX";
    dir = mkdtemp(pattern);
    std::ofstream(dir + "/make.sh") << R"(set -e
cd "$1"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
printf 'subjectAltName=IP:127.0.0.1\n' > san.ext
key ca.key
openssl req -x509 -new -key ca.key -out ca.pem -days 2 -subj "/CN=Test CA" 2>/dev/null
key server.key
openssl req -new -key server.key -out server.csr -subj "/CN=server" 2>/dev/null
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile san.ext 2>/dev/null
)";
    made = std::system(("/bin/sh " + dir + "/make.sh " + dir).c_str()) == 0;
  }
  ~TestCertificates() { std::filesystem::remove_all(dir); }
  bool made = false;
};

TEST(JsonTlsTest, RequestAndReplyOverTls) {
  TestCertificates certs;
  ASSERT_TRUE(certs.made) << "openssl could not make certificates";
  Network::TlsSettings settings;
  settings.CertFolder = certs.dir;
  settings.CaFile = certs.dir + "/ca.pem";
  settings.RequirePeerCertificate = false;
  settings.VerifyPeer = false;
  Network::SetTlsSettings(settings);

  std::unique_ptr<Network::INetManager> net(Network::NetFactory::CreateNetManager(L"J", true, 1, false));
  std::unique_ptr<Network::IJsonMessageXchange> server(Network::CreateJsonMessageXchange(L"TlsServer", 0));
  std::unique_ptr<Network::IJsonMessageXchange> client(Network::CreateJsonMessageXchange(L"TlsClient", 1));
  Network::JsonMessageXchangeInfo serverInfo;
  serverInfo.onMessage = [](std::shared_ptr<Network::IJsonTcpConnect>& c, const std::shared_ptr<Network::JsonMsg>& m) {
    Network::JsonMsgOk ok;
    ok.AckMsgId = m->MsgId;
    c->Post(ok);
  };
  ASSERT_TRUE(server->Init(*net, serverInfo).IsOk());
  const uint16_t port = FreePort();
  ASSERT_TRUE(server->StartJsonServer(L"127.0.0.1", port, true).IsOk());
  ASSERT_TRUE(client->Init(*net, {}).IsOk());
  std::shared_ptr<Network::IJsonTcpConnect> conn;
  ASSERT_TRUE(client->ConnectToJsonServer(conn, L"127.0.0.1", port, L"server", true).IsOk());
  ASSERT_TRUE(net_testing::WaitFor([&] { return conn->GetConnectState() == 2; })) << "no TLS connection";

  Network::JsonMsgPing ping;
  std::shared_ptr<Network::JsonMsg> reply;
  ErrInfo err = conn->Send(ping, reply);
  EXPECT_TRUE(err.IsOk()) << Narrow(err.GetErrorStr());
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->Name, L"ok");
  EXPECT_EQ(reply->AckMsgId, ping.MsgId);
  client->Stop();
  server->Stop();
}

}  // namespace
