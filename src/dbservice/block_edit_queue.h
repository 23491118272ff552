// block_edit_queue.h
//
// The advisory edit locks of schedule blocks, one per block id, each held by one client
// session. A second editor waits for the holder to store or cancel, up to a deadline; when the
// holder's session ends the next waiter (first come, first served) takes the lock at once.
// A release names the session it releases for, so a late release never frees someone else's
// hold, and a released lock grants nothing spare: there is at most one holder.
//
//   BlockEditQueue locks;                       // 60 s to wait by default
//   if (locks.TryLock(blockId, session)) ...    // blocks the calling worker while it waits
//   locks.Unlock(blockId, session);             // after the store
//   locks.ReleaseSession(session);              // disconnect or replaced login
//
// Any thread. One mutex guards the table; a waiting caller releases it while it waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

namespace VelmarDbService {

class BlockEditQueue {
 public:
  using SessionId = uint64_t;

  explicit BlockEditQueue(std::chrono::steady_clock::duration timeout = std::chrono::seconds(60));

  // True when the session holds the block: at once when it is free or already the session's,
  // else when a release hands it over before the deadline. False at the deadline or when the
  // session ends while it waits.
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
  struct Waiter {
    SessionId session;
    bool granted = false;
    bool dropped = false;
  };
  struct Entry {
    SessionId holder = 0;
    std::deque<Waiter*> waiters;  // first come, first served
    std::condition_variable wake;
  };

  // Hands the block to the first waiter, or frees it and drops the entry.
  void _PassOn(std::map<uint32_t, std::shared_ptr<Entry>>::iterator it);

  const std::chrono::steady_clock::duration _timeout;
  mutable std::mutex _mutex;
  std::map<uint32_t, std::shared_ptr<Entry>> _table;  // an entry exists while the block is held
};

}  // namespace VelmarDbService
