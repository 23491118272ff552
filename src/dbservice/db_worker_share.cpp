#include "dbservice/db_worker_share.h"

#include <algorithm>
#include <utility>

namespace VelmarDbService {

// A worker held for a table: given back when released, or when the job holding it is dropped
// unrun (its client gone, the service stopping).
class DbWorkerShare::Slot {
 public:
  Slot(std::shared_ptr<DbWorkerShare> share, DbTable table) : _share(std::move(share)), _table(table) {}
  ~Slot() { Release(); }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  void Release() {
    if (auto share = std::exchange(_share, nullptr)) share->_Leave(_table);
  }

 private:
  std::shared_ptr<DbWorkerShare> _share;
  const DbTable _table;
};

void DbWorkerShare::SetBounds(uint32_t most, uint32_t mostPerTable) {
  std::lock_guard<std::mutex> lock(_mutex);
  _most = most;
  _mostPerTable = mostPerTable;
}

void DbWorkerShare::Run(DbTable table, const WorkerParking& parking, std::function<void()> job) {
  if (table == DbTable::None) return job();
  bool parked = false;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    parked = parking && !_Room(table);
    if (parked) {
      _parked.push_back(Parked{table, parking.resume, std::move(job)});
    } else {
      _Enter(table);
    }
  }
  // A resume that comes before the park is queued behind this job on the client's worker.
  if (parked) return parking.park();
  Slot slot(shared_from_this(), table);
  job();
}

uint32_t DbWorkerShare::Running() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _running;
}

size_t DbWorkerShare::Waiting() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _parked.size();
}

bool DbWorkerShare::_Room(DbTable table) const {
  return (_most == 0 || _running < _most) &&
         (_mostPerTable == 0 || _perTable[static_cast<size_t>(table)] < _mostPerTable);
}

void DbWorkerShare::_Enter(DbTable table) {
  ++_running;
  ++_perTable[static_cast<size_t>(table)];
}

void DbWorkerShare::_Leave(DbTable table) {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    --_running;
    --_perTable[static_cast<size_t>(table)];
    if (_handingOut) return;  // that thread looks again before it stops
    _handingOut = true;
  }
  _HandOut();
}

// One thread at a time, in a loop rather than recursively: a resume dropped unrun gives its
// slot back at once, on this thread.
void DbWorkerShare::_HandOut() {
  for (;;) {
    Parked next;
    {
      std::lock_guard<std::mutex> lock(_mutex);
      // The oldest request whose table has room: one of a full table lets others pass.
      auto it = std::find_if(_parked.begin(), _parked.end(), [this](const Parked& p) { return _Room(p.table); });
      if (it == _parked.end()) {
        _handingOut = false;
        return;
      }
      _Enter(it->table);
      next = std::move(*it);
      _parked.erase(it);
    }
    auto slot = std::make_shared<Slot>(shared_from_this(), next.table);
    next.resume([slot, job = std::move(next.job)] {
      job();
      slot->Release();  // before the client's later requests, which run on after it
    });
  }
}

}  // namespace VelmarDbService
