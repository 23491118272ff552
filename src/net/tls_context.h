// tls_context.h
//
// The process-wide TLS settings (certificate folder, trusted CA file, expected peer, client
// certificate policy) and small OpenSSL helpers: error texts, random seeding and a deleter for
// OpenSSL objects held by unique_ptr; and the limit on lines about refused peers.
//
//   Network::TlsSettings settings;           // defaults: "certs/json" beside the executable
//   settings.ExpectedPeer = "10.0.0.2";       // the peer's certificate must name it
//   Network::SetTlsSettings(settings);        // before the first TLS socket of the process
//
// The process-wide settings are the default policy: their contexts are made once, when the
// first TLS socket needs them. A listener or an outgoing connection may carry a policy of its
// own (TcpSockInfo::Tls); the expected peer and the verification flags are read by every new
// session. Safe on any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "base/err_info.h"
#include "base/string_format.h"

namespace openssl {

// Frees an OpenSSL object through its free function.
template <typename T, void (*Free)(T*)>
struct static_function_deleter {
  void operator()(T* p) const { Free(p); }
};

std::wstring GetOpenSSLErrorStr(unsigned long code);
ErrInfo SeedPRNG();

}  // namespace openssl

namespace Network {

struct TlsSettings {
  // Holds "server.pem" and "server.key"; empty: "certs/json" beside the executable.
  std::string CertFolder;
  // The CA both ends trust; empty: "ca.pem" in the certificate folder.
  std::string CaFile;
  // When set, a client accepts only a server certificate that names this IP address or host.
  std::string ExpectedPeer;
  // Servers ask for a client certificate, and refuse a client without one.
  bool VerifyPeer = true;
  bool RequirePeerCertificate = true;
  // Opens an encrypted "server.key"; never logged. Empty: an encrypted key fails to load.
  std::string PassPhrase;
};

// Lines of one kind at most once a minute, each with the count since the last one: a port that
// anyone can reach must not let them fill the log. Safe on any thread.
class LineLimit {
 public:
  // Counts one more; true when a line is due, with the count since the last line (this one
  // included) in `since`.
  bool Due(uint64_t nowMs, uint32_t& since);

 private:
  static constexpr uint64_t kPeriodMs = 60000;
  std::mutex _mutex;
  bool _logged = false;
  uint64_t _lastMs = 0;
  uint32_t _since = 0;
};

void SetTlsSettings(const TlsSettings& settings);
TlsSettings GetTlsSettings();
// The folder and CA paths the given settings resolve to.
std::string TlsCertFolderOf(const TlsSettings& settings);
std::string TlsCaFileOf(const TlsSettings& settings);

// printf-style narrow formatting without a length limit.
template <typename... Args>
std::string string_format(const char* format, Args... args) {
  return string_format_grow(format, args...);
}

}  // namespace Network
