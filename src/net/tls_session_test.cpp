// The suites a TLS port offers, asked by openssl s_client, and what refused handshakes leave in
// the log.
#include "net/tls_session.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "base/testing/wait_until.h"
#include "net/testing/tls_fixture.h"

namespace Network {
namespace {

using namespace tls_test;

// A key pair of RSA, signed by the test CA: with it a static RSA key exchange could be chosen.
std::shared_ptr<const TlsSettings> RsaPolicy() {
  static const std::string folder = [] {
    const std::string dir = Certs()("rsa");
    const std::string script = Certs()("rsa.sh");
    std::ofstream(script) << "set -e\ncd '" << Certs().dir << "'\nmkdir -p rsa\n"
                          << "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa/server.key\n"
                          << "openssl req -new -key rsa/server.key -out rsa/server.csr -subj /CN=rsa\n"
                          << "openssl x509 -req -in rsa/server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
                             "-out rsa/server.pem -days 2 -extfile san.ext\n";
    EXPECT_EQ(0, std::system(("/bin/sh '" + script + "' >/dev/null 2>&1").c_str())) << "openssl made no RSA pair";
    return dir;
  }();
  auto policy = std::make_shared<TlsSettings>();
  policy->CertFolder = folder;
  policy->CaFile = Certs()("ca.pem");
  return policy;
}

class TlsSuitesTest : public TlsTest {
 protected:
  void SetUp() override {
    TlsTest::SetUp();
    TcpListenSockInfo info;
    info.Tls = RsaPolicy();
    Listen(info);
  }
  // s_client's output once it has ended; `accepted`: whether the listener took the connection.
  std::string Handshake(const std::vector<std::string>& extra, bool& accepted) {
    const int before = acceptor->accepts;
    Process client(SClient(port, WithClientCert(extra)));
    client.CloseInput();
    const std::string output = client.ReadUntil("never", 3s);
    client.Wait();
    // Its server side has ended or been taken: the listener has decided.
    testing_wait::WaitUntil([&] { return acceptor->accepts > before || manager->GetNumSockets() == 1; });
    AwaitCycle();
    accepted = acceptor->accepts > before;
    return output;
  }
};

// Both ends are this service: TLS 1.3, or TLS 1.2 with ECDHE and an AEAD cipher, and the
// server's order decides. No static RSA (a recorded session would be readable by whoever later
// gets the key), no CBC, no CCM with 8-byte tags.
TEST_F(TlsSuitesTest, OffersOnlyForwardSecretAeadSuitesInItsOwnOrder) {
  struct Case {
    std::vector<std::string> offer;
    const char* chosen;  // empty: refused
  };
  const Case cases[] = {
      {{"-tls1_3"}, "TLS_AES_256_GCM_SHA384"},
      {{"-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384"}, "TLS_AES_256_GCM_SHA384"},
      {{"-tls1_3", "-ciphersuites", "TLS_AES_128_CCM_8_SHA256"}, ""},
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384"},
       "ECDHE-RSA-AES256-GCM-SHA384"},
      {{"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"}, "ECDHE-RSA-CHACHA20-POLY1305"},
      {{"-tls1_2", "-cipher", "AES128-GCM-SHA256"}, ""},  // static RSA
      {{"-tls1_2", "-cipher", "AES256-SHA256"}, ""},
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA256"}, ""},  // CBC
      {{"-tls1_2", "-cipher", "DHE-RSA-AES128-GCM-SHA256"}, ""},
  };
  for (const auto& c : cases) {
    const std::string offered = c.offer.back();
    bool accepted = false;
    const std::string output = Handshake(c.offer, accepted);
    const std::string chosen(c.chosen);
    EXPECT_EQ(!chosen.empty(), accepted) << offered << ": " << output;
    if (!chosen.empty()) {
      EXPECT_NE(std::string::npos, output.find("Cipher is " + chosen)) << offered << ": " << output;
    }
  }
}

// A scan refuses handshake after handshake: their records do not fill the log.
TEST_F(TlsSuitesTest, RefusedHandshakesLeaveAtMostARecordAMinute) {
  const size_t before = net_testing::CountRecords(L"SSL/TLS handshake failed");
  for (int i = 0; i < 5; ++i) {
    bool accepted = true;
    Handshake({"-tls1_2", "-cipher", "AES128-GCM-SHA256"}, accepted);
    ASSERT_FALSE(accepted) << i;
  }
  // This test's, or an earlier one's within the minute.
  const auto records = net_testing::RecordsWith(L"SSL/TLS handshake failed");
  EXPECT_LE(records.size(), before + 1);
  for (size_t i = before; i < records.size(); ++i) EXPECT_NE(std::wstring::npos, records[i].find(L"since the last"));
}

TEST(LineLimitTest, OneLineAMinuteWithTheCountSinceTheLast) {
  struct Case {
    uint64_t atMs;
    bool due;
    uint32_t since;  // when due
  };
  const Case cases[] = {
      {1000, true, 1}, {1001, false, 0}, {60999, false, 0}, {61000, true, 3}, {61000, false, 0}, {500000, true, 2},
  };
  LineLimit limit;
  for (const auto& c : cases) {
    uint32_t since = 0;
    EXPECT_EQ(c.due, limit.Due(c.atMs, since)) << c.atMs;
    if (c.due) {
      EXPECT_EQ(c.since, since) << c.atMs;
    }
  }
}

}  // namespace
}  // namespace Network
