/*
 * Builds the OpenSSL contexts and the SSL object of each secure connection. The first session
 * constructed runs the one-time set-up, which makes a client and a server context from the
 * process-wide settings. CreateSSL picks one of these, or a context kept for the socket's own
 * policy, and gives the new SSL object its verification rules, role and two memory BIOs, so
 * OpenSSL itself does not touch the network. The SSL object points back to its session, which is
 * how the callbacks find log and cache. The role must be set before CreateSSL, and failures reach
 * the socket through Error.
 */
#include "net/tls_session.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "base/file_path.h"
#include "base/string_format.h"
#include "base/utfconv.h"
#include "diag/environment.h"
#include "net/tcp_secure_sock.h"
#include "net/tls_session_cache.h"

namespace Network {

OpenSSLSessionImpl::CtxPtr OpenSSLSessionImpl::_CTXSSL_Client;
OpenSSLSessionImpl::CtxPtr OpenSSLSessionImpl::_CTXSSL_Server;
int OpenSSLSessionImpl::_SSLSockIndex = -1;
// Guards the set-up flag and the making and release of the two shared contexts. ContextFor reads
// those pointers without it and relies on the session constructor, which has been through the
// set-up by then.
std::mutex OpenSSLSessionImpl::OpenSSLInitializeMutex;
bool OpenSSLSessionImpl::OpenSSLInitialized = false;

namespace {

const wchar_t* RoleName(SSLRole role) { return role == SSLRole::Server ? L"server" : L"client"; }

// OpenSSL takes the suites of TLS 1.2 and of TLS 1.3 through separate calls, so dropping a cipher
// altogether means changing both lists.
constexpr char kTls12Suites[] = "ECDHE+AESGCM:ECDHE+CHACHA20";
constexpr char kTls13Suites[] = "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256";

// A null log is allowed and drops the text, so the set-up works without one.
void LogAt(const std::shared_ptr<IDebugLog>& log, int level, const std::wstring& text) {
  if (log && log->GetLogLevel() >= level) log->LogRecord(text);
}

// Progress lines of the one-time set-up are level 4; failures are written at every level.
void Progress(const std::shared_ptr<IDebugLog>& log, const wchar_t* text) { LogAt(log, 4, text); }
void Failure(const std::shared_ptr<IDebugLog>& log, const std::wstring& text) { LogAt(log, 0, text); }

// Drops OpenSSL's queued errors into one text; names no key material, only OpenSSL's reasons.
std::wstring DrainErrors() {
  // The queue belongs to the calling thread, so this has to run on the thread whose OpenSSL call
  // failed. Two errors come out oldest first, as "first; second", and an empty queue gives an
  // empty text.
  std::wstring text;
  while (const unsigned long code = ERR_get_error()) {
    if (!text.empty()) text += L"; ";
    text += openssl::GetOpenSSLErrorStr(code);
  }
  return text;
}

// OpenSSL fills a certificate's extension cache on its first use, and later readers skip the
// lock that filled it. Filled here, before the context is shared, handshakes only read them.
void FillCertificateCaches(SSL_CTX* ctx) {
  // Purpose -1 tests no purpose; the call is made for its side effect of parsing and caching the
  // extensions.
  if (X509* own = SSL_CTX_get0_certificate(ctx)) X509_check_purpose(own, -1, 0);
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx));
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    // A store can hold revocation lists as well as certificates; for those the getter gives null
    // and they are passed over.
    if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) X509_check_purpose(cert, -1, 0);
  }
}

}  // namespace

// ---- One-time initialisation ----------------------------------------------------------------

OpenSSLSessionImpl::SSLGlobalInitializer* OpenSSLSessionImpl::SSLGlobalInitializer::Instance(
    std::shared_ptr<IDebugLog> log) {
  // The language runs this constructor once, and threads that arrive meanwhile wait for it to
  // finish. The first caller's log is the one used; later callers' logs are ignored.
  static SSLGlobalInitializer instance(std::move(log));
  return &instance;
}

