#include "dbengine/internal/session_pool.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

namespace DbEngine::internal {

namespace {

// soci exports no type information for its PostgreSQL backend, and it offers no other way to
// the libpq connection; the name tells the backend, so UBSan's dynamic-type check of this one
// downcast is left out (it could not link).
__attribute__((no_sanitize("vptr"))) PGconn* LibpqConnection(soci::session& session) {
  if (session.get_backend() == nullptr || session.get_backend_name() != "postgresql") return nullptr;
  return static_cast<soci::postgresql_session_backend*>(session.get_backend())->conn_;
}

// A duplicate of the connection's socket when it is TCP, else -1.
int DuplicateTcpSocket(PGconn* conn) {
  const int fd = conn ? PQsocket(conn) : -1;
  sockaddr_storage addr{};
  socklen_t length = sizeof(addr);
  if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) return -1;
  if (addr.ss_family != AF_INET && addr.ss_family != AF_INET6) return -1;
  return fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

// Milliseconds since the socket last received data; 0 when the kernel does not say.
uint32_t SilentFor(int socket) {
  tcp_info info{};
  socklen_t length = sizeof(info);
  if (getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return 0;
  return info.tcpi_last_data_recv;
}

}  // namespace

SessionPool::Connection::Connection(std::unique_ptr<soci::session> s) : session(std::move(s)) {
  PGconn* conn = LibpqConnection(*session);
  socket = DuplicateTcpSocket(conn);
  if (PGcancel* made = conn ? PQgetCancel(conn) : nullptr) cancel.reset(made, PQfreeCancel);
}

SessionPool::Connection::~Connection() {
  session.reset();
  // Last, so the connection ends only once libpq is done with it.
  if (socket >= 0) close(socket);
}

SessionPool::Lease& SessionPool::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    Release();
    _pool = std::exchange(other._pool, nullptr);
    _connection = std::move(other._connection);
    _generation = other._generation;
    _discard = other._discard;
  }
  return *this;
}

void SessionPool::Lease::Release() {
  if (_pool && _connection) _pool->_Return(std::move(_connection), _generation, _discard);
  _pool = nullptr;
}

SessionPool::SessionPool(Opener open, size_t size, std::chrono::milliseconds maxWait,
                         std::chrono::milliseconds replyLimit, std::shared_ptr<IDebugLog> log)
    : _open(std::move(open)),
      _size(size == 0 ? 1 : size),
      _maxWait(maxWait),
      _replyLimit(replyLimit),
      _log(std::move(log)),
      _watcher([this] { _Watch(); }) {}

SessionPool::~SessionPool() {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _ending = true;
  }
  _watchCv.notify_all();
  _watcher.join();
}

SessionPool::Lease SessionPool::Acquire() {
  Lease lease;
  lease._pool = this;
  {
    std::unique_lock<std::mutex> lock(_mutex);
    const auto ready = [this] { return !_idle.empty() || _openCount < _size; };
    const auto readyOrShut = [&] { return _shut || ready(); };
    if (!_returned.wait_for(lock, _maxWait, readyOrShut)) throw std::runtime_error("no database session came free in time");
    if (_shut) throw std::runtime_error("the service is stopping");
    lease._generation = _generation;
    if (!_idle.empty()) {
      lease._connection = std::move(_idle.back());
      _idle.pop_back();
      _Watched(lease._connection.get());
      return lease;
    }
    ++_openCount;  // this slot is ours while the session opens
  }
  try {
    auto session = _open();
    if (!session) throw std::runtime_error("no database session");
    lease._connection = std::make_unique<Connection>(std::move(session));
    std::lock_guard<std::mutex> lock(_mutex);
    _Watched(lease._connection.get());
  } catch (...) {
    std::lock_guard<std::mutex> lock(_mutex);
    --_openCount;
    _returned.notify_one();
    lease._pool = nullptr;
    throw;
  }
  return lease;
}

void SessionPool::_Watched(Connection* connection) {
  const auto now = Clock::now();
  _leased.push_back({connection, now});
  // Woken only when this lease is due before the watcher looks anyway.
  if (_replyLimit.count() > 0 && now + _replyLimit < _watchUntil) _watchCv.notify_all();
}

