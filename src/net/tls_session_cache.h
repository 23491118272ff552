// tls_session_cache.h
//
// The client session cache: one TLS session per peer key (the peer's address text), kept for
// a later resumption. Its feeder is the new-session callback of a context made with caching on;
// the contexts of this service leave caching off, so in the service the cache stays empty.
//
//   Network::OpenSSLSessionCache cache(Network::SSLMode::Default, ctx);
//   cache.AddSession("10.0.0.2:15355", session);   // takes over the caller's reference
//   SSL_SESSION* again = cache.Lookup("10.0.0.2:15355");
//
// No lock: the user serialises access.
#pragma once

#include <openssl/ssl.h>

#include <map>
#include <string>

#include "net/tls_session.h"

namespace Network {

class OpenSSLSessionCache {
 public:
  OpenSSLSessionCache(SSLMode mode, SSL_CTX* ctx);
  ~OpenSSLSessionCache();
  OpenSSLSessionCache(const OpenSSLSessionCache&) = delete;
  OpenSSLSessionCache& operator=(const OpenSSLSessionCache&) = delete;

  // The reference stays with the cache; null for an unknown key.
  SSL_SESSION* Lookup(const std::string& key) const;
  // Frees the session stored under the key, if any, and keeps this one.
  void AddSession(const std::string& key, SSL_SESSION* session);
  SSL_CTX* GetSSLContext() const { return _ctx; }
  SSLMode GetSSLMode() const { return _mode; }

 private:
  SSLMode _mode;
  SSL_CTX* _ctx;
  std::map<std::string, SSL_SESSION*> _sessions;
};

}  // namespace Network