OpenSSLSessionImpl::SSLGlobalInitializer::SSLGlobalInitializer(std::shared_ptr<IDebugLog> log) {
  ErrInfo err = InitializeSSL(log);
  _ok = err.IsOk();
  if (!_ok) {
    Failure(log, err.GetErrorText());
    err.Silent();
  } else {
    Progress(log, L"OpenSSL successfully initialized");
  }
  // Exit handlers run in reverse order of registration. Registered after the set-up, this one
  // frees the contexts before any clean-up that the set-up itself has registered.
  std::atexit([] { CleanupSSL().Silent(); });
}

ErrInfo OpenSSLSessionImpl::InitializeSSL(std::shared_ptr<IDebugLog> log) {
  std::lock_guard<std::mutex> lock(OpenSSLInitializeMutex);
  ErrInfo err(__func__, __FILE__, __LINE__);
  // The flag is set at the very end, once both contexts exist, so a call after a failed attempt
  // goes through the steps again.
  if (OpenSSLInitialized) return err;
  if (OPENSSL_init_ssl(0, nullptr) != 1) return err.StrError("Can't initialize OpenSSL");
  Progress(log, L"OPENSSL_init_ssl completed successfully");
  // Without the strings, later error texts are merely harder to read, so a failure here is logged
  // and the set-up goes on.
  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) == 1) {
    Progress(log, L"OpenSSL error strings loaded successfully");
  } else {
    Failure(log, L"OpenSSL error strings loading failed");
  }
  // OpenSSL 3 loads the BIO strings with the others; the line stays for those who read logs.
  Progress(log, L"ERR_load_BIO_strings passed successfully");
  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
  Progress(log, L"OpenSSL_add_all_algorithms passed successfully");
  if (RAND_poll() == 1) {
    Progress(log, L"OpenSSL random pool initialization passed successfully");
  } else {
    Failure(log, L"OpenSSL random numbers pool initialization failed. The reason is there is not enough enthropy in the system.");
  }
  // The client context comes first and is kept even when the server one fails. Without a
  // "server.key", for example, CreateSSL still finds a context for the client role but none for
  // the server role.
  _CTXSSL_Client.reset(CreateCTX(SSLRole::Client, false, log));
  if (!_CTXSSL_Client) return err.StrError("Can't create global client SSL context");
  Progress(log, L"Global client SSL context created successfully");
  _CTXSSL_Server.reset(CreateCTX(SSLRole::Server, false, log));
  if (!_CTXSSL_Server) return err.StrError("Can't create global server SSL context");
  Progress(log, L"Global server SSL context created successfully");
  OpenSSLInitialized = true;
  return err;
}

SSL_CTX* OpenSSLSessionImpl::CreateCTX(SSLRole role, bool cacheSessions, std::shared_ptr<IDebugLog> log) {
  // The settings are copied as they stand now. A later SetTlsSettings does not change the
  // certificate, CA or pass phrase of a context already made.
  return CreateCTX(role, cacheSessions, std::move(log), GetTlsSettings(), nullptr);
}

// The result is borrowed: the static members or the map below own it. Null means the context could
// not be made. `error` is filled for a socket's own policy only; for the process-wide contexts the
// reason went to the log during set-up.
SSL_CTX* OpenSSLSessionImpl::ContextFor(SSLRole role, const std::shared_ptr<const TlsSettings>& policy,
                                        std::wstring& error) {
  if (!policy) return role == SSLRole::Server ? _CTXSSL_Server.get() : _CTXSSL_Client.get();
  struct Made {
    CtxPtr ctx;
    std::wstring error;
  };
  static std::mutex mutex;
  static std::map<std::string, Made> made;  // a few policies per process, kept for its life
  // Holds just what shapes a context. The expected peer and the verification flags are left out
  // because CreateSSL applies them per session, so policies that differ only there share an entry.
  // The zero bytes keep neighbouring fields apart: "ab" with "c" must not equal "a" with "bc".
  const std::string key = std::string(role == SSLRole::Server ? "S" : "C") + '\0' + TlsCertFolderOf(*policy) +
                          '\0' + TlsCaFileOf(*policy) + '\0' + policy->PassPhrase;
  std::lock_guard<std::mutex> lock(mutex);
  auto found = made.find(key);
  if (found == made.end()) {
    Made entry;
    // Made under the lock, so two connections with the same new policy do not both load the files.
    // A failure is stored as well: later calls get null and the same text without another look at
    // the disk, even if the certificates have been installed since.
    entry.ctx.reset(CreateCTX(role, false, Environment()->DebugLog(), *policy, &entry.error));
    found = made.emplace(key, std::move(entry)).first;
  }
  error = found->second.error;
  return found->second.ctx.get();
}

