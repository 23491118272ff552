// The pair's test CA and a certificate per node, made by the openssl tool: each node's folder
// holds "server.pem" and "server.key" naming the given addresses, all signed by "ca.pem".
//
//   redundancy_test::PairCertificates certs;
//   const std::string a = certs.Node("a", {"127.0.0.1", "127.0.0.3"});   // empty: openssl failed
#pragma once

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/temp_folder.h"
#include "net/tls_context.h"

namespace redundancy_test {

class PairCertificates {
 public:
  PairCertificates() {
    _made = _Run("key ca.key && openssl req -x509 -new -key ca.key -out ca.pem -days 2 -subj '/CN=Pair CA'");
  }
  bool Made() const { return _made; }
  std::string Ca() const { return _tmp.Path("ca.pem"); }
  // A folder with the node's certificate; empty when it could not be made.
  std::string Node(const std::string& name, const std::vector<std::string>& addresses) {
    std::string san = "subjectAltName=";
    for (size_t i = 0; i < addresses.size(); ++i) san += (i ? ",IP:" : "IP:") + addresses[i];
    const std::string dir = _tmp.Path(name);
    const bool ok = _made && _Run("mkdir -p '" + dir + "' && printf '" + san + "\\n' > '" + dir + "/san.ext' && key '" +
                                  dir + "/server.key' && openssl req -new -key '" + dir + "/server.key' -out '" + dir +
                                  "/server.csr' -subj '/CN=" + name + "' && openssl x509 -req -in '" + dir +
                                  "/server.csr' -CA ca.pem -CAkey ca.key -CAcreateserial -out '" + dir +
                                  "/server.pem' -days 2 -extfile '" + dir + "/san.ext'");
    return ok ? dir : std::string();
  }
  // The TLS settings of a node whose certificate is in `folder`.
  std::shared_ptr<const Network::TlsSettings> Settings(const std::string& folder) const {
    auto settings = std::make_shared<Network::TlsSettings>();
    settings->CertFolder = folder;
    settings->CaFile = Ca();
    return settings;
  }

 private:
  bool _Run(const std::string& commands) {
    const std::string script = _tmp.Path("step.sh");
    std::ofstream(script) << "set -e\ncd '" << _tmp.Root()
                          << "'\nkey() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out \"$1\"; }\n"
                          << commands << "\n";
    return std::system(("/bin/sh '" + script + "' >/dev/null 2>&1").c_str()) == 0;
  }

  testing_fs::TempFolder _tmp;
  bool _made = false;
};

}  // namespace redundancy_test
