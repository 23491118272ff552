/*
 * Wraps each socket, accepted or opened here, in a JsonTcpConnect and holds it in `_connects`,
 * keyed by the raw socket pointer. An accepted socket passes the waiting caps and the admission
 * callback before it enters the table and is reported; an outgoing one enters the table before it
 * is opened. EraseConnect moves an ended connection to `_retired`, which IdleBackground empties by
 * age. Each of these two containers has its own mutex, and connections to be closed are collected
 * under the lock and closed after its release. Init writes the settings without a lock, so it must
 * come before listening or connecting.
 */
#include "jsonmsg/json_tcp_manager.h"

#include <vector>

#include "base/clocks.h"
#include "base/string_format.h"
#include "diag/environment.h"

namespace Network {

namespace {
constexpr uint32_t kLockReportMs = 5;
// Ended connections are kept a moment only: whoever still uses one holds it, and a peer that
// connects and closes fast must not make the memory held follow its rate.
constexpr uint64_t kRetiredKeepMs = 1000;
// The clock counts nanoseconds: settings in milliseconds are multiplied by this before they meet
// time stamps, and clock values are divided by it where milliseconds are kept.
constexpr uint64_t kTicksPerMs = 1'000'000;
constexpr uint64_t kAddressLogMs = 60000;
using Guard = LockGuard<DebugMutex<>>;
}  // namespace

std::shared_ptr<IJsonTcpManager> JsonTcpFactory::CreateJsonTcpManager(const ComponentInfo& info, unsigned long index,
                                                                      INetManager& netManager,
                                                                      INetworkEncoder* encoder) {
  return JsonTcpManager::Create(info, index, netManager, encoder);
}

// The constructor is private, which rules out make_shared. The object must be owned by a
// shared_ptr, because listening and connecting hand out weak_from_this().
std::shared_ptr<JsonTcpManager> JsonTcpManager::Create(const ComponentInfo& info, unsigned long index,
                                                       INetManager& netManager, INetworkEncoder* encoder) {
  return std::shared_ptr<JsonTcpManager>(new JsonTcpManager(info, index, netManager, encoder));
}

JsonTcpManager::JsonTcpManager(const ComponentInfo& info, unsigned long index, INetManager& netManager,
                               INetworkEncoder* encoder)
    : _debugLog(Environment()->DebugLog()),
      _logPrefix(L"JsonTcpManager: " + info.Name + L": "),
      _name(info.Name.empty() ? std::wstring(L"JsonTcpManager") : info.Name),
      _index(index),
      _netManager(netManager),
      _encoder(encoder) {
  // Set here as well as in Init, so that code reading the clock works on a manager that was never
  // initialised.
  _settings.clock = &hrt::GetClock;
  _logEnabled = _debugLog && _debugLog->IsLogEnabled(L"JsonTcpManager");
}

// By the time this runs, weak pointers to the manager have expired, so connections can no longer
// reach it through them.
JsonTcpManager::~JsonTcpManager() {
  Stop();
  decltype(_retired) retired;
  {
    Guard lock(_retiredMutex, L"", kLockReportMs);
    retired.swap(_retired);
  }
  // Destroyed after the lock is released: closing a socket takes its mutex, and a service
  // thread holding that mutex retires connections under this one.
}

ErrInfo JsonTcpManager::Init(const JsonTcpManagerInfo& info) {
  _receiver = info.Receiver;
  _factory = info.Factory;
  _settings = info.Settings;
  auto& s = _settings;
  // Keeps at least two keep-alives within one receive time-out, so a single late one does not look
  // like silence. With a time-out of 5000 ms, an interval of 3000 becomes 2500, while 2000 stays.
  // If either value is 0 that check is off and nothing is adjusted.
  if (s.recvTimeoutMs != 0 && s.sendIntervalMs != 0 && 2 * s.sendIntervalMs >= s.recvTimeoutMs) {
    s.sendIntervalMs = s.recvTimeoutMs / 2;
  }
  // The assignment of the whole settings block above has overwritten the constructor's clock, and
  // a caller may leave it empty.
  if (!s.clock) s.clock = &hrt::GetClock;
  _loginRequired = info.LoginRequired;
  // Replaces the unbounded account made with the manager. Connections fetch it through
  // TreeAccount(), so the new bound has to be in place before they exist.
  _treeAccount = std::make_shared<JSON::TreeAccount>(s.maxPendingTreeBytes);
  return ErrInfo(__func__, __FILE__, __LINE__);
}

// Opens the gate that OnAccept checks. It does not listen, and outgoing connections do not look at
// the flag.
ErrInfo JsonTcpManager::Start() {
  _started = true;
  return ErrInfo(__func__, __FILE__, __LINE__);
}

// The flag falls first so that sockets still arriving are refused, then the listener closes, then
// the table is emptied in one swap. The local map keeps the connections alive while they are
// ended.
void JsonTcpManager::Stop() {
  _started = false;
  StopListen();
  std::map<ITcpSock*, std::shared_ptr<JsonTcpConnect>> all;
  {
    Guard lock(_connectsMutex, L"", kLockReportMs);
    all.swap(_connects);
  }
  // Runs without the lock, since FindConnect and EraseConnect take `_connectsMutex` themselves and
  // other threads may be in them.
  for (auto& entry : all) entry.second->DisconnectQuietly();
}

ErrInfo JsonTcpManager::StartListen(const SockAddr& addr, bool secure) { return _Listen(addr, secure, _settings.tls); }

ErrInfo JsonTcpManager::StartListen(const SockAddr& addr, std::shared_ptr<const TlsSettings> tls) {
  // A null policy falls back to the manager's own, which may itself be null and then means the
  // process-wide one.
  return _Listen(addr, true, tls ? std::move(tls) : _settings.tls);
}

// There is one listener at a time. The old one is closed before the new one opens, so the same
// address can be bound again; if opening fails, the manager is left without a listener.
ErrInfo JsonTcpManager::_Listen(const SockAddr& addr, bool secure, std::shared_ptr<const TlsSettings> tls) {
  StopListen();
  ErrInfo err(__func__, __FILE__, __LINE__);
  auto listener = _netManager.CreateTcpListenSock();
  if (!listener) return err.StrError(L"Can not create listen sock");
  TcpListenSockInfo info;
  info.LocalAddr = addr;
  info.Secure = secure;
  info.SendQueueLimit = _settings.sendQueueLimit;  // accepted connections inherit it
  info.Tls = std::move(tls);
  // A weak pointer, so an open listener does not keep the manager alive.
  info.ListenManager = weak_from_this();
  ErrInfo opened = listener->Open(info);
  if (!opened) return opened;
  _listener = listener;
  return err;
}

void JsonTcpManager::StopListen() {
  if (!_listener) return;
  _listener->Close();
  _listener.reset();
}

// An empty return value refuses the socket. Runs on a network thread, and the order of steps
// matters: caps, eviction, admission, table, receiver.
std::weak_ptr<ITcpSockManager> JsonTcpManager::OnAccept(ITcpListenSock*, const std::shared_ptr<ITcpSock>& socket) {
  if (!_started) return {};
  AcceptedPeer peer;
  peer.address = socket->GetTcpSockInfo().RemoteAddr;
  // The caps first: a connection they refuse takes nothing from the admission's budget.
  std::shared_ptr<JsonTcpConnect> evicted;
  if (_loginRequired && !_CountWaiting(peer, evicted)) return {};
  if (evicted) evicted->Disconnect();
  if (_settings.admitConnection && !_settings.admitConnection(peer)) return {};
  auto connection = JsonTcpConnect::Create(weak_from_this(), socket, _encoder, false);
  {
    Guard lock(_connectsMutex, L"", kLockReportMs);
    // The socket gets only a weak pointer back, so this entry is what keeps the connection alive.
    // It is made before the receiver hears of the connection, which lets FindConnect succeed from
    // inside the callback.
    _connects[socket.get()] = connection;
  }
  if (_receiver) _receiver->OnAccept(connection);
  return connection;
}

ErrInfo JsonTcpManager::CreateClientConnect(std::shared_ptr<IJsonTcpConnect>& out, const SockAddr& local,
                                            const SockAddr& remote, const std::wstring& id, bool secure) {
  return _Connect(out, local, remote, id, secure, _settings.tls);
}

ErrInfo JsonTcpManager::CreateClientConnect(std::shared_ptr<IJsonTcpConnect>& out, const SockAddr& local,
                                            const SockAddr& remote, const std::wstring& id,
                                            std::shared_ptr<const TlsSettings> tls) {
  return _Connect(out, local, remote, id, true, tls ? std::move(tls) : _settings.tls);
}

ErrInfo JsonTcpManager::_Connect(std::shared_ptr<IJsonTcpConnect>& out, const SockAddr& local, const SockAddr& remote,
                                 const std::wstring& id, bool secure, std::shared_ptr<const TlsSettings> tls) {
  ErrInfo err(__func__, __FILE__, __LINE__);
  auto socket = secure ? _netManager.CreateTcpSecureSock() : _netManager.CreateTcpSock();
  if (!socket) return err.StrError(secure ? L"Can not create TCP secure socket" : L"Can not create TCP socket");
  auto connection = JsonTcpConnect::Create(weak_from_this(), socket, _encoder, true);
  connection->SetId(id);
  // Set before Open, because callbacks on a network thread may begin before Open returns to this
  // one.
  out = connection;
  {
    Guard lock(_connectsMutex, L"", kLockReportMs);
    // Also before Open, so that a connection that ends at once is already in the table when
    // EraseConnect looks for it.
    _connects[socket.get()] = connection;
  }
  TcpSockInfo info;
  info.LocalAddr = local;
  info.RemoteAddr = remote;
  info.Secure = secure;
  info.SendQueueLimit = _settings.sendQueueLimit;
  info.Tls = std::move(tls);
  info.SockManager = connection;
  ErrInfo opened = socket->Open(info);
  if (!opened) {
    // The caller learns of the failure from the returned error alone, and `out` is emptied so that
    // no dead connection is left in its hands.
    connection->DisconnectQuietly();  // a failed open is never reported
    out.reset();
    return opened;
  }
  // Starts the silence and keep-alive periods at the opening. Success here does not yet mean
  // connected; _ScanIdle keeps renewing the stamps until the state is 2.
  connection->TouchTimeStamps();
  return err;
}

// Returns a shared pointer copied under the lock, so the connection outlives a concurrent
// EraseConnect. Null when the socket is not in the table.
std::shared_ptr<JsonTcpConnect> JsonTcpManager::FindConnect(ITcpSock* socket) {
  Guard lock(_connectsMutex, L"", kLockReportMs);
  auto found = _connects.find(socket);
  return found == _connects.end() ? nullptr : found->second;
}

// Takes a connection out of the table and parks it in the ended list. The two locks are taken in
// turn, never nested, and the returned pointer stays valid even if the bound pushes the connection
// out of the list at once.
std::shared_ptr<JsonTcpConnect> JsonTcpManager::EraseConnect(ITcpSock* socket) {
  std::shared_ptr<JsonTcpConnect> connection;
  {
    Guard lock(_connectsMutex, L"", kLockReportMs);
    auto found = _connects.find(socket);
    if (found != _connects.end()) {
      connection = found->second;
      _connects.erase(found);
    }
  }
  std::vector<std::shared_ptr<IJsonTcpConnect>> over;
  {
    Guard lock(_retiredMutex, L"", kLockReportMs);
    _retired.emplace_back(_settings.clock() / kTicksPerMs, connection);
    const size_t most = _settings.maxEndedConnections;
    // New entries go to the back, so the front is the oldest. With a bound of 2, a third ended
    // connection pushes out the first.
    while (most != 0 && _retired.size() > most) {
      over.push_back(std::move(_retired.front().second));
      _retired.pop_front();
    }
  }
  // Freed after the lock is released, as in the idle pass.
  over.clear();
  return connection;
}

size_t JsonTcpManager::RetiredCount() {
  Guard lock(_retiredMutex, L"", kLockReportMs);
  return _retired.size();
}

void JsonTcpManager::AddPending(int64_t delta) {
  // fetch_add returns the value before the addition, hence the second `delta`. A negative delta
  // wraps in unsigned arithmetic and so subtracts: 300 with -100 gives 200.
  const uint64_t total = _pendingBytes.fetch_add(static_cast<uint64_t>(delta)) + static_cast<uint64_t>(delta);
  const uint64_t most = _settings.maxPendingBytes;
  // Only growth can trigger an end. Ending a connection shrinks the total while `_pendingMutex` is
  // held, and a shrinking call that went on from here would lock that mutex again on the same
  // thread.
  if (delta > 0 && most != 0 && total > most) _EndLargestPending();
}

void JsonTcpManager::_EndLargestPending() {
  // The peer holding the most pays, not the one whose read came last. An ended connection
  // takes its bytes off the total before its end returns, so the next look sees what is left.
  std::lock_guard<std::mutex> one(_pendingMutex);
  const uint64_t most = _settings.maxPendingBytes;
  // The total is read afresh after each end. With a bound of 1000 and connections holding 600, 500
  // and 300, ending the first leaves 800 and the loop stops.
  for (uint64_t total = _pendingBytes.load(); total > most; total = _pendingBytes.load()) {
    std::shared_ptr<JsonTcpConnect> largest;
    {
      Guard lock(_connectsMutex, L"", kLockReportMs);
      for (auto& entry : _connects) {
        const auto& c = entry.second;
        // The comparison starts from 0 and is strict, so a connection holding nothing is never
        // picked.
        if (c->IsOpen() && c->PendingBytes() > (largest ? largest->PendingBytes() : 0)) largest = c;
      }
    }
    // No open connection holds any bytes, so ending more would not lower the total; without this
    // return the loop would not finish.
    if (!largest) return;
    largest->EndOverBound(wstring_format(
        L"Unfinished messages of all connections hold %llu bytes, over the bound of %llu; this connection holds "
        L"the most, %llu bytes",
        static_cast<unsigned long long>(total), static_cast<unsigned long long>(most),
        static_cast<unsigned long long>(largest->PendingBytes())));
  }
}

bool JsonTcpManager::_CountWaiting(AcceptedPeer& peer, std::shared_ptr<JsonTcpConnect>& evicted) {
  const uint32_t ip = peer.address.GetIPasBin();
  {
    Guard lock(_connectsMutex, L"", kLockReportMs);
    for (auto& [socket, connection] : _connects) {
      if (connection->IsLoggedIn()) continue;
      ++peer.waiting;
      if (socket->GetTcpSockInfo().RemoteAddr.GetIPasBin() == ip) ++peer.waitingFromAddress;
    }
  }
  const uint32_t perAddress = _settings.maxUnauthenticatedPerAddress;
  // The new connection is not in the count, hence `>=`: with a cap of 3, two waiting let it in as
  // the third, and three waiting refuse it.
  if (perAddress != 0 && peer.waitingFromAddress >= perAddress) {
    _LogPerAddress(peer.address,
                   wstring_format(L"%lsConnection from %ls refused: %u connections of this address wait for login",
                                  _logPrefix.c_str(), peer.address.ToString().c_str(), peer.waitingFromAddress));
    return false;
  }
  const uint32_t all = _settings.maxUnauthenticated;
  if (all == 0 || peer.waiting < all) return true;
  // The address holding the most pays: a station coming in from another address is not kept
  // out by addresses that never log in.
  uint32_t most = 0;
  SockAddr mostAddress;
  {
    Guard lock(_connectsMutex, L"", kLockReportMs);
    // The raw pointers are valid while the lock holds the table still. The one chosen is turned
    // into a shared pointer before release, so the caller can close it afterwards.
    std::map<uint32_t, std::pair<uint32_t, JsonTcpConnect*>> byAddress;  // count, oldest
    for (auto& [socket, connection] : _connects) {
      if (connection->IsLoggedIn()) continue;
      auto& [count, oldest] = byAddress[socket->GetTcpSockInfo().RemoteAddr.GetIPasBin()];
      ++count;
      if (!oldest || connection->CreatedAt() < oldest->CreatedAt()) oldest = connection.get();
      // Of two addresses with equal counts, the one whose oldest connection began earlier is
      // taken. `evicted` is set by then, because the first count of 1 already exceeds the initial
      // 0.
      if (count > most || (count == most && oldest->CreatedAt() < evicted->CreatedAt())) {
        most = count;
        evicted = oldest->shared_from_this();
      }
    }
    if (evicted) mostAddress = evicted->GetTcpSocket()->GetTcpSockInfo().RemoteAddr;
  }
  // With a cap of 5, A holding 3 and B holding 2, a newcomer from B or from an unseen address
  // displaces A's oldest. One from A is refused, since 3 is not more than its own 3.
  if (!evicted || most <= peer.waitingFromAddress) {
    evicted.reset();
    // One line a minute for all addresses: the empty address is no peer's.
    _LogPerAddress(
        SockAddr(),
        wstring_format(L"%lsConnection from %ls refused: %u connections wait for login, the most there may be",
                       _logPrefix.c_str(), peer.address.ToString().c_str(), peer.waiting));
    return false;
  }
  _LogPerAddress(mostAddress, wstring_format(L"%lsConnection from %ls closed: %u connections wait for login, the most "
                                             L"there may be, %u of them from this address",
                                             _logPrefix.c_str(), mostAddress.ToString().c_str(), peer.waiting, most));
  return true;
}

void JsonTcpManager::_LogPerAddress(const SockAddr& peer, const std::wstring& text) {
  const uint64_t nowMs = _settings.clock() / kTicksPerMs;
  {
    std::lock_guard<std::mutex> lock(_addressLogMutex);
    // Entries older than a minute go first, which keeps the map to addresses logged lately and
    // makes the insertion below a test of age. A line at 10000 ms blocks others up to 69999 and no
    // longer at 70000.
    for (auto it = _addressLogged.begin(); it != _addressLogged.end();) {
      it = it->second + kAddressLogMs <= nowMs ? _addressLogged.erase(it) : std::next(it);
    }
    // Insertion fails when the address is still present. The old time is kept, so suppressed lines
    // do not prolong the silence.
    if (!_addressLogged.emplace(peer.GetIPasBin(), nowMs).second) return;
  }
  if (_debugLog) _debugLog->LogRecord(text);
}

// Sorts the table under the lock, then posts and disconnects after releasing it. Late logins are
// closed here, while silent and ended connections are returned for the caller to close. The
// arguments are in clock ticks, and 0 turns a check off.
std::vector<std::shared_ptr<JsonTcpConnect>> JsonTcpManager::_ScanIdle(uint64_t now, uint64_t timeout,
                                                                      uint64_t interval) {
  std::vector<std::shared_ptr<JsonTcpConnect>> due;
  std::vector<std::shared_ptr<JsonTcpConnect>> drops;
  std::vector<std::shared_ptr<JsonTcpConnect>> late;
  const uint64_t loginTimeout = _loginRequired ? _settings.loginTimeoutMs * kTicksPerMs : 0;
  {
    Guard lock(_connectsMutex, L"", kLockReportMs);
    for (auto& [socket, connection] : _connects) {
      const int state = connection->GetConnectState();
      // Checked ahead of the state, so a connection that never gets as far as connected is also
      // closed. The `continue` keeps it out of the other lists.
      if (loginTimeout != 0 && !connection->IsLoggedIn() && connection->CreatedAt() + loginTimeout < now) {
        late.push_back(connection);
        continue;
      }
      if (state == 2) {
        // Silence is judged before the keep-alive, so a peer about to be dropped gets no idle
        // message. The comparison is strict: last heard at 1000 ms with a time-out of 5000, it
        // stays at 6000 and goes at any later tick.
        if (timeout != 0 && connection->GetLastRecvTimeStamp() + timeout < now) {
          drops.push_back(connection);
        } else if (interval != 0 && connection->GetLastSendTimeStamp() + interval < now) {
          due.push_back(connection);
        }
      } else if (state == 0) {
        drops.push_back(connection);
      } else {
        // Neither connected nor ended: renewing the stamps keeps the time spent connecting from
        // counting as silence.
        connection->TouchTimeStamps();
      }
    }
  }
  if (!due.empty()) {
    JsonMsgIdle idle;
    for (auto& connection : due) connection->Post(idle);
  }
  for (auto& connection : late) {
    const SockAddr peer = connection->GetTcpSocket() ? connection->GetTcpSocket()->GetTcpSockInfo().RemoteAddr
                                                     : SockAddr();
    _LogPerAddress(peer, wstring_format(L"%ls%ls : Disconnect peer. No login within %llu ms", _logPrefix.c_str(),
                                        peer.ToString().c_str(),
                                        static_cast<unsigned long long>(_settings.loginTimeoutMs)));
    connection->Disconnect();
  }
  return drops;
}

void JsonTcpManager::IdleBackground() {
  const uint64_t now = _settings.clock();
  std::deque<std::pair<uint64_t, std::shared_ptr<IJsonTcpConnect>>> expired;
  {
    Guard lock(_retiredMutex, L"", kLockReportMs);
    // Entries are in order of ending, so the walk stops at the first one still young. One retired
    // at 5000 ms is freed by a pass at 6001 or later.
    while (!_retired.empty() && _retired.front().first + kRetiredKeepMs < now / kTicksPerMs) {
      expired.push_back(std::move(_retired.front()));
      _retired.pop_front();
    }
  }
  expired.clear();
  const auto& s = _settings;
  // Comes after the ended list is served, so that list is freed even when each time-out is off.
  if (s.recvTimeoutMs == 0 && s.sendIntervalMs == 0 && !(_loginRequired && s.loginTimeoutMs != 0)) return;
  // One walk of the table finds every silent peer: thousands of connections stay cheap.
  for (auto& drop : _ScanIdle(now, s.recvTimeoutMs * kTicksPerMs, s.sendIntervalMs * kTicksPerMs)) {
    if (_logEnabled && _debugLog && _debugLog->GetLogLevel() > 1) {
      _debugLog->LogRecord(drop->GetRemoteAddr() + L" : Disconnect peer. Peer idle timeout");
    }
    drop->Disconnect();  // reports the end, unless a network thread has reported it first
  }
}

}  // namespace Network