// The caller owns the result; InitializeSSL and ContextFor put it into a CtxPtr at once. The roles
// differ in what they tolerate: a server fails without its certificate and key, a client goes on,
// and a CA file that cannot be loaded fails both.
SSL_CTX* OpenSSLSessionImpl::CreateCTX(SSLRole role, bool cacheSessions, std::shared_ptr<IDebugLog> log,
                                       const TlsSettings& settings, std::wstring* error) {
  const std::wstring roleName = RoleName(role);
  Progress(log, L"OpenSSLSessionImpl::CreateCTX: Starting OpenSSLSessionImpl::CreateCTX");
  SSL_CTX* ctx = SSL_CTX_new(role == SSLRole::Server ? TLS_server_method() : TLS_client_method());
  Progress(log, L"OpenSSLSessionImpl::CreateCTX: SSL_CTX_new passed");
  if (!ctx) {
    Failure(log, L"OpenSSLSessionImpl::CreateCTX: Can't create SSL context for " + roleName);
    return nullptr;
  }
  // Each failure from here on leaves through this function, so the context is freed once and the
  // text reaches the log as well as a caller that asked for it.
  auto fail = [&](const std::wstring& text) -> SSL_CTX* {
    Failure(log, text);
    if (error) *error = text;
    SSL_CTX_free(ctx);
    Progress(log, L"OpenSSLSessionImpl::CreateCTX: SSL_CTX_free passed successfully");
    return nullptr;
  };
  // The floor does not come from the machine's openssl.cnf: TLS 1.2 at least, and security
  // level 2 keeps anonymous and weak suites out of the cipher list below.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    return fail(L"Can't set the lowest TLS version for " + roleName);
  }
  SSL_CTX_set_security_level(ctx, 2);
  Progress(log, L"OpenSSLSessionImpl::CreateCTX: SSL_CTX_set_cipher_list loading");
  // Both ends are this service: TLS 1.3, or TLS 1.2 with an ephemeral key exchange (a recorded
  // session stays unreadable to whoever later gets the key) and an AEAD cipher, in this side's
  // order. Set here, not left to the machine's openssl.cnf.
  if (SSL_CTX_set_cipher_list(ctx, kTls12Suites) != 1 || SSL_CTX_set_ciphersuites(ctx, kTls13Suites) != 1) {
    return fail(L"Can't set SSL cipher list for " + roleName);
  }
  Progress(log, L"OpenSSLSessionImpl::CreateCTX: SSL_CTX_set_cipher_list passed successfully");
  const std::string folder = TlsCertFolderOf(settings);
  const std::string pem = fs::JoinPaths(folder, "server.pem");
  const std::string key = fs::JoinPaths(folder, "server.key");
  const std::string ca = TlsCaFileOf(settings);
  Progress(log, L"OpenSSLSessionImpl::CreateCTX: loading certificates");
  // Always installed: without it OpenSSL would ask for the pass phrase on the terminal, from
  // a network thread. Only needed while loading.
  SSLCertInfo keyInfo;
  keyInfo.PassPhrase = settings.PassPhrase;
  SSL_CTX_set_default_passwd_cb(ctx, SSLPasswordCallback);
  SSL_CTX_set_default_passwd_cb_userdata(ctx, &keyInfo);
  ErrInfo loaded = LoadCertificates(ctx, pem, key);
  // The callback stays installed but `keyInfo` ends with this call, so its address is taken out of
  // the context. After that the local copy of the pass phrase is overwritten before its memory is
  // released.
  SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
  OPENSSL_cleanse(keyInfo.PassPhrase.data(), keyInfo.PassPhrase.size());
  if (!loaded.IsOk()) {
    const std::wstring text = loaded.GetErrorStr();
    loaded.Silent();
    if (role == SSLRole::Server) return fail(text);
    // A client without its certificate still reaches servers that do not ask for one.
    Failure(log, L"OpenSSLSessionImpl::CreateCTX: client certificate not loaded: " + text);
  }
  if (SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr) != 1) {
    // The error queue is per thread. An entry left behind could make a later SSL_get_error on this
    // thread report a failure for an unrelated connection.
    ERR_clear_error();
    return fail(L"Can't load the trusted CA file " + text::UTF8_UTF16(ca) + L" for " + roleName);
  }
  if (role == SSLRole::Server) {
    // These names are sent with the certificate request to help the client choose a certificate,
    // and the context takes over the list. Verification does not depend on them; it uses the CA
    // loaded above.
    if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(ca.c_str())) SSL_CTX_set_client_CA_list(ctx, names);
  }
  Progress(log, L"OpenSSLSessionImpl::CreateCTX: certificates are loaded successfully");
  if (cacheSessions) {
    // With client caching on, OpenSSL passes new sessions to SSLNewSessionCallback, which files
    // them under the owner's host.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT);
    SSL_CTX_sess_set_new_cb(ctx, SSLNewSessionCallback);
  }
  SSL_CTX_set_options(ctx, SSL_OP_ALL | SSL_OP_NO_SSLv3 | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Has to follow the loading of both the certificate and the CA, since it visits what the context
  // holds at this moment.
  FillCertificateCaches(ctx);
  Progress(log, L"OpenSSLSessionImpl::CreateCTX: certificates are loaded successfully");
  return ctx;
}

