#include "dbengine/internal/session_pool.h"

#include <libpq-fe.h>

#include <stdexcept>
#include <utility>

namespace DbEngine::internal {

SessionPool::Lease& SessionPool::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    Release();
    _pool = std::exchange(other._pool, nullptr);
    _session = std::move(other._session);
    _generation = other._generation;
    _discard = other._discard;
  }
  return *this;
}

void SessionPool::Lease::Release() {
  if (_pool && _session) _pool->_Return(std::move(_session), _generation, _discard);
  _pool = nullptr;
}

SessionPool::SessionPool(Opener open, size_t size, std::chrono::milliseconds maxWait)
    : _open(std::move(open)), _size(size == 0 ? 1 : size), _maxWait(maxWait) {}

SessionPool::~SessionPool() = default;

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
      lease._session = std::move(_idle.back());
      _idle.pop_back();
      _leased.push_back(lease._session.get());
      return lease;
    }
    ++_openCount;  // this slot is ours while the session opens
  }
  try {
    lease._session = _open();
    if (!lease._session) throw std::runtime_error("no database session");
    std::lock_guard<std::mutex> lock(_mutex);
    _leased.push_back(lease._session.get());
  } catch (...) {
    std::lock_guard<std::mutex> lock(_mutex);
    --_openCount;
    _returned.notify_one();
    lease._pool = nullptr;
    throw;
  }
  return lease;
}

void SessionPool::_Return(std::unique_ptr<soci::session> session, uint64_t generation, bool discard) {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    std::erase(_leased, session.get());
    if (!discard && generation == _generation && !_shut) {
      _idle.push_back(std::move(session));
      _returned.notify_one();
      return;
    }
    --_openCount;
    _returned.notify_one();
  }
  session.reset();  // closed outside the lock
}

void SessionPool::Clear() {
  std::vector<std::unique_ptr<soci::session>> closing;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    ++_generation;
    closing.swap(_idle);
    _openCount -= closing.size();
    _returned.notify_all();
  }
}

void SessionPool::Shut() {
  std::lock_guard<std::mutex> lock(_mutex);
  _shut = true;
  for (soci::session* session : _leased) CancelStatement(*session);
  _returned.notify_all();
}

size_t SessionPool::OpenCount() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _openCount;
}

size_t SessionPool::IdleCount() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _idle.size();
}

namespace {

// soci exports no type information for its PostgreSQL backend, and it offers no other way to
// the libpq connection; the name tells the backend, so UBSan's dynamic-type check of this one
// downcast is left out (it could not link).
__attribute__((no_sanitize("vptr"))) PGconn* Connection(soci::session& session) {
  if (session.get_backend() == nullptr || session.get_backend_name() != "postgresql") return nullptr;
  return static_cast<soci::postgresql_session_backend*>(session.get_backend())->conn_;
}

}  // namespace

void CancelStatement(soci::session& session) {
  PGconn* conn = Connection(session);
  PGcancel* cancel = conn ? PQgetCancel(conn) : nullptr;
  if (cancel == nullptr) return;
  char error[256];
  PQcancel(cancel, error, sizeof(error));
  PQfreeCancel(cancel);
}

bool SessionIsConnected(soci::session& session) {
  PGconn* conn = Connection(session);
  return conn != nullptr && PQstatus(conn) == CONNECTION_OK;
}

bool SessionIsClean(soci::session& session) {
  return SessionIsConnected(session) && PQtransactionStatus(Connection(session)) == PQTRANS_IDLE;
}

}  // namespace DbEngine::internal
