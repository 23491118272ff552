// usage_counters.h
//
// Usage counters: live-instance counts of chosen classes, reported to the debug log once
// a minute as "STATISTICS: " lines so that leaks and build-ups show. A counted class holds
// a cmn::UsageCounter member; the log streams "UsageCounters-Stat" (all counters) and
// "counter.<name>" (one counter) switch counting off.
//
//   class MediaElem {
//     cmn::UsageCounter<MediaElem> _counter{"MediaElem"};
//   };
//
// Counted objects may be built and destroyed on any thread; the manager's one mutex
// serialises registration and the report, while counting takes no lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "diag/environment.h"

namespace cmn {

class IUsageCounterManager {
 public:
  virtual ~IUsageCounterManager() = default;
  // Sets index to the counter's 1-based position, or to all bits set when the counter is
  // switched off; counterStorage is the class's signed 64-bit count.
  virtual void RegisterCounter(const char* name, void* counterStorage,
                               volatile unsigned long& index) = 0;
  virtual void IncrementCounter(unsigned long index) = 0;
  virtual void DecrementCounter(unsigned long index) = 0;
};

// A manager whose report thread already runs.
std::shared_ptr<IUsageCounterManager> CreateUsageCounterManager();

// The environment publishes its manager while it lives, so counted objects find it without
// the environment's lock; an empty pointer withdraws `previous` (only if it is still the one).
void PublishUsageCounterManager(std::shared_ptr<IUsageCounterManager> manager);
void WithdrawUsageCounterManager(const IUsageCounterManager* previous);
// The published manager, or the environment's (building it) when none is published.
std::shared_ptr<IUsageCounterManager> CurrentUsageCounterManager();

class UsageCounterManager : public IUsageCounterManager {
 public:
  struct CounterDescriptor {
    std::string name;
    int64_t* storage;  // lives in the counted class
  };

  // The clock gives wall-clock minutes; the period is the wait between report checks.
  explicit UsageCounterManager(std::function<int64_t()> minuteClock = &_WallClockMinute,
                               std::chrono::milliseconds period = std::chrono::seconds(1));
  ~UsageCounterManager() override;  // stops and joins the thread

  void RegisterCounter(const char* name, void* counterStorage,
                       volatile unsigned long& index) override;
  void IncrementCounter(unsigned long index) override { _Change(index, 1); }
  void DecrementCounter(unsigned long index) override { _Change(index, -1); }

 private:
  static int64_t _WallClockMinute() { return static_cast<int64_t>(std::time(nullptr) / 60); }
  void _Change(unsigned long index, int delta);
  void _ThreadBody(int64_t minute);

  // Counting reads the storage of index i+1 from slot i without the mutex: slots never move,
  // are filled under the mutex and become visible through _slotCount.
  static constexpr size_t kSlotsPerBlock = 64;
  static constexpr size_t kSlotBlocks = 1024;
  struct SlotBlock {
    std::atomic<int64_t*> storage[kSlotsPerBlock] = {};
  };
  std::atomic<SlotBlock*> _slotBlocks[kSlotBlocks] = {};
  std::atomic<size_t> _slotCount{0};

  bool _running = true;  // guarded by the mutex
  std::vector<CounterDescriptor> _descriptors;
  std::mutex _mutex;
  std::condition_variable _wake;
  std::function<int64_t()> _minuteClock;
  std::chrono::milliseconds _period;
  std::thread _thread;
};

inline constexpr unsigned long kCounterOff = ~0ul;

// Counts the live instances of T in one process-wide counter.
template <typename T>
class UsageCounter {
 public:
  UsageCounter() = default;  // counts nothing
  explicit UsageCounter(const char* name) : _manager(CurrentUsageCounterManager()) {
    if (!_manager) return;
    if (_LoadIndex() == 0) _manager->RegisterCounter(name, &_CounterMemory, _CounterIndex);
    _manager->IncrementCounter(_LoadIndex());
  }
  UsageCounter(const UsageCounter& other) : _manager(other._manager) { _Count(); }
  UsageCounter(UsageCounter&& other) : _manager(other._manager) { _Count(); }
  // The instance's own count is already in place.
  UsageCounter& operator=(const UsageCounter&) { return *this; }
  UsageCounter& operator=(UsageCounter&&) { return *this; }
  ~UsageCounter() {
    if (_manager) _manager->DecrementCounter(_LoadIndex());
  }

  static int64_t Count() { return __atomic_load_n(&_CounterMemory, __ATOMIC_RELAXED); }

 private:
  // The index is written by the manager under its mutex and read here without it.
  static unsigned long _LoadIndex() { return __atomic_load_n(&_CounterIndex, __ATOMIC_ACQUIRE); }
  void _Count() {
    if (_manager) _manager->IncrementCounter(_LoadIndex());
  }

  std::shared_ptr<IUsageCounterManager> _manager;
  static inline int64_t _CounterMemory = 0;
  static inline volatile unsigned long _CounterIndex = 0;
};

}  // namespace cmn
