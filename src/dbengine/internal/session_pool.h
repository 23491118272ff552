// session_pool.h
//
// A fixed number of open database sessions shared by the engine's calls: a call leases one,
// runs on it and hands it back; a session that failed is closed instead, and Clear closes
// every idle session and marks the leased ones to be closed on return (the database went
// away or restarted: no call must wait on a dead session).
//
//   SessionPool pool(open, 20, std::chrono::seconds(10));
//   { auto lease = pool.Acquire(); run(*lease); }          // back into the pool
//   catch: lease.Discard();                                  // closed, a new one opens later
//
// Any thread; one mutex guards the idle and leased lists and the counts, never held while a
// session opens, runs or closes (only while Shut sends the cancels, once, at a stop).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "dbengine/soci_include.h"

namespace DbEngine::internal {

class SessionPool {
 public:
  using Opener = std::function<std::unique_ptr<soci::session>()>;  // throws when it cannot open

  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept { *this = std::move(other); }
    Lease& operator=(Lease&& other) noexcept;
    ~Lease() { Release(); }
    soci::session& operator*() const { return *_session; }
    soci::session* operator->() const { return _session.get(); }
    // Closes the session when it is handed back instead of keeping it.
    void Discard() { _discard = true; }
    void Release();

   private:
    friend class SessionPool;
    SessionPool* _pool = nullptr;
    std::unique_ptr<soci::session> _session;
    uint64_t _generation = 0;
    bool _discard = false;
  };

  SessionPool(Opener open, size_t size, std::chrono::milliseconds maxWait);
  ~SessionPool();
  SessionPool(const SessionPool&) = delete;
  SessionPool& operator=(const SessionPool&) = delete;

  // An idle session, a newly opened one while fewer than the size are open, or the next one
  // handed back; throws when opening fails or none came back within the wait.
  Lease Acquire();
  // Closes the idle sessions; leased ones are closed when handed back.
  void Clear();
  // From now on Acquire throws; the statements running on leased sessions are cancelled.
  void Shut();

  size_t Size() const { return _size; }
  size_t OpenCount() const;
  size_t IdleCount() const;

 private:
  void _Return(std::unique_ptr<soci::session> session, uint64_t generation, bool discard);

  Opener _open;
  const size_t _size;
  const std::chrono::milliseconds _maxWait;
  mutable std::mutex _mutex;
  std::condition_variable _returned;
  std::vector<std::unique_ptr<soci::session>> _idle;
  std::vector<soci::session*> _leased;
  bool _shut = false;
  size_t _openCount = 0;  // idle, leased and being opened
  uint64_t _generation = 0;
};

// Asks the server to cancel what the session runs; any thread.
void CancelStatement(soci::session& session);
// True when the session's connection is up.
bool SessionIsConnected(soci::session& session);
// True when the session is usable for the next call: connected and outside any transaction.
bool SessionIsClean(soci::session& session);

}  // namespace DbEngine::internal
