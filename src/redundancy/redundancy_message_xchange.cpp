#include "redundancy/redundancy_message_xchange.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>

#include "base/clocks.h"
#include "base/string_format.h"
#include "base/utfconv.h"
#include "diag/environment.h"
#include "net/net_factory.h"
#include "redundancy/redundancy_msg.h"

namespace Redundancy {

namespace {

constexpr uint32_t kIdleTimerId = 137;
// A twin text is kept no longer, nor more of them.
constexpr uint32_t kDuplicateWindowMs = 1000;
constexpr uint32_t kDuplicateHistory = 10;
// What an incoming connection may send before the peer has identified itself, as a client may
// before its login.
constexpr size_t kBeforeIdentityBytes = 64u << 10;
// Redialling a peer that refused the last connection.
constexpr uint32_t kFirstBackoffMs = 500;
constexpr uint32_t kMaxBackoffMs = 30000;
const Random::UUIDdata kNoGuid;
// Texts kept for their twins, in bytes: a larger copy is parsed on both links.
constexpr size_t kTwinBytes = 64u << 20;
using Conn = RedundancyConnectionState;

ErrInfo Failure(const char* method, const std::wstring& text) {
  ErrInfo err(method, __FILE__, __LINE__);
  err.StrError(std::wstring(text));
  return err;
}

// The errors of every step of Connect name it.
constexpr char kConnect[] = "Connect";

// This server's run as its messages name it: never 0, which names none.
uint64_t DrawRun() {
  std::random_device device;
  const uint64_t run = (static_cast<uint64_t>(device()) << 32) | device();
  return run != 0 ? run : 1;
}

ErrInfo AddressFailure(const std::wstring& server, uint32_t port) {
  return Failure(kConnect, wstring_format(L"RedundancyMessageXchange::Connect() failure: Invalid self IP-address "
                                          L"or port at \"%ls:%u\"",
                                          server.c_str(), port));
}

}  // namespace

// The addresses of this server's side of the pair.
struct Topology {
  const std::wstring& server;    // own JSON server
  const std::wstring& from;      // own outgoing connection
  const std::wstring& peer;      // the peer's server
  const std::wstring& peerFrom;  // the peer's outgoing connection: the only one the main link accepts
};

namespace {

Topology TopologyOf(const ServerRedundancyConfig& c) {
  if (c.Role == RedundancyRole::B) return {c.RedundancyIpAddrB1, c.RedundancyIpAddrB0, c.RedundancyIpAddrA0, c.RedundancyIpAddrA1};
  return {c.RedundancyIpAddrA0, c.RedundancyIpAddrA1, c.RedundancyIpAddrB1, c.RedundancyIpAddrB0};
}

// A peer link's TLS policy: the pair's CA, the peer's certificate required and naming the
// address this side knows the peer by.
Network::TlsSettings PeerPolicy(const RedundancyTune& tune, const std::wstring& expected) {
  Network::TlsSettings policy = tune.tls ? *tune.tls : Network::GetTlsSettings();
  policy.VerifyPeer = true;
  policy.RequirePeerCertificate = true;
  policy.ExpectedPeer = text::UTF16_UTF8(expected);
  return policy;
}

}  // namespace

std::shared_ptr<IRedundancyMessageXchange> CreateRedundancyMessageXchange(Core::BaseBrain& brain,
                                                                          std::shared_ptr<Network::INetManager> manager,
                                                                          const RedundancyTune& tune) {
  return std::make_shared<RedundancyMessageXchange>(brain, std::move(manager), tune);
}

RedundancyMessageXchange::RedundancyMessageXchange(Core::BaseBrain& brain,
                                                   std::shared_ptr<Network::INetManager> manager,
                                                   const RedundancyTune& tune)
    : _log(Environment()->DebugLog()),
      _streamOn(_log && _log->IsLogEnabled(L"RedundancyMessageXchange")),
      _brain(brain),
      _net(std::move(manager)),
      _tune(tune),
      _idleTimer(brain, Sync::EvRedundancyXchangeTimer, kIdleTimerId, tune.Timers()),
      _twins(kDuplicateHistory, kTwinBytes, kDuplicateWindowMs),
      _run(DrawRun()) {
  if (!_net)
    _net.reset(Network::NetFactory::CreateNetManager(L"RedundancyMessageXchange", true, 0, false));
  _ResetDebugLogPrefix();
  if (_log && _log->GetLogLevel() > 0) _Line(_prefix + L"Created");
  if (_streamOn) {
    _minute = std::make_unique<MinuteDetector>(1);
    _recvStat = std::make_unique<DurStatistic>(L"STATISTICS: " + _prefix + L"RecvFreq");
    _sendStat = std::make_unique<DurStatistic>(L"STATISTICS: " + _prefix + L"SendFreq");
    for (auto* stat : {_recvStat.get(), _sendStat.get()}) stat->Init(1, 1000.0 / hrt::GetClockFreq());
  }
}

RedundancyMessageXchange::~RedundancyMessageXchange() {
  _idleTimer.SyncDestroy();
  // As StopCleanup, without telling a brain that may be going away.
  for (auto& link : _links) {
    if (link.connection) link.connection->Disconnect();
    link.connection.reset();
    link.state = Conn::StateDisconnected;
  }
  if (_json) _json->Stop();
  _json.reset();
  _config.reset();
  _ResetDebugLogPrefix();
  if (_log && _log->GetLogLevel() > 0) _Line(_prefix + L"Destroyed");
}

void RedundancyMessageXchange::_ResetDebugLogPrefix() {
  _prefix = _config ? L"RedundancyMessageXchange " + RedundancyRole2Str(_config->Role) + L": "
                    : std::wstring(L"RedundancyMessageXchange: ");
  _links[0].prefix = _prefix + L"Connect[0]: ";
  _links[1].prefix = _prefix + L"Connect[1]: ";
}

ErrInfo RedundancyMessageXchange::InitStart() {
  StopCleanup();
  _config = _brain.GetRedundancyConfig();
  if (!_config) return Failure(__func__, L"RedundancyMessageXchange::InitStart() failure: Configuration not found");
  _ResetDebugLogPrefix();
  if (_log && _log->GetLogLevel() > 0) _Line(_prefix + L"Init & Start; create JsonMessageXchange now");
  if (!_config->RedundancySecureTCP)
    _Line(_prefix + L"WARNING: the peer links are plain TCP (\"RedundancySecureTCP\" is off): anyone who can send "
                    L"from the peer's address can switch this pair over; a pair should use TLS");
  _RefreshOwnGuid();
  _incomingId = RedundancyRole2Str(_config->Role) + L".Incoming";
  // A new configuration may name another peer.
  _backoffMs = 0;
  _dialNotBeforeMs = 0;
  const std::wstring name = L"RedundancyMessageLink " + RedundancyRole2Str(_config->Role);
  _json.reset(Network::CreateJsonMessageXchange(name.c_str(), 0));
  std::weak_ptr<RedundancyMessageXchange> weak = weak_from_this();
  Network::JsonMessageXchangeInfo info;
  info.factory = &Network::RedundancyMsg::_globalJsonMsgFactory;
  info.onBegin = [weak](std::shared_ptr<Network::IJsonTcpConnect>& c, uint64_t) {
    if (auto self = weak.lock()) self->_HandlePeerConnect(c);
  };
  // An incoming connection says nothing to the controller until a message names the pair.
  info.onLogin = [weak](std::shared_ptr<Network::IJsonTcpConnect>& c, const std::shared_ptr<const Network::JsonMsg>& m,
                        uint64_t) {
    auto self = weak.lock();
    return self ? self->_HandlePeerLogin(c, m) : std::wstring();
  };
  info.loginTimeoutMs = 0;  // the main link takes only the peer's address; a newer one replaces it
  info.onMessage = [weak](std::shared_ptr<Network::IJsonTcpConnect>& c, const std::shared_ptr<Network::JsonMsg>& m) {
    if (auto self = weak.lock()) self->_HandlePeerMessage(c, m);
  };
  info.onDisconnect = [weak](std::shared_ptr<Network::IJsonTcpConnect>& c, const std::wstring* error) {
    if (auto self = weak.lock()) self->_HandleDisconnect(c, error);
  };
  // Liveness is the state machine's business: no idle messages, no receive time-out here.
  info.recvTimeoutMs = 0;
  info.sendIntervalMs = 0;
  // A whole copy is far larger than any client text; a link must also queue one copy whole.
  info.limits.MaxText = static_cast<size_t>(_tune.peerTextCapBytes);
  info.sendQueueLimit = std::max<uint64_t>(info.sendQueueLimit, _tune.peerTextCapBytes + (1u << 20));
  ErrInfo err = _json->Init(*_net, info);
  if (err && !_idleHandlerAdded) {
    _idleHandlerAdded = true;
    _brain.AddEventHandler(Sync::EvRedundancyXchangeTimer, [weak](const Sync::Event& e) {
      if (auto self = weak.lock()) self->_OnIdleTick(static_cast<const cmn::BrainTimerEvent&>(e));
    });
  }
  return err;
}

ErrInfo RedundancyMessageXchange::Connect() {
  ErrInfo result(__func__, __FILE__, __LINE__);
  if (_links[0].state != Conn::StateDisconnected && _links[1].state != Conn::StateDisconnected) {
    if (_Stream(1)) _Line(_prefix + L"Connect request; do nothing; already connected");
    _connectState.SetState(result);
    return result;
  }
  if (_Stream(1)) _Line(_prefix + L"Connect request invoked");
  if (!_json) {
    result += Failure(__func__, L"RedundancyMessageXchange::Connect() failure: JSON message xchange has not been created");
  } else if (!_config) {
    result += Failure(__func__, L"RedundancyMessageXchange::Connect() failure: Cannot access redundancy config");
  } else {
    const Topology t = TopologyOf(*_config);
    if (_links[0].state == Conn::StateDisconnected) result += _StartServer(t);
    if (_links[1].state == Conn::StateDisconnected) result += _DialPeer(t);
  }
  if (!result) {
    if (_streamOn && _log) _Line(_prefix + L"Connect request failure: " + result.GetErrorTextShort());
  } else if (_Stream(1)) {
    _Line(_prefix + L"Connect request done OK; return now");
  }
  _connectState.SetState(result);
  return result;
}

// The main link: the own JSON server, which only the peer's outgoing address may dial.
ErrInfo RedundancyMessageXchange::_StartServer(const Topology& t) {
  const uint32_t port = _config->RedundancyServerPort;
  if (port == 0 || t.server.empty()) return AddressFailure(t.server, port);
  if (_Stream(1))
    _Line(wstring_format(L"%ls: Start redundancy JSON-TCP server at \"%ls:%u\"", _prefix.c_str(), t.server.c_str(), port));
  // With TLS the peer's certificate must name its outgoing address.
  ErrInfo started = _config->RedundancySecureTCP ? _json->StartJsonServer(t.server, port, PeerPolicy(_tune, t.peerFrom))
                                                 : _json->StartJsonServer(t.server, port, false);
  if (started) {
    _links[0].state = Conn::WaitConnect;
  } else if (_Stream(1)) {
    _Line(wstring_format(L"%ls: Starting redundancy JSON-TCP server at \"%ls:%u\" failed; error \"%ls\"", _prefix.c_str(),
                         t.server.c_str(), port, started.GetErrorTextShort().c_str()));
  }
  return started;
}

// The reserve link: this server's outgoing connection to the peer's server, held back while
// the peer's last refusal is fresh.
ErrInfo RedundancyMessageXchange::_DialPeer(const Topology& t) {
  const uint32_t port = _config->RedundancyServerPort;
  if (port == 0 || t.peer.empty()) return AddressFailure(t.server, port);
  if (_NowMs() < _dialNotBeforeMs) {
    if (_Stream(1)) _Line(_links[1].prefix + L"The peer refused the last connection; not dialled again yet");
    return ErrInfo(kConnect, __FILE__, __LINE__);
  }
  if (_Stream(1))
    _Line(wstring_format(L"%ls: Try connect from \"%ls:%u\" to redundancy peer at \"%ls:%u\"", _prefix.c_str(),
                         t.from.c_str(), 0u, t.peer.c_str(), port));
  std::shared_ptr<Network::IJsonTcpConnect> connection;
  const std::wstring id = RedundancyRole2Str(_config->Role) + L".Outgoing";
  const wchar_t* from = t.from.c_str();
  ErrInfo dialled = _config->RedundancySecureTCP
                        ? _json->ConnectToJsonServerFrom(connection, from, 0, t.peer, port, id, PeerPolicy(_tune, t.peer))
                        : _json->ConnectToJsonServerFrom(connection, from, 0, t.peer, port, id, false);
  if (dialled && connection) {
    _links[1].connection = connection;
    _links[1].state = Conn::StateConnectSent;
    return dialled;
  }
  if (_Stream(1))
    _Line(wstring_format(L"%ls: Connect from \"%ls:%u\" to redundancy peer at \"%ls:%u\" failed; error \"%ls\"",
                         _prefix.c_str(), t.from.c_str(), 0u, t.peer.c_str(), port, dialled.GetErrorTextShort().c_str()));
  if (dialled) dialled.StrError(L"RedundancyMessageXchange::Connect() failure: no connection");
  return dialled;
}

bool RedundancyMessageXchange::_AnyConnected() const {
  return _links[0].state == Conn::StateConnected || _links[1].state == Conn::StateConnected;
}

unsigned RedundancyMessageXchange::GetNumActConnections() const {
  return (_links[0].state == Conn::StateConnected) + (_links[1].state == Conn::StateConnected);
}

void RedundancyMessageXchange::Disconnect() {
  if (!_json || (_links[0].state == Conn::StateDisconnected && _links[1].state == Conn::StateDisconnected)) return;
  const bool wasConnected = _AnyConnected();
  _idleTimer.CancelTimer();
  for (int i = 0; i < 2; ++i) {
    auto& link = _links[i];
    if (!link.connection) continue;
    if (_log && _log->GetLogLevel() > 1) _Line(link.prefix + L"invoke JsonTcpConnect::Disconnect");
    link.connection->Disconnect();
    if (_log && _log->GetLogLevel() > 1) _Line(link.prefix + L"destroy JsonTcpConnect");
    link.connection.reset();
    link.state = i == 0 ? Conn::WaitConnect : Conn::StateDisconnected;
  }
  if (wasConnected) _brain.FireSyncEvent(std::make_shared<RedundancyTcpConnectionStateEvent>(false, L""));
  _EndPairing();
}

void RedundancyMessageXchange::_EndPairing() {
  _sequence.Reset(_NowMs());
  _twins.Clear();
}

uint64_t RedundancyMessageXchange::_NowMs() const {
  if (_tune.clockMs) return _tune.clockMs();
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

void RedundancyMessageXchange::StopCleanup() {
  _idleTimer.CancelTimer();
  Disconnect();
  if (!_json) return;
  if (_log && _log->GetLogLevel() > 0) _Line(_prefix + L"StopCleanup: stop JsonMessageXchange");
  _json->Stop();
  if (_log && _log->GetLogLevel() > 0) _Line(_prefix + L"StopCleanup: destroy JsonMessageXchange");
  _json.reset();
  _config.reset();
  for (auto& link : _links) link.state = Conn::StateDisconnected;
  _ResetDebugLogPrefix();
}

// ---- network thread ----

void RedundancyMessageXchange::_HandlePeerConnect(std::shared_ptr<Network::IJsonTcpConnect>& connection) {
  if (!connection) {
    _Line(_prefix + L"JSON-TCP notification: suspicious _HandlePeerConnect() with empty peer pointer");
    return;
  }
  std::weak_ptr<RedundancyMessageXchange> weak = weak_from_this();
  // Set before the connection's first text (it begins on the thread that reads it).
  std::weak_ptr<Network::IJsonTcpConnect> weakConnection = connection;
  // Bytes before the peer identified itself; once it has (an id is never taken back), only twins.
  struct Gate {
    std::atomic<size_t> bytes{0};
    std::atomic<bool> identified{false};
  };
  auto gate = std::make_shared<Gate>();
  connection->SetTextGate([weak, weakConnection, gate](std::string_view text) {
    auto self = weak.lock();
    auto c = weakConnection.lock();
    if (!self || !c) return false;
    if (gate->identified.load(std::memory_order_relaxed) || !c->GetId().empty()) {
      gate->identified.store(true, std::memory_order_relaxed);
      return self->_HandlePeerText(c, text);
    }
    // Not identified yet: each text is parsed (no twins), up to the cap in all.
    if (gate->bytes.fetch_add(text.size()) + text.size() <= kBeforeIdentityBytes) return false;
    c->Disconnect();
    const std::wstring address = c->GetRemoteAddr();
    self->_brain.DoVoidFuncAsync([weak, address] {
      if (auto s = weak.lock())
        s->_OnPeerRefused(0, address, wstring_format(L"more than %zu bytes before identifying itself", kBeforeIdentityBytes));
    });
    return true;
  });
  _brain.DoVoidFuncAsync([weak, connection] {
    if (auto self = weak.lock()) self->_OnPeerConnect(connection);
  });
}

// The twin of a message already parsed from the other link is not parsed again: the brain
// thread gets the first's message for this connection and judges it as any other.
bool RedundancyMessageXchange::_HandlePeerText(const std::shared_ptr<Network::IJsonTcpConnect>& connection,
                                               std::string_view text) {
  auto first = _twins.Take(connection.get(), text);
  if (!first) return false;
  _PostPeerMessage(connection, first);
  return true;
}

bool RedundancyMessageXchange::_OfAnotherPair(const Network::JsonMsg& msg) const {
  using namespace Network::RedundancyMsg;
  const Random::UUIDdata* guid = nullptr;
  if (const auto* r = dynamic_cast<const JsonMsgRedundancy*>(&msg)) guid = &r->GetStorageGUID();
  if (const auto* s = dynamic_cast<const JsonMsgStorage*>(&msg)) guid = &s->GetStorageGUID();
  if (!guid || *guid == kNoGuid) return false;
  std::lock_guard<std::mutex> lock(_guidMutex);
  return !(_ownGuid == kNoGuid) && !(*guid == _ownGuid);
}

// The peer identifies itself with its state or a copy of the pair's data set (or of none yet).
std::wstring RedundancyMessageXchange::_HandlePeerLogin(std::shared_ptr<Network::IJsonTcpConnect>& connection,
                                                        const std::shared_ptr<const Network::JsonMsg>& msg) {
  using namespace Network::RedundancyMsg;
  if (!connection || !msg) return std::wstring();
  const bool names = (msg->Name == JsonMsgRedundancy::NameString || msg->Name == JsonMsgStorage::NameString) &&
                     !_OfAnotherPair(*msg);
  if (!names) return std::wstring();  // dropped: not the peer yet
  _HandlePeerMessage(connection, std::const_pointer_cast<Network::JsonMsg>(msg));
  return _incomingId;
}

void RedundancyMessageXchange::_HandlePeerMessage(std::shared_ptr<Network::IJsonTcpConnect>& connection,
                                                  const std::shared_ptr<Network::JsonMsg>& msg) {
  _twins.Parsed(connection.get(), msg);
  if (msg) _PostPeerMessage(connection, msg);
}

void RedundancyMessageXchange::_PostPeerMessage(const std::shared_ptr<Network::IJsonTcpConnect>& connection,
                                                const std::shared_ptr<Network::JsonMsg>& msg) {
  std::weak_ptr<RedundancyMessageXchange> weak = weak_from_this();
  _brain.DoVoidFuncAsync([weak, connection, msg] {
    if (auto self = weak.lock()) self->_OnPeerMessage(connection, msg);
  });
}

void RedundancyMessageXchange::_HandleDisconnect(std::shared_ptr<Network::IJsonTcpConnect>& connection,
                                                 const std::wstring* error) {
  if (!connection) {
    _Line(_prefix + L"Misguided disconnect");
    return;
  }
  std::weak_ptr<RedundancyMessageXchange> weak = weak_from_this();
  const std::wstring text = error ? *error : std::wstring();
  _brain.DoVoidFuncAsync([weak, connection, text] {
    if (auto self = weak.lock()) self->_OnDisconnect(connection, text);
  });
}

// ---- brain thread ----

bool RedundancyMessageXchange::_IsExpectedPeer(const Network::IJsonTcpConnect& connection) const {
  auto socket = connection.GetTcpSocket();
  if (!_config || !socket) return false;
  const Network::SockAddr expected(TopologyOf(*_config).peerFrom.c_str(), 0);
  return expected.GetIPasBin() == socket->GetTcpSockInfo().RemoteAddr.GetIPasBin();
}

void RedundancyMessageXchange::_OnPeerConnect(const std::shared_ptr<Network::IJsonTcpConnect>& connection) {
  const bool wasConnected = _AnyConnected();
  int index = 1;
  if (connection->IsOutgoingConnection()) {
    if (connection != _links[1].connection || _links[1].state != Conn::StateConnectSent) {
      if (_Stream(1)) _Line(_links[1].prefix + L"JSON-TCP notification: mismatched peer; will be disconnected");
      connection->Disconnect();
      return;
    }
  } else {
    // Only the peer's outgoing address may hold the main link: anyone else reaching the port
    // would otherwise replace it.
    if (!_IsExpectedPeer(*connection)) {
      connection->Disconnect();
      _OnPeerRefused(0, connection->GetRemoteAddr(), L"mismatched peer; disconnected");
      return;
    }
    if (_links[0].connection) {
      _links[0].connection->Disconnect();
      _links[0].connection.reset();
    }
    index = 0;
  }
  // A dialled connection is the peer's once it speaks: until then something on the way may take
  // and close it as often as it is dialled.
  if (index == 0) _LogPeerConnected(0, *connection);
  _links[index].connection = connection;
  _links[index].state = Conn::StateConnected;
  _links[index].heard = false;
  _links[index].foreign = false;
  _RefreshOwnGuid();
  if (!wasConnected) {
    _idleTimer.StartTimer(_tune.idlePeriodMs);
    _brain.FireSyncEvent(std::make_shared<RedundancyTcpConnectionStateEvent>(true, L""));
  } else {
    _AnnounceState();
  }
}

// The controller speaks when the first link comes up; on a second link the peer would hear
// nothing that identifies this server until the next state or copy is due.
void RedundancyMessageXchange::_AnnounceState() {
  auto state = _brain.GetServerOperationState();
  if (!state || state->RunningState == ServerRunningState::Stopped) return;
  SendRedundancy(state->RunningState, state->ConfigGUID, state->Generation);
}

void RedundancyMessageXchange::_LogPeerConnected(int link, const Network::IJsonTcpConnect& connection) {
  if (_log && _log->GetLogLevel() > 1)
    _Line(_links[link].prefix + L"JSON-TCP notification: Redundancy peer connected; set JsonTcpConnect : " +
          connection.GetRemoteAddr() + L" " + text::UTF8_UTF16(connection.GetTlsPeer().Subject));
}

void RedundancyMessageXchange::_OnPeerRefused(int link, const std::wstring& address, const std::wstring& reason) {
  uint32_t since = 0;
  if (!_refusals[link].Due(_NowMs(), since)) return;
  std::wstring text = wstring_format(L"%lsRedundancy peer refused: %ls: %ls (%u since the last such line)",
                                     _links[link].prefix.c_str(), address.c_str(), reason.c_str(), since);
  if (link == 1) text += wstring_format(L"; next attempt in %u ms", _backoffMs);
  _Line(text);
}

void RedundancyMessageXchange::_OnPeerMessage(const std::shared_ptr<Network::IJsonTcpConnect>& connection,
                                              const std::shared_ptr<Network::JsonMsg>& msg) {
  if (_recvStat) {
    const auto now = static_cast<int64_t>(hrt::GetClock());
    _recvStat->End(now);
    _recvStat->Begin(now);
  }
  const std::wstring& prefix = !connection                          ? _prefix
                               : connection->IsOutgoingConnection() ? _links[1].prefix
                                                                    : _links[0].prefix;
  // A connection that was replaced, refused or closed speaks for no link.
  if (!connection || (connection != _links[0].connection && connection != _links[1].connection)) {
    if (_Stream(3))
      _Line(wstring_format(L"%lsJSON-TCP notification: incoming message #%u: \"%ls\" (dropped; not a link)",
                           prefix.c_str(), msg->MsgId, msg->Name.c_str()));
    return;
  }
  const int index = connection == _links[0].connection ? 0 : 1;
  // A stranger is not the peer: its data set must not put this server into Failure.
  if (_OfAnotherPair(*msg)) {
    _links[index].foreign = true;
    _OnPeerRefused(index, connection->GetRemoteAddr(),
                   L"message \"" + msg->Name + L"\" of another pair's data set; dropped");
    return;
  }
  const auto* peerMsg = dynamic_cast<const Network::RedundancyMsg::JsonMsgPeer*>(msg.get());
  const PeerSequence::Verdict verdict = _sequence.Take(peerMsg ? peerMsg->GetSenderRun() : 0, msg->MsgId, _NowMs());
  if (_Stream(3))
    _Line(wstring_format(L"%lsJSON-TCP notification: incoming message #%u: \"%ls\" (%ls)", prefix.c_str(), msg->MsgId,
                         msg->Name.c_str(), verdict == PeerSequence::Verdict::Stale ? L"dropped" : L"forward"));
  if (verdict == PeerSequence::Verdict::Stale) return;
  if (verdict == PeerSequence::Verdict::NewPairing) {
    // The other link still speaks for the peer's previous run.
    _Line(wstring_format(L"%lsThe peer started again (message #%u); its other link is closed", prefix.c_str(), msg->MsgId));
    auto& other = _links[1 - index];
    if (other.connection) {
      other.connection->Disconnect();
      other.connection.reset();
      other.state = index == 1 ? Conn::WaitConnect : Conn::StateDisconnected;
    }
    _twins.Clear();
  }
  if (index == 1 && !_links[1].heard) {
    _LogPeerConnected(1, *connection);
    _backoffMs = 0;
  }
  _links[index].heard = true;
  _brain.FireSyncEvent(std::make_shared<RedundancyTcpMessageEvent>(msg));
}

void RedundancyMessageXchange::_OnDisconnect(const std::shared_ptr<Network::IJsonTcpConnect>& connection,
                                             const std::wstring& error) {
  const int index = connection->IsOutgoingConnection() ? 1 : 0;
  auto& link = _links[index];
  if (connection != link.connection) {
    _Line(_prefix + L"Spurious disconnect : " + connection->GetRemoteAddr());
    return;
  }
  const bool quiet = index == 1 && !link.heard;  // never the peer's: see _OnPeerConnect
  const bool wasUp = link.state == Conn::StateConnected;
  if (wasUp && !quiet && _log && _log->GetLogLevel() > 1) {
    _Line(link.prefix + L"JSON-TCP notification: Redundancy peer disconnected; destroy JsonTcpConnect : " +
          connection->GetRemoteAddr() + (error.empty() ? L"" : L" : " + error));
  }
  // A peer that refuses the link (its TLS handshake failed, or it spoke only for another pair)
  // would only refuse it again at once. A connection that merely closed before the peer spoke
  // (anything between that accepts and closes) is no answer of the peer: dialled again at the
  // reconnect period, or a cut would leave the link down long after the path is back.
  const bool tlsFailed = error.find(L"TLS") != std::wstring::npos || error.find(L"SSL") != std::wstring::npos;
  const bool refused = quiet && (tlsFailed || link.foreign);
  const bool wasConnected = _AnyConnected();
  link.connection.reset();
  link.state = index == 0 ? Conn::WaitConnect : Conn::StateDisconnected;
  if (refused) {
    _backoffMs = _backoffMs == 0 ? kFirstBackoffMs : std::min(2 * _backoffMs, kMaxBackoffMs);
    _dialNotBeforeMs = _NowMs() + _backoffMs;
    _OnPeerRefused(1, connection->GetRemoteAddr(), error.empty() ? std::wstring(L"another pair's data set") : error);
  } else if (uint32_t since = 0; quiet && wasUp && _quietCloses.Due(_NowMs(), since)) {
    _Line(wstring_format(L"%lsClosed before the peer spoke: %ls (%u since the last such line); dialled again",
                         link.prefix.c_str(), connection->GetRemoteAddr().c_str(), since));
  }
  if (wasConnected && !_AnyConnected()) {
    _idleTimer.CancelTimer();
    _brain.FireSyncEvent(std::make_shared<RedundancyTcpConnectionStateEvent>(false, error));
    _EndPairing();
  }
}

void RedundancyMessageXchange::_OnIdleTick(const cmn::BrainTimerEvent& event) {
  if (event.timerId != kIdleTimerId) return;
  if (_minute && _minute->CheckMinue()) {
    _sendStat->Log();
    _recvStat->Log();
  }
  if (_AnyConnected()) _idleTimer.StartTimer(_tune.idlePeriodMs);
}

// ---- sending ----

std::shared_ptr<const Network::JsonFrame> RedundancyMessageXchange::_Frame(const Network::JsonMsg& msg) {
  std::shared_ptr<const Network::JsonFrame> frame;
  ErrInfo err = Network::JsonFrame::Make(msg, frame);
  if (!err) {
    _Line(wstring_format(L"%lsMessage #%u: \"%ls\" not sent: %ls", _prefix.c_str(), msg.MsgId, msg.Name.c_str(),
                         err.GetErrorTextShort().c_str()));
    err.Silent();
  }
  return frame;
}

void RedundancyMessageXchange::_SendJsonMessage(const Network::JsonMsg& msg) {
  if (auto frame = _Frame(msg)) _SendFrame(frame);
}

void RedundancyMessageXchange::_SendFrame(const std::shared_ptr<const Network::JsonFrame>& frame) {
  if (_sendStat) {
    const auto now = static_cast<int64_t>(hrt::GetClock());
    _sendStat->End(now);
    _sendStat->Begin(now);
  }
  for (auto& link : _links) {
    const bool up = link.connection && link.connection->GetConnectState() == 2;
    if (_Stream(3))
      _Line(wstring_format(L"%lsSend message #%u: \"%ls\" (%ls)", link.prefix.c_str(), frame->MsgId(),
                           frame->Name().c_str(), up ? L"OK" : L"dropped; not connected"));
    if (up) link.connection->PostFrame(frame);  // a failure logs itself
  }
}

void RedundancyMessageXchange::SendRedundancy(ServerRunningState state, const Random::UUIDdata& guid, uint64_t generation) {
  _SetOwnGuid(guid);
  Network::RedundancyMsg::JsonMsgRedundancy msg;
  msg.SetSenderRun(_run);
  msg.SetServerState(ServerOpState2Str(state));
  msg.SetStorageGUID(guid);
  msg.SetStorageGeneration(generation);
  _SendJsonMessage(msg);
}

void RedundancyMessageXchange::SendStorage(const std::vector<Storage::NotifyStruct>& items, uint64_t generation,
                                           const Random::UUIDdata& guid, bool whole) {
  _SetOwnGuid(guid);
  Network::RedundancyMsg::JsonMsgStorage msg;
  msg.SetSenderRun(_run);
  msg.SetStorageGUID(guid);
  msg.SetStorageGeneration(generation);
  msg.SetWholeStorageFlag(whole);
  // The caller's items are written one by one straight into the text: neither a copy of them
  // nor a tree of the whole message, which for a whole copy holds thousands.
  std::shared_ptr<const Network::JsonFrame> frame;
  std::string text;
  ErrInfo err = msg.WriteUtf8(text, items);
  if (err) err = Network::JsonFrame::FromText(msg, text, frame);
  if (!err) {
    _Line(wstring_format(L"%lsMessage #%u: \"%ls\" not sent: %ls", _prefix.c_str(), msg.MsgId, msg.Name.c_str(),
                         err.GetErrorTextShort().c_str()));
    err.Silent();
    return;
  }
  // A text the peer would refuse ends both links and makes the Standby take over: keep it here.
  if (frame->TextBytes() > _tune.peerTextCapBytes) {
    _Line(wstring_format(L"%lsStorage copy of %zu items not sent: %zu bytes of text exceed the peer links' cap of %llu",
                         _prefix.c_str(), items.size(), frame->TextBytes(),
                         static_cast<unsigned long long>(_tune.peerTextCapBytes)));
    return;
  }
  _SendFrame(frame);
}

void RedundancyMessageXchange::_RefreshOwnGuid() {
  auto state = _brain.GetServerOperationState();
  _SetOwnGuid(state ? state->ConfigGUID : kNoGuid);
}

void RedundancyMessageXchange::_SetOwnGuid(const Random::UUIDdata& guid) {
  std::lock_guard<std::mutex> lock(_guidMutex);
  _ownGuid = guid;
}

void RedundancyMessageXchange::SendGoStandby() {
  Network::RedundancyMsg::JsonMsgGoStandby msg;
  msg.SetSenderRun(_run);
  _SendJsonMessage(msg);
}

void RedundancyMessageXchange::SendOk(unsigned msgId) {
  Network::JsonMsgOk msg;
  msg.AckMsgId = msgId;
  _SendJsonMessage(msg);
}

void RedundancyMessageXchange::SendError(unsigned msgId, const wchar_t* text) {
  Network::JsonMsgError msg;
  msg.AckMsgId = msgId;
  msg.Code = 0;
  msg.Text = text;
  _SendJsonMessage(msg);
}

}  // namespace Redundancy
