// db_worker_share.h
//
// How many of the client workers the requests that use the database may hold at once: all of
// them together at most "MaxDbWorkers", those on one table at most "MaxDbWorkersPerTable". A
// request past either bound parks (its worker goes back to the pool, the client's later
// requests wait behind it, in order) and runs on the client's worker once a request of its
// table, or any, has ended. So while a locked table holds its writers in the database, the
// requests that need no database, and those on other tables, still find a worker.
//
//   auto share = std::make_shared<DbWorkerShare>();
//   share->SetBounds(config.MaxDbWorkers, config.MaxDbWorkersPerTable);
//   share->Run(DbTable::Blocks, session.Parking(), [=] { Handle(request); });
//
// Any thread. One mutex guards the counts and the waiting requests; no request runs under it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "dbservice/worker_parking.h"

namespace VelmarDbService {

// What a request reads or writes in the database; a lock on one table holds only its own.
enum class DbTable : uint8_t { None, Schedules, Blocks, Patterns, PlayLog, Settings, Count };

class DbWorkerShare : public std::enable_shared_from_this<DbWorkerShare> {
 public:
  // 0: no bound. Takes effect for the requests that start from now on.
  void SetBounds(uint32_t most, uint32_t mostPerTable);
  // Runs job now when its table has room (DbTable::None always has); else parks it and runs it
  // through parking.resume when room comes. Without parking (no worker pool) it runs now.
  void Run(DbTable table, const WorkerParking& parking, std::function<void()> job);

  uint32_t Running() const;
  size_t Waiting() const;

 private:
  class Slot;
  struct Parked {
    DbTable table = DbTable::None;
    std::function<void(std::function<void()>)> resume;
    std::function<void()> job;
  };

  bool _Room(DbTable table) const;  // under _mutex
  void _Enter(DbTable table);       // under _mutex
  void _Leave(DbTable table);
  void _HandOut();

  mutable std::mutex _mutex;
  uint32_t _most = 0;
  uint32_t _mostPerTable = 0;
  uint32_t _running = 0;
  std::array<uint32_t, static_cast<size_t>(DbTable::Count)> _perTable{};
  std::deque<Parked> _parked;  // oldest first
  bool _handingOut = false;    // a thread resumes parked requests: others only leave
};

}  // namespace VelmarDbService
