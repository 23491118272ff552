/*
 * Ties one TCP manager to its owner: the owner's calls go down to the manager, and the manager's
 * events come back through the callbacks stored in Init. Init has to succeed before a server is
 * started or a connection is made, since both check for a started manager. An arriving message
 * passes the login gate, then the connection's own filter, and only then reaches the message
 * callback. A timer that re-arms itself drives the manager's idle work until it is cancelled.
 */
#include "jsonmsg/json_message_xchange.h"

#include "base/string_format.h"
#include "diag/environment.h"
#include "diag/log_escape.h"

namespace Network {

IJsonMessageXchange* CreateJsonMessageXchange(const wchar_t* name, uint64_t index) {
  return new JsonMessageXchange(name, index);
}

// The prefix is built from _id, so _id has to stay declared ahead of _logPrefix in the class. A
// null name becomes an empty id.
JsonMessageXchange::JsonMessageXchange(const wchar_t* name, uint64_t index)
    : _debugLog(Environment()->DebugLog()),
      _index(index),
      _id(name ? name : L""),
      _logPrefix(L"JsonMessageXchange: " + _id + L": ") {
  // Read once: enabling the stream later does not reach this object, while the log level is asked
  // for at each record.
  _streamOn = _debugLog && _debugLog->IsLogEnabled(L"JsonMessageXchange");
  // The timer is armed again only after the pass returns, so a slow pass delays the next one
  // instead of overlapping it.
  _idleTimer.SetCallback([this] {
    IdleBackground();
    _idleTimer.StartTimer(1000);
  });
  _Log(1, L"Created");
}

// The timer goes first because its callback uses this object and _manager. The manager holds this
// object as its receiver, so it is released while the object is still whole.
JsonMessageXchange::~JsonMessageXchange() {
  _idleTimer.SyncDestroy();
  Stop();
  _Log(1, L"Destroyed");
  _manager.reset();
}

// A negative level marks an error and bypasses both the stream switch and the level: with the log
// level at 1, a record of level 2 is dropped but one of -1 is written.
void JsonMessageXchange::_Log(int level, const std::wstring& text) const {
  if (!_debugLog) return;
  if (level >= 0 && (!_streamOn || _debugLog->GetLogLevel() < level)) return;
  _debugLog->LogRecord(_logPrefix + text);
}

// The id is escaped because it may be text that the login handler took from a peer's message.
std::wstring JsonMessageXchange::_ConnPrefix(const std::wstring& id, const std::wstring& addr) const {
  return wstring_format(L"%ls(id=%ls addr=%ls): ", _logPrefix.c_str(), cmn::LogEscaped(id).c_str(), addr.c_str());
}

// The callbacks are stored before the manager starts, so that its first events already find them.
// Setting onLogin is what makes login required.
ErrInfo JsonMessageXchange::Init(INetManager& netManager, const JsonMessageXchangeInfo& info) {
  _Log(1, L"Init called");
  _onBegin = info.onBegin;
  _onLogin = info.onLogin;
  _onMessage = info.onMessage;
  _onDisconnect = info.onDisconnect;
  _manager = JsonTcpFactory::CreateJsonTcpManager(ComponentInfo{_id}, static_cast<unsigned long>(_index),
                                                  netManager, nullptr);
  JsonTcpManagerInfo managerInfo;
  managerInfo.Receiver = this;
  managerInfo.Factory = info.factory;
  managerInfo.Settings = static_cast<const JsonConnectionSettings&>(info);
  managerInfo.LoginRequired = static_cast<bool>(info.onLogin);
  ErrInfo err = _manager->Init(managerInfo);
  if (err) {
    err = _manager->Start();
    _idleTimer.StartTimer(1000);
    if (err) _Log(1, L"JsonTcpManager init & start OK");
  }
  // Reached when either the manager's Init or its Start failed; in the second case the timer is
  // already running and has to be cancelled.
  if (!err) {
    _idleTimer.CancelTimer();
    _manager->Stop();
    _Log(-1, L"JsonTcpManager init & start ERROR: " + err.GetErrorTextShort());
  }
  return err;
}

ErrInfo JsonMessageXchange::StartJsonServer(const std::wstring& addr, uint32_t port, bool secure) {
  return _StartServer(addr, port, secure, nullptr);
}

// The policy is copied into shared ownership, so the caller's object need not outlive the call.
ErrInfo JsonMessageXchange::StartJsonServer(const std::wstring& addr, uint32_t port, const TlsSettings& tls) {
  return _StartServer(addr, port, true, std::make_shared<const TlsSettings>(tls));
}

// A repeated call succeeds without looking at the address or port, because the listening check
// comes first. A non-null tls selects the server's own policy; otherwise the secure flag alone is
// passed on.
ErrInfo JsonMessageXchange::_StartServer(const std::wstring& addr, uint32_t port, bool secure,
                                         std::shared_ptr<const TlsSettings> tls) {
  _Log(2, secure ? L"Start Secure JSON server called" : L"Start JSON server called");
  ErrInfo err(__func__, __FILE__, __LINE__);
  if (_listening) {
    _Log(2, secure ? L"Secure JSON server already started" : L"JSON server already started");
    return err;
  }
  if (!_manager || !_manager->IsStarted()) {
    return err.StrError(_logPrefix + L"Wrong call to StartJsonServer() before Init()");
  }
  const SockAddr address(addr.c_str(), static_cast<int>(port));
  ErrInfo listened = tls ? _manager->StartListen(address, std::move(tls)) : _manager->StartListen(address, secure);
  if (!listened) {
    _Log(-1, L"Listen: " + address.ToString() + L", Error: " + listened.GetErrorTextShort());
    return listened;
  }
  _listening = true;
  _Log(2, L"JSON TCP-server started OK -- " + address.ToString());
  return err;
}

ErrInfo JsonMessageXchange::ConnectToJsonServer(std::shared_ptr<IJsonTcpConnect>& conn, const std::wstring& addr,
                                                uint32_t port, const std::wstring& id, bool secure) {
  return ConnectToJsonServerFrom(conn, nullptr, 0, addr, port, id, secure);
}

ErrInfo JsonMessageXchange::ConnectToJsonServerFrom(std::shared_ptr<IJsonTcpConnect>& conn, const wchar_t* fromAddr,
                                                    uint32_t fromPort, const std::wstring& addr, uint32_t port,
                                                    const std::wstring& id, bool secure) {
  return _Connect(conn, fromAddr, fromPort, addr, port, id, secure, nullptr);
}

ErrInfo JsonMessageXchange::ConnectToJsonServerFrom(std::shared_ptr<IJsonTcpConnect>& conn, const wchar_t* fromAddr,
                                                    uint32_t fromPort, const std::wstring& addr, uint32_t port,
                                                    const std::wstring& id, const TlsSettings& tls) {
  return _Connect(conn, fromAddr, fromPort, addr, port, id, true, std::make_shared<const TlsSettings>(tls));
}

// A null fromAddr leaves the local address default-constructed, and fromPort is then ignored. If
// the manager is not started, the call returns early with conn untouched.
ErrInfo JsonMessageXchange::_Connect(std::shared_ptr<IJsonTcpConnect>& conn, const wchar_t* fromAddr,
                                     uint32_t fromPort, const std::wstring& addr, uint32_t port,
                                     const std::wstring& id, bool secure, std::shared_ptr<const TlsSettings> tls) {
  const SockAddr server(addr.c_str(), static_cast<int>(port));
  SockAddr local;
  if (fromAddr) local = SockAddr(fromAddr, static_cast<int>(fromPort));
  const std::wstring prefix = _ConnPrefix(id, server.ToString());
  ErrInfo err(__func__, __FILE__, __LINE__);
  if (!_manager || !_manager->IsStarted()) {
    return err.StrError(prefix + L"Wrong call to ConnectToJsonServer() before Init()");
  }
  if (_streamOn && _debugLog && _debugLog->GetLogLevel() >= 2) {
    _debugLog->LogRecord(prefix + (secure ? L"Outgoing secure TCP connect request to: "
                                          : L"Outgoing TCP connect request to: ") + server.ToString());
  }
  ErrInfo result = tls ? _manager->CreateClientConnect(conn, local, server, id, std::move(tls))
                       : _manager->CreateClientConnect(conn, local, server, id, secure);
  if (conn && result) return result;
  // From here the caller gets a null conn, even if it passed in an older connection.
  conn.reset();
  // Unlike the request record above, which needs level 2, a failure is written at whatever level
  // the stream has.
  if (_streamOn && _debugLog) {
    _debugLog->LogRecord(prefix + (secure ? L"Outgoing Secure TCP connect request to: "
                                          : L"Outgoing TCP connect request to: ") +
                         server.ToString() + L", Failed: " + result.GetErrorTextShort());
  }
  return result;
}

// May be called repeatedly and before Init, as the manager is touched only while started.
// Listening ends before the manager stops, so no new peers come in during the shutdown.
void JsonMessageXchange::Stop() {
  _Log(1, L"Stop called");
  _idleTimer.CancelTimer();
  if (_manager && _manager->IsStarted()) {
    if (_listening) _manager->StopListen();
    _manager->Stop();
  }
  _Log(1, L"Stopped");
}

// The local copy keeps the manager alive for the whole pass. Before Init there is none and the
// pass does nothing.
void JsonMessageXchange::IdleBackground() {
  auto manager = _manager;
  if (manager) manager->IdleBackground();
}

void JsonMessageXchange::_Begin(std::shared_ptr<IJsonTcpConnect>& connection, const wchar_t* what) {
  auto socket = connection->GetTcpSocket();
  const std::wstring addr = socket ? socket->GetTcpSockInfo().RemoteAddr.ToString() : std::wstring();
  _Log(2, std::wstring(L"TCP notification: ") + what + L" address: \"" + addr + L"\"");
  if (_onBegin) _onBegin(connection, _index);
}

void JsonMessageXchange::OnAccept(std::shared_ptr<IJsonTcpConnect> connection) {
  _Begin(connection, L"Incoming TCP connection from");
}

void JsonMessageXchange::OnConnect(std::shared_ptr<IJsonTcpConnect> connection) {
  _Begin(connection, L"outgoing TCP connected OK to");
}

// A connection with an id skips the gate, which is how an outgoing one given an id avoids login.
// An empty answer from onLogin leaves the gate shut for the next message; a non-empty one becomes
// the id and opens it. The login message itself is never handed to onMessage.
void JsonMessageXchange::OnMsgReceived(std::shared_ptr<IJsonTcpConnect>& connection,
                                       const std::shared_ptr<JsonMsg>& msg) {
  if (!connection || !msg) return;
  if (_onLogin && connection->GetId().empty()) {
    // Before login nothing but onLogin sees a message, whatever it answers.
    const std::wstring peer = _onLogin(connection, msg, _index);
    if (!peer.empty()) {
      connection->SetId(peer);
      if (_streamOn && _debugLog && _debugLog->GetLogLevel() >= 2) {
        _debugLog->LogRecord(_ConnPrefix(peer, connection->GetRemoteAddr()) + L"login handler has assigned peer ID");
      }
    }
    return;
  }
  if (connection->DoPreprocessingFilter(msg)) return;
  if (_onMessage) _onMessage(connection, msg);
}

// A null text tells the owner that the connection ended without an error; OnError reports through
// the same callback with a text.
void JsonMessageXchange::OnDisconnect(std::shared_ptr<IJsonTcpConnect> connection) {
  if (_streamOn && _debugLog && _debugLog->GetLogLevel() >= 2) {
    _debugLog->LogRecord(_ConnPrefix(connection->GetId(), connection->GetRemoteAddr()) + L"TCP notification: Disconnect ");
  }
  if (_onDisconnect) _onDisconnect(connection, nullptr);
}

// The text is taken before the record is silenced. The callback gets a pointer to this local
// string, so it must copy what it wants to keep.
void JsonMessageXchange::OnError(std::shared_ptr<IJsonTcpConnect> connection, ErrInfo error) {
  const std::wstring text = error.GetErrorTextShort();
  error.Silent();
  if (_streamOn && _debugLog && _debugLog->GetLogLevel() >= 2) {
    _debugLog->LogRecord(_ConnPrefix(connection->GetId(), connection->GetRemoteAddr()) + L"TCP notification: Error: " + text);
  }
  if (_onDisconnect) _onDisconnect(connection, &text);
}

}  // namespace Network
