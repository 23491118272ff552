// tls_session.h
//
// The TLS engine of one TLS stream socket: an OpenSSL session whose network side is a pair of
// memory BIOs (OpenSSL never touches the descriptor), and the two process-wide contexts, one
// for outgoing and one for accepted connections, made once by the first session.
//
//   Network::SetTlsSettings(settings);     // before the first TLS socket, if not the defaults
//   OpenSSLSessionImpl session(&socket, manager, log);
//   session.InitContext(SSLRole::Client);
//   ErrInfo err = session.CreateSSL();
//
// Both ends prove who they are: the contexts trust the CA file of the policy, clients check
// the server's certificate (and the expected peer, when set) and servers require a client
// certificate from that CA (and the expected peer, when set), unless the policy says otherwise.
// The policy is the socket's own (TcpSockInfo::Tls) or the process-wide settings. TLS 1.2 is the lowest version, at
// security level 2, with ECDHE and AEAD suites only; TLS 1.3 with its AEAD suites; the server's order decides. A
// session has no lock: its socket calls it under the socket mutex.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/debug_log.h"
#include "base/err_info.h"
#include "net/net_interfaces.h"
#include "net/tls_context.h"

namespace Network {

class TcpSecureSock;
class OpenSSLSessionCache;

enum class SSLRole : int32_t { None = 0, Client = 1, Server = 2 };

enum class SSLMode : int32_t { Default = 0 };

// The certificate record of a session. The contexts are built from the settings, not from it;
// the pass phrase is only ever handed to OpenSSL through SSLPasswordCallback.
struct SSLCertInfo {
  std::string Reserved0;
  std::string Reserved1;
  std::string CertFile = "certs/json/server.pem";
  std::string KeyFile = "certs/json/server.key";
  std::string PassPhrase;
  std::string Reserved5;
  std::string Reserved6;
  std::string Reserved7;
};

class OpenSSLSessionImpl {
 public:
  enum State : int { NoHandshake = 0, Handshaking = 2, Established = 3, Failed = 4 };

  OpenSSLSessionImpl(TcpSecureSock* socket, INetManagerImpl& manager, std::shared_ptr<IDebugLog> log);
  virtual ~OpenSSLSessionImpl();
  OpenSSLSessionImpl(const OpenSSLSessionImpl&) = delete;
  OpenSSLSessionImpl& operator=(const OpenSSLSessionImpl&) = delete;

  virtual void Cleanup();
  virtual void SetIgnoreBadCert(bool ignore) { _ignoreBadCert = ignore; }
  virtual void SetSSLMode(SSLMode mode) { _mode = mode; }
  virtual void SetSSLRole(SSLRole role) { _role = role; }
  virtual SSLMode GetSSLMode() const { return _mode; }
  virtual SSLRole GetSSLRole() const { return _role; }
  virtual int GetSSLState() const { return _state.load(); }

  void InitContext(SSLRole role);
  ErrInfo CreateSSL();
  // Marks the handshake failed and tells the socket's owner: OnClose (when notifyClose) with
  // the logged text, then OnError with `text`.
  void Error(const std::wstring& text, int ret, bool notifyClose);
  // The same with OpenSSL's error code read before its error queue was emptied.
  void Error(const std::wstring& text, int ret, bool notifyClose, int code);
  void LogSSLErrors(const std::wstring& prefix);
  // `err` made the record of a failed handshake, with the reason Error was given: logged for the
  // first failure of each minute and role, silent for the others.
  ErrInfo& HandshakeFailed(ErrInfo& err) const;
  void SetCertInfo(const SSLCertInfo& info) { _certInfo = info; }
  bool IsLogOn() const { return _logOn; }

  static ErrInfo InitializeSSL(std::shared_ptr<IDebugLog> log);
  static SSL_CTX* CreateCTX(SSLRole role, bool cacheSessions, std::shared_ptr<IDebugLog> log);
  // A context from the given policy; null with the reason in `error` on failure.
  static SSL_CTX* CreateCTX(SSLRole role, bool cacheSessions, std::shared_ptr<IDebugLog> log,
                            const TlsSettings& settings, std::wstring* error);
  // The context of a role under a policy: the process-wide one for null, else one made once
  // per distinct policy. Null with the reason in `error` when it cannot be made.
  static SSL_CTX* ContextFor(SSLRole role, const std::shared_ptr<const TlsSettings>& policy, std::wstring& error);
  // Loads a key pair; an encrypted key is opened with the pass phrase the context's
  // SSLPasswordCallback hands out, and without one fails at once.
  static ErrInfo LoadCertificates(SSL_CTX* ctx, const std::string& certFile, const std::string& keyFile);
  static ErrInfo CleanupSSL();
  static int SSLCertVerifyCallback(int preverifyOk, X509_STORE_CTX* store);
  static int SSLPasswordCallback(char* buf, int size, int rwflag, void* userdata);
  static void TlsSessionInfoCallback(const SSL* ssl, int where, int ret);
  static int SSLNewSessionCallback(SSL* ssl, SSL_SESSION* session);
  static SSL_CTX* ClientContext() { return _CTXSSL_Client.get(); }

  class SSLGlobalInitializer {
   public:
    static SSLGlobalInitializer* Instance(std::shared_ptr<IDebugLog> log);
    bool IsOk() const { return _ok; }

   private:
    explicit SSLGlobalInitializer(std::shared_ptr<IDebugLog> log);
    bool _ok = false;
  };

  // Read and written by the owning socket under its mutex.
  SSL* _ssl = nullptr;
  BIO* _bioIn = nullptr;   // network → OpenSSL
  BIO* _bioOut = nullptr;  // OpenSSL → network
  std::string _host;
  std::atomic<int> _state{NoHandshake};

 private:
  using CtxPtr = std::unique_ptr<ssl_ctx_st, openssl::static_function_deleter<ssl_ctx_st, &SSL_CTX_free>>;

  template <typename... Args>
  void _LogAlways(const wchar_t* format, Args... args) const;

  OpenSSLSessionCache* _cache = nullptr;
  SSLCertInfo _certInfo;
  TcpSecureSock* _socket;
  bool _verifyPeer = false;
  bool _requirePeerCertificate = false;
  std::string _expectedPeer;  // client sessions: the name or address the server must prove
  std::shared_ptr<IDebugLog> _log;
  INetManagerImpl& _manager;
  const bool _logOn;
  SSLMode _mode = SSLMode::Default;
  SSLRole _role = SSLRole::None;
  bool _ignoreBadCert = false;
  std::wstring _failure;  // the reason of the last Error
  SSLGlobalInitializer* _initializer;

  static CtxPtr _CTXSSL_Client;
  static CtxPtr _CTXSSL_Server;
  static int _SSLSockIndex;
  static std::mutex OpenSSLInitializeMutex;
  static bool OpenSSLInitialized;
};

// Empties this thread's OpenSSL error queue into one text of OpenSSL's reasons.
std::wstring TakeOpenSSLErrors();

}  // namespace Network
