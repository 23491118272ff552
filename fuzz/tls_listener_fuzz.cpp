// Bytes from outside as the inbound ciphertext of an accepted TLS connection: no crash, leak or
// hang, and no input completes the accept (that needs a client certificate from our CA, which
// a fuzzer cannot forge).
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "net/net_manager.h"
#include "net/tcp_secure_sock.h"

namespace {

// A self-signed certificate and key in a temporary folder, as the listener's own and its CA.
std::string MakeCertificateFolder() {
  char pattern[] = "/tmp/velmar_tls_fuzz_XXXXXX";
  const std::string dir = mkdtemp(pattern);
  static const std::string* folder = new std::string(dir);  // outlives the statics, for the exit step
  std::atexit([] { std::filesystem::remove_all(*folder); });
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("fuzz"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  FILE* f = std::fopen((dir + "/server.pem").c_str(), "w");
  PEM_write_X509(f, cert);
  std::fclose(f);
  f = std::fopen((dir + "/server.key").c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(cert);
  EVP_PKEY_free(key);
  return dir;
}

Network::NetManager& Manager() {
  static const bool settings = [] {
    Network::TlsSettings s;
    s.CertFolder = MakeCertificateFolder();
    s.CaFile = s.CertFolder + "/server.pem";
    Network::SetTlsSettings(s);
    return true;
  }();
  (void)settings;
  // Never destroyed: its exit-time log records would use thread-local buffers already gone.
  static Network::NetManager& manager = *new Network::NetManager(L"Fuzz", false, false);
  return manager;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Network::NetManager& manager = Manager();
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) return 0;
  Network::TcpSockInfo info;
  info.RemoteAddr.Set(L"127.0.0.1:40000");
  auto socket = std::make_shared<Network::TcpSecureSock>(manager, pair[0], info);
  socket->_PendingAccept = [] {
    std::abort();  // a handshake completed without a certified client
    return false;
  };
  if (socket->OnAcceptEvent() && size > 0) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    socket->ProcessInboundData(bytes.data(), bytes.size()).Silent();
  }
  socket->Close();
  close(pair[1]);
  return 0;
}
