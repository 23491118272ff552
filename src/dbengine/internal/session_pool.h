// session_pool.h
//
// A fixed number of open database sessions shared by the engine's calls: a call leases one,
// runs on it and hands it back; a session that failed is closed instead, and Clear closes
// every idle session and marks the leased ones to be closed on return (the database went
// away or restarted: no call must wait on a dead session).
//
// A leased session whose connection has brought no byte for the reply limit is cut (its socket
// is shut down, so the waiting call fails at once and the session is closed on return): the
// server ends every statement within its statement time-out, so such a silence means the host
// or the path to it is gone. Shut asks the server to cancel what the leased sessions run and
// cuts those still leased a moment later, so that a stop never waits on the network.
//
//   SessionPool pool(open, 20, std::chrono::seconds(10), std::chrono::seconds(11), log);
//   { auto lease = pool.Acquire(); run(*lease); }          // back into the pool
//   catch: lease.Discard();                                  // closed, a new one opens later
//
// Any thread. One mutex guards the idle and leased lists and the counts; it is never held while
// a session opens, runs or closes, nor while a cancel goes out. The pool's watcher thread holds
// it only to look at the leased sessions' sockets and cut them.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/debug_log.h"
#include "dbengine/soci_include.h"

namespace DbEngine::internal {

class SessionPool {
 public:
  using Opener = std::function<std::unique_ptr<soci::session>()>;  // throws when it cannot open
  using Clock = std::chrono::steady_clock;

  // An open session with what the pool needs of its connection.
  struct Connection {
    explicit Connection(std::unique_ptr<soci::session> s);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    std::unique_ptr<soci::session> session;
    int socket = -1;                   // a duplicate of a TCP session's socket, for cutting it
    std::shared_ptr<PGcancel> cancel;  // made where the session was opened
  };

  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept { *this = std::move(other); }
    Lease& operator=(Lease&& other) noexcept;
    ~Lease() { Release(); }
    soci::session& operator*() const { return *_connection->session; }
    soci::session* operator->() const { return _connection->session.get(); }
    // Closes the session when it is handed back instead of keeping it.
    void Discard() { _discard = true; }
    void Release();

   private:
    friend class SessionPool;
    SessionPool* _pool = nullptr;
    std::unique_ptr<Connection> _connection;
    uint64_t _generation = 0;
    bool _discard = false;
  };

  // replyLimit 0: a silent connection is never cut.
  SessionPool(Opener open, size_t size, std::chrono::milliseconds maxWait, std::chrono::milliseconds replyLimit,
              std::shared_ptr<IDebugLog> log);
  ~SessionPool();
  SessionPool(const SessionPool&) = delete;
  SessionPool& operator=(const SessionPool&) = delete;

  // An idle session, a newly opened one while fewer than the size are open, or the next one
  // handed back; throws when opening fails or none came back within the wait.
  Lease Acquire();
  // Closes the idle sessions; leased ones are closed when handed back.
  void Clear();
  // From now on Acquire throws; the statements running on leased sessions are cancelled, and
  // the sessions still leased after kCutAfterShut are cut. Returns at once.
  void Shut();

  size_t Size() const { return _size; }
  size_t OpenCount() const;
  size_t IdleCount() const;

  // How long the server gets to answer a cancel before a stop cuts the connection.
  static constexpr std::chrono::milliseconds kCutAfterShut{250};

 private:
  struct Leased {
    Connection* connection;
    Clock::time_point since;
    bool cut = false;
  };

  void _Watched(Connection* connection);  // under the lock
  void _Return(std::unique_ptr<Connection> connection, uint64_t generation, bool discard);
  void _Watch();
  // Cuts the session when it is due; otherwise the time of the next look.
  Clock::time_point _Look(Leased& leased, Clock::time_point now, std::vector<uint32_t>& silences);

  Opener _open;
  const size_t _size;
  const std::chrono::milliseconds _maxWait;
  const std::chrono::milliseconds _replyLimit;
  std::shared_ptr<IDebugLog> _log;
  mutable std::mutex _mutex;
  std::condition_variable _returned;
  std::condition_variable _watchCv;
  std::vector<std::unique_ptr<Connection>> _idle;
  std::vector<Leased> _leased;
  bool _shut = false;
  Clock::time_point _shutAt;
  bool _ending = false;
  Clock::time_point _watchUntil = Clock::time_point::min();  // when the watcher looks next
  size_t _openCount = 0;  // idle, leased and being opened
  uint64_t _generation = 0;
  std::thread _watcher;
};

// True when the session's connection is up.
bool SessionIsConnected(soci::session& session);
// True when the session is usable for the next call: connected and outside any transaction.
bool SessionIsClean(soci::session& session);

}  // namespace DbEngine::internal
