// block_edit_queue.h
//
// The advisory edit locks of schedule blocks, one per block id, each held by one client
// session. A second editor queues for the holder to store or cancel, up to a deadline; when the
// holder's session ends the next in the queue (first come, first served) takes the lock at once.
// A release names the session it releases for, so a late release never frees someone else's
// hold, and a released lock grants nothing spare: there is at most one holder.
//
//   BlockEditQueue locks;                              // 60 s to wait by default
//   if (!locks.LockOrQueue(blockId, session, told)) ...  // told(granted) later, no thread held
//   if (locks.TryLock(blockId, session)) ...           // the same, waiting on the calling thread
//   locks.Unlock(blockId, session);                    // after the store
//   locks.ReleaseSession(session);                     // disconnect or replaced login
//
// Any thread. One mutex guards the table; a queued session's answer is given outside it, by
// the thread that hands the lock over or ends the session, or by the queue's deadline thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace VelmarDbService {

class BlockEditQueue {
 public:
  using SessionId = uint64_t;
  // The answer to a queued session: true when it took the lock, false at the deadline or when
  // its session ended meanwhile.
  using Decided = std::function<void(bool granted)>;

  explicit BlockEditQueue(std::chrono::steady_clock::duration timeout = std::chrono::seconds(60));
  // Queued sessions are dropped unanswered: their requests end with the service.
  ~BlockEditQueue();
  BlockEditQueue(const BlockEditQueue&) = delete;
  BlockEditQueue& operator=(const BlockEditQueue&) = delete;

  // True when the session holds the block now: it was free or already the session's. Otherwise
  // the session queues and `decided` is called once, later, with the outcome.
  bool LockOrQueue(uint32_t blockId, SessionId session, Decided decided);
  // LockOrQueue that waits for the outcome on the calling thread.
  bool TryLock(uint32_t blockId, SessionId session);
  // Releases the session's own hold; nothing when the session does not hold the block.
  void Unlock(uint32_t blockId, SessionId session);
  // A cancel frees the block's current hold, the caller's own or, from a session that does not
  // hold it, the holder's (an operator's override); the next waiter takes it.
  void Cancel(uint32_t blockId);
  // Every hold of the session passes on; its waits end with false.
  void ReleaseSession(SessionId session);

  size_t LockedCount() const;  // blocks held
  size_t WaitingCount(uint32_t blockId) const;
  bool IsHeldBy(uint32_t blockId, SessionId session) const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Waiter {
    SessionId session;
    Clock::time_point deadline;
    Decided decided;
  };
  struct Entry {
    SessionId holder = 0;
    std::deque<Waiter> waiters;  // first come, first served
  };
  using Table = std::map<uint32_t, Entry>;

  // Hands the block to the first waiter, or frees it and drops the entry; the new holder's
  // answer, for the caller to give once the table's lock is released.
  Decided _PassOn(Table::iterator it);
  void _ExpireWaits();  // the deadline thread

  const Clock::duration _timeout;
  mutable std::mutex _mutex;
  Table _table;  // an entry exists while the block is held
  std::condition_variable _deadlineWake;
  bool _stopping = false;
  std::thread _deadlines;
};

}  // namespace VelmarDbService
