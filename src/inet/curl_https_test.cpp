// HTTPS against openssl s_server with a certificate from a CA made here: the peer is verified,
// so the transfer fails without that CA and works with it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/testing/temp_folder.h"
#include "inet/curl_connection.h"
#include "inet/testing/curl_event_log.h"
#include "inet/testing/peer_process.h"

namespace Curl {
namespace {

// The shell steps make a CA, a server key with its signing request, and a certificate signed by
// that CA; each is asserted because later steps read its output. A child openssl process then
// serves that certificate while two Curl::Connection transfers run in turn, one without the CA
// file and one with it. Result and body must both follow that single difference.
int Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

TEST(CurlHttpsTest, PeerIsVerifiedAgainstTheConfiguredCa) {
  testing_fs::TempFolder tmp;
  const std::string ca = tmp.Path("ca.pem"), caKey = tmp.Path("ca.key");
  const std::string key = tmp.Path("server.key"), csr = tmp.Path("server.csr"), cert = tmp.Path("server.pem");
  const std::string ext = tmp.Path("ext.cnf");
  ASSERT_EQ(Shell("printf 'subjectAltName=IP:127.0.0.1\\n' > " + ext), 0);
  ASSERT_EQ(Shell("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=TestCA -keyout " + caKey +
                  " -out " + ca),
            0);
  ASSERT_EQ(Shell("openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout " + key + " -out " + csr), 0);
  // The address extension is added while signing, since openssl x509 does not take extensions over
  // from the request by default. The URL names the server by IP, and that must match too.
  ASSERT_EQ(Shell("openssl x509 -req -in " + csr + " -CA " + ca + " -CAkey " + caKey +
                  " -CAcreateserial -days 2 -extfile " + ext + " -out " + cert),
            0);
  const int port = inet_testing::RefusedPort();
  inet_testing::PeerProcess server({"openssl", "s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(port),
                                    "-cert", cert, "-key", key, "-www"},
                                   port);
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
  for (const bool withCa : {false, true}) {
    inet_testing::CurlEventLog log;
    ConnectionSettings settings;
    if (withCa) settings.caFile = ca;
    Connection conn(&log, settings);
    ASSERT_TRUE(conn.Open(url.c_str(), 0, {}).IsOk());
    const ErrInfo result = conn.Execute();
    EXPECT_EQ(result.IsOk(), withCa) << std::string(result.GetErrorStr().begin(), result.GetErrorStr().end());
    // The page that -www makes s_server send must arrive only after a verified handshake.
    EXPECT_EQ(log.Body().empty(), !withCa);
  }
}

}  // namespace
}  // namespace Curl