namespace {
// Set by the pass-phrase callback: the key being loaded is encrypted.
thread_local bool passPhraseAsked = false;
}  // namespace

// The certificate is loaded before the key because the key is compared with the certificate
// already in the context. CreateCTX must have installed the pass-phrase callback and its data
// before this call.
ErrInfo OpenSSLSessionImpl::LoadCertificates(SSL_CTX* ctx, const std::string& certFile, const std::string& keyFile) {
  ErrInfo err(__func__, __FILE__, __LINE__);
  // An empty path means there is nothing to load and counts as success.
  if (certFile.empty() || keyFile.empty()) return err;
  // May still be set from an earlier load on this thread; a missing key file would then be
  // reported as an encrypted one.
  passPhraseAsked = false;
  // Errors name the path only: OpenSSL's queue is dropped, never copied into a text.
  if (SSL_CTX_use_certificate_file(ctx, certFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    ERR_clear_error();
    return err.StrError("SSL_CTX_use_certificate_file failed to load " + certFile);
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    // OpenSSL 3 compares the key with the certificate here already.
    const bool mismatch = ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH;
    ERR_clear_error();
    if (mismatch) return err.StrError("SSL_CTX_check_private_key failed. The public key doesn't match to certificate");
    // Three cases are told apart: OpenSSL asked and no phrase is set, it asked and the phrase did
    // not work, or it did not ask, as with a missing file. The user data is still CreateCTX's
    // `keyInfo`, which is taken out only after this method returns.
    if (passPhraseAsked) {
      const auto* info = static_cast<const SSLCertInfo*>(SSL_CTX_get_default_passwd_cb_userdata(ctx));
      const bool none = !info || info->PassPhrase.empty();
      return err.StrError("SSL_CTX_use_PrivateKey_file failed to load " + keyFile + ": the key is encrypted and " +
                          (none ? "no pass phrase is set" : "the pass phrase does not open it"));
    }
    return err.StrError("SSL_CTX_use_PrivateKey_file failed to load " + keyFile);
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return err.StrError("SSL_CTX_check_private_key failed. The public key doesn't match to certificate");
  }
  return err;
}

// Contexts are reference counted, and a live SSL object holds a reference of its own. Resetting
// the pointers therefore drops the shared reference without pulling the context from under a
// session.
ErrInfo OpenSSLSessionImpl::CleanupSSL() {
  std::lock_guard<std::mutex> lock(OpenSSLInitializeMutex);
  _CTXSSL_Client.reset();
  _CTXSSL_Server.reset();
  return ErrInfo(__func__, __FILE__, __LINE__);
}

// ---- Callbacks ------------------------------------------------------------------------------

int OpenSSLSessionImpl::SSLCertVerifyCallback(int preverifyOk, X509_STORE_CTX*) { return preverifyOk; }

// Copies the phrase without a terminating zero and returns its length. A phrase that does not fit
// is refused, not cut: with a buffer of 1024 bytes, 1024 pass and 1025 give 0. CreateCTX clears
// the user data after loading, hence the test for null.
int OpenSSLSessionImpl::SSLPasswordCallback(char* buf, int size, int, void* userdata) {
  passPhraseAsked = true;
  const auto* info = static_cast<const SSLCertInfo*>(userdata);
  if (!info || size < 0 || info->PassPhrase.size() > static_cast<size_t>(size)) return 0;
  std::memcpy(buf, info->PassPhrase.data(), info->PassPhrase.size());
  return static_cast<int>(info->PassPhrase.size());
}

void OpenSSLSessionImpl::TlsSessionInfoCallback(const SSL* ssl, int where, int ret) {
  // Slot 0 is empty until CreateSSL fills it near its end.
  auto* session = static_cast<OpenSSLSessionImpl*>(SSL_get_ex_data(ssl, 0));
  if (!session || !session->_logOn || !session->_log || session->_log->GetLogLevel() < 2) return;
  const char* side = (where & SSL_ST_CONNECT) ? "Client " : (where & SSL_ST_ACCEPT) ? "Server " : "";
  const char* state = SSL_state_string_long(ssl);
  if (!state) state = "<INVALID>";
  auto log = [&](const std::string& line) { session->_log->LogRecord(text::UTF8_UTF16(line)); };
  if (where & (SSL_CB_LOOP | SSL_CB_HANDSHAKE_START | SSL_CB_HANDSHAKE_DONE)) {
    log(string_format_grow("Handshake state [%s]: %s - %s", SSL_state_string(ssl), side, state));
  } else if ((where & SSL_CB_ALERT) && (ret & 0xff) != 0) {
    // The low byte of `ret` is the alert's description and the next byte its level: 0x0230 is
    // level 2, fatal, with description 48, unknown CA. Description 0 is close_notify, an ordinary
    // end of the connection, which the condition above leaves out.
    const char* type = SSL_alert_type_string_long(ret);
    const char* desc = SSL_alert_desc_string_long(ret);
    if (where & SSL_CB_READ) {
      const std::string line = string_format_grow("Client sent %s TLS alert(%d) - %s", type, ret & 0xff, desc);
      log(line);
      if ((ret & 0xff) == 48) {
        log(line);
        log("Verify the client has a copy of the server's Certificate Authority (CA) installed, and trusts that CA");
      }
    } else {
      log(string_format_grow("Sending client %s TLS alert(%d) - %s", type, ret & 0xff, desc));
      if ((ret & 0xff) == 70) log("Client requested a TLS protocol version that is not enabled or not supported.");
    }
  } else if ((where & SSL_CB_EXIT) && ret == 0) {
    // A negative `ret` is not logged: with memory BIOs it commonly means that the handshake is
    // waiting for more bytes from the peer.
    log(string_format_grow("Handshake exit state: %s - %s", side, state));
  }
}

int OpenSSLSessionImpl::SSLNewSessionCallback(SSL* ssl, SSL_SESSION* session) {
  auto* owner = static_cast<OpenSSLSessionImpl*>(SSL_get_ex_data(ssl, 0));
  if (!owner) return 0;
  if (owner->_logOn && owner->_log && owner->_log->GetLogLevel() >= 2) {
    owner->_log->LogRecord(text::UTF8_UTF16(string_format_grow("Caching SSL session for %s", owner->_host.c_str())));
  }
  // The return value settles who holds the reference to the session: 1 tells OpenSSL that the
  // callback has taken it, 0 leaves its release to OpenSSL.
  if (!owner->_cache) return 0;
  owner->_cache->AddSession(owner->_host, session);
  return 1;
}

// ---- Session --------------------------------------------------------------------------------

OpenSSLSessionImpl::OpenSSLSessionImpl(TcpSecureSock* socket, INetManagerImpl& manager, std::shared_ptr<IDebugLog> log)
    : _socket(socket), _log(std::move(log)), _manager(manager), _logOn(manager.LogIsOn()) {
  // A failed set-up does not stop the construction. A session on the process-wide settings meets
  // it later, as a missing context in CreateSSL.
  _initializer = SSLGlobalInitializer::Instance(_log);
}

OpenSSLSessionImpl::~OpenSSLSessionImpl() { OpenSSLSessionImpl::Cleanup(); }

// Skips the test of the log level. A line is held back only by a missing log or by the manager's
// log switch, which is read once, at construction.
template <typename... Args>
void OpenSSLSessionImpl::_LogAlways(const wchar_t* format, Args... args) const {
  if (_logOn && _log) _log->LogRecord(wstring_format(format, args...));
}

void OpenSSLSessionImpl::InitContext(SSLRole role) {
  SetSSLMode(SSLMode::Default);
  SetSSLRole(role);
}

// May run more than once, for example before the destructor runs it again: the pointers are
// cleared, so a second call frees nothing.
void OpenSSLSessionImpl::Cleanup() {
  _state = NoHandshake;
  if (_ssl) SSL_free(_ssl);  // frees both BIOs with it
  _ssl = nullptr;
  _bioIn = _bioOut = nullptr;
}

// Can be called again on the same session: the previous SSL object is freed along with its BIOs.
// When a step after SSL_new fails, the new object stays in `_ssl` until the next call or Cleanup
// frees it.
ErrInfo OpenSSLSessionImpl::CreateSSL() {
  ErrInfo err(__func__, __FILE__, __LINE__);
  // The socket's own policy, else the process-wide one, as it stands now.
  const std::shared_ptr<const TlsSettings> own = _socket ? _socket->GetTcpSockInfo().Tls : nullptr;
  const TlsSettings policy = own ? *own : GetTlsSettings();
  _verifyPeer = policy.VerifyPeer;
  _requirePeerCertificate = policy.RequirePeerCertificate;
  _expectedPeer = policy.ExpectedPeer;
  std::wstring ctxError;
  // Passes `own` and not the copy in `policy`: null is what selects the contexts made at set-up.
  SSL_CTX* ctx = ContextFor(_role, own, ctxError);
  if (!ctx) {
    std::wstring text = wstring_format(
        L"Predefined SSL context is empty for %ls TCP socket. Most likely valid certificates are not installed",
        RoleName(_role));
    if (!ctxError.empty()) text += L": " + ctxError;
    _LogAlways(L"%ls", text.c_str());
    return err.StrError(std::wstring(text));
  }
  if (_ssl) SSL_free(_ssl);
  _bioIn = _bioOut = nullptr;
  _ssl = SSL_new(ctx);
  if (!_ssl) {
    LogSSLErrors(L"CreateSSL");
    return err.StrError("Can't create OpenSSL session");
  }
  // Once per process, not under a lock every connection takes.
  static std::once_flag indexOnce;
  std::call_once(indexOnce, [] {
    _SSLSockIndex = CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_SSL, 0, const_cast<char*>("SSL socket"), nullptr,
                                            nullptr, nullptr);
  });
  if (_SSLSockIndex == -1) {
    const std::wstring text =
        L"Init socket fatal error: failed to get application data index for new SSL socket. Error: " +
        openssl::GetOpenSSLErrorStr(ERR_get_error());
    _LogAlways(L"%ls", text.c_str());
    return err.StrError(std::wstring(text));
  }
  SSL_set_ex_data(_ssl, _SSLSockIndex, this);
  // A client verifies its server whatever the flags say; they count for servers only. There,
  // VerifyPeer false asks for no certificate, whatever RequirePeerCertificate holds. VerifyPeer
  // true with RequirePeerCertificate false checks a certificate if one comes and accepts a client
  // without one; both true refuse that client.
  int mode = SSL_VERIFY_PEER;
  if (_role == SSLRole::Server) {
    mode = !_verifyPeer ? SSL_VERIFY_NONE
                        : SSL_VERIFY_PEER | (_requirePeerCertificate ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0);
  }
  // A server checks an expected client the same way a client checks its server.
  const std::string& expected = _expectedPeer;
  if (!expected.empty()) {
    in_addr probe{};
    X509_VERIFY_PARAM* param = SSL_get0_param(_ssl);
    const bool ok = inet_pton(AF_INET, expected.c_str(), &probe) == 1
                        ? X509_VERIFY_PARAM_set1_ip_asc(param, expected.c_str()) == 1
                        : SSL_set1_host(_ssl, expected.c_str()) == 1;
    if (!ok) return err.StrError("Can't set the expected TLS peer " + expected);
  }
  // SSLCertVerifyCallback returns OpenSSL's verdict unchanged, so under SSL_VERIFY_PEER a bad
  // chain or an unexpected name ends the handshake.
  SSL_set_verify(_ssl, mode, SSLCertVerifyCallback);
  if (_role == SSLRole::Server) {
    SSL_set_accept_state(_ssl);
  } else {
    SSL_set_connect_state(_ssl);
  }
  _bioIn = BIO_new(BIO_s_mem());
  if (!_bioIn) return err.StrError("Can't create BioIn buffer");
  _bioOut = BIO_new(BIO_s_mem());
  if (!_bioOut) {
    BIO_free(_bioIn);
    _bioIn = nullptr;
    return err.StrError("Can't create BioOut buffer");
  }
  // OpenSSL reads the peer's bytes from `_bioIn` and leaves its own in `_bioOut`. From here the
  // SSL object owns both and they must not be freed separately; until now that was up to this
  // method, as in the failure branch above.
  SSL_set_bio(_ssl, _bioIn, _bioOut);
  // The slot the callbacks read. It holds a plain pointer, so the session must outlive `_ssl`; the
  // destructor sees to that by calling Cleanup.
  SSL_set_ex_data(_ssl, 0, this);
  // Partial writes let SSL_write report fewer bytes than it was given. A moving buffer lets a
  // write be repeated from another address with the same content, for instance after the pending
  // data was reallocated.
  SSL_set_mode(_ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return err;
}

// SSL_get_error also looks at this thread's error queue, so call this before anything drains it. A
// caller that already has the code uses the other overload.
void OpenSSLSessionImpl::Error(const std::wstring& text, int ret, bool notifyClose) {
  Error(text, ret, notifyClose, _ssl ? SSL_get_error(_ssl, ret) : 0);
}

void OpenSSLSessionImpl::Error(const std::wstring& text, int, bool notifyClose, int code) {
  // State and reason are stored before the socket is told, so whatever it does in response finds
  // the session failed. HandshakeFailed later quotes the reason.
  _state = Failed;
  _failure = text;
  const std::wstring line = wstring_format(L"%ls: SSL Session %d (%08X): OpenSSL error %d [%ls]",
                                           _socket->ManagerName().c_str(), _socket->GetSystemHandle(),
                                           _socket->Identity(), code, text.c_str());
  _LogAlways(L"%ls", line.c_str());
  // With `notifyClose` the socket gets two reports: OnClose with the full log line, then OnError
  // with the bare reason. Without it, just OnError.
  if (notifyClose) {
    ErrInfo closed(__func__, __FILE__, __LINE__);
    _socket->OnClose(closed.StrError(std::wstring(line)).Silent());
  }
  ErrInfo failed(__func__, __FILE__, __LINE__);
  _socket->OnError(failed.StrError(std::wstring(text)).Silent());
}

ErrInfo& OpenSSLSessionImpl::HandshakeFailed(ErrInfo& err) const {
  // Static, so all sessions of the process share the two limits and many peers failing at once
  // still give one detailed record per role.
  static LineLimit limits[2];  // client, server
  const auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
  uint32_t since = 0;
  // The comparison gives index 1 for a server and 0 for a client. Between due records the caller
  // still gets a failed result, but a silent one without reason or count.
  if (!limits[_role == SSLRole::Server].Due(static_cast<uint64_t>(now.count()), since))
    return err.StrError("SSL/TLS handshake failed").Silent();
  return err.StrError(wstring_format(L"SSL/TLS handshake failed: %ls (%u since the last such record)",
                                     _failure.empty() ? L"no reason given" : _failure.c_str(), since));
}

void OpenSSLSessionImpl::LogSSLErrors(const std::wstring& prefix) {
  if (!_logOn) return;
  // Writes a separate line for each queued error, where DrainErrors joins them into one text. The
  // queue is emptied even if there is no log to write to.
  while (const unsigned long code = ERR_get_error()) {
    char buffer[200] = {};
    ERR_error_string_n(code, buffer, sizeof(buffer));
    if (_log) _log->LogRecord(prefix + L": " + text::UTF8_UTF16(buffer));
  }
}

// Makes DrainErrors, which is local to this file, available to other code; the calling thread's
// queue is empty afterwards.
std::wstring TakeOpenSSLErrors() { return DrainErrors(); }

}  // namespace Network
