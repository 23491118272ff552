/*
 * Keeps one counted OpenSSL session reference per key, freed when another session takes the key or
 * the cache is destroyed.
 */
#include "net/tls_session_cache.h"

namespace Network {

OpenSSLSessionCache::OpenSSLSessionCache(SSLMode mode, SSL_CTX* ctx) : _mode(mode), _ctx(ctx) {
  // The cache's own reference keeps the context alive until the destructor, whatever other holders
  // release.
  if (_ctx) SSL_CTX_up_ref(_ctx);
}

OpenSSLSessionCache::~OpenSSLSessionCache() {
  for (auto& entry : _sessions) SSL_SESSION_free(entry.second);
  if (_ctx) SSL_CTX_free(_ctx);
}

SSL_SESSION* OpenSSLSessionCache::Lookup(const std::string& key) const {
  auto it = _sessions.find(key);
  return it == _sessions.end() ? nullptr : it->second;
}

void OpenSSLSessionCache::AddSession(const std::string& key, SSL_SESSION* session) {
  SSL_SESSION*& slot = _sessions[key];
  if (slot) SSL_SESSION_free(slot);  // the same session again: the caller handed one more reference
  slot = session;
}

}  // namespace Network