void SessionPool::_Return(std::unique_ptr<Connection> connection, uint64_t generation, bool discard) {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    const auto it =
        std::find_if(_leased.begin(), _leased.end(), [&](const Leased& l) { return l.connection == connection.get(); });
    const bool cut = it != _leased.end() && it->cut;
    if (it != _leased.end()) _leased.erase(it);
    if (!discard && !cut && generation == _generation && !_shut) {
      _idle.push_back(std::move(connection));
      _returned.notify_one();
      return;
    }
    --_openCount;
    _returned.notify_one();
  }
  connection.reset();  // closed outside the lock
}

void SessionPool::Clear() {
  std::vector<std::unique_ptr<Connection>> closing;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    ++_generation;
    closing.swap(_idle);
    _openCount -= closing.size();
    _returned.notify_all();
  }
}

void SessionPool::Shut() {
  std::vector<std::shared_ptr<PGcancel>> cancels;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_shut) return;
    _shut = true;
    _shutAt = Clock::now();
    for (const Leased& leased : _leased) {
      if (leased.connection->cancel) cancels.push_back(leased.connection->cancel);
    }
    _returned.notify_all();
    _watchCv.notify_all();
  }
  if (cancels.empty()) return;
  // PQcancel waits, without a time-out, until the server has closed the cancel connection: on
  // a silent path that is for ever. So the cancels go out on a thread nobody waits for, which
  // holds nothing but them; the cut after kCutAfterShut ends the calls whatever becomes of it.
  std::thread([cancels = std::move(cancels)] {
    for (const auto& cancel : cancels) {
      char error[256];
      PQcancel(cancel.get(), error, sizeof(error));
    }
  }).detach();
}

SessionPool::Clock::time_point SessionPool::_Look(Leased& leased, Clock::time_point now,
                                                  std::vector<uint32_t>& silences) {
  auto due = Clock::time_point::max();
  const int socket = leased.connection->socket;
  if (_shut) {
    if (now >= _shutAt + kCutAfterShut) {
      if (socket >= 0) shutdown(socket, SHUT_RDWR);
      leased.cut = true;
      return due;
    }
    due = _shutAt + kCutAfterShut;
  }
  if (_replyLimit.count() == 0 || socket < 0) return due;
  if (now < leased.since + _replyLimit) return std::min(due, leased.since + _replyLimit);
  const std::chrono::milliseconds silent(SilentFor(socket));
  if (silent < _replyLimit) return std::min(due, now + (_replyLimit - silent));
  shutdown(socket, SHUT_RDWR);
  leased.cut = true;
  silences.push_back(static_cast<uint32_t>(silent.count()));
  return Clock::time_point::max();
}

void SessionPool::_Watch() {
  std::unique_lock<std::mutex> lock(_mutex);
  while (!_ending) {
    std::vector<uint32_t> silences;
    auto next = Clock::time_point::max();
    const auto now = Clock::now();
    for (Leased& leased : _leased) {
      if (!leased.cut) next = std::min(next, _Look(leased, now, silences));
    }
    if (!silences.empty()) {
      lock.unlock();
      for (uint32_t ms : silences)
        DbgLogRecord(_log, 0,
                     L"SessionPool: no reply from the database for " + std::to_wstring(ms) +
                         L" ms: the session's connection is cut");
      lock.lock();
      continue;
    }
    _watchUntil = next;
    if (next == Clock::time_point::max()) {
      _watchCv.wait(lock);
    } else {
      _watchCv.wait_until(lock, next);
    }
    _watchUntil = Clock::time_point::min();  // looking now
  }
}

size_t SessionPool::OpenCount() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _openCount;
}

size_t SessionPool::IdleCount() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _idle.size();
}

bool SessionIsConnected(soci::session& session) {
  PGconn* conn = LibpqConnection(session);
  return conn != nullptr && PQstatus(conn) == CONNECTION_OK;
}

bool SessionIsClean(soci::session& session) {
  return SessionIsConnected(session) && PQtransactionStatus(LibpqConnection(session)) == PQTRANS_IDLE;
}

}  // namespace DbEngine::internal
