#include "diag/usage_counters.h"

#include <stdexcept>

#include "base/string_format.h"
#include "base/utfconv.h"

namespace cmn {

namespace {

// Through the process-log hook: it stays safe while the environment is torn down.
std::shared_ptr<IDebugLog> _Log() { return cmn::ProcessDebugLog(); }

void _Write(const std::shared_ptr<IDebugLog>& log, const std::string& text) {
  if (log) log->LogRecord(text);
}

bool _StreamOff(const std::shared_ptr<IDebugLog>& log, const std::wstring& stream) {
  return log && log->GetLogStreamState(stream) == 1;
}

bool _CounterOff(const std::shared_ptr<IDebugLog>& log, const char* name) {
  if (_StreamOff(log, L"UsageCounters-Stat")) return true;
  try {
    return _StreamOff(log, L"counter." + text::UTF8_UTF16(name));
  } catch (const std::range_error&) {
    return false;  // a name that is no stream name cannot be switched off
  }
}

unsigned long _Load(volatile unsigned long& index) { return __atomic_load_n(&index, __ATOMIC_ACQUIRE); }
void _Store(volatile unsigned long& index, unsigned long value) {
  __atomic_store_n(&index, value, __ATOMIC_RELEASE);
}

long _Read(const int64_t* storage) { return static_cast<long>(__atomic_load_n(storage, __ATOMIC_RELAXED)); }

}  // namespace

std::shared_ptr<IUsageCounterManager> CreateUsageCounterManager() {
  // Not make_shared: threads' weak references would keep the whole manager's memory.
  return std::shared_ptr<IUsageCounterManager>(new UsageCounterManager());
}

namespace {

// A plain mutex: this library's std::atomic<std::shared_ptr> ends a load with a relaxed unlock,
// which does not order that read before the next store.
std::mutex g_publishedMutex;
std::shared_ptr<IUsageCounterManager> g_published;

std::shared_ptr<IUsageCounterManager> LoadPublished() {
  std::lock_guard<std::mutex> lock(g_publishedMutex);
  return g_published;
}

// Bumped after every change of the published manager. Each thread keeps a weak reference to
// the manager it last saw: locking it is one atomic step, where reading g_published takes the mutex.
std::atomic<uint64_t> g_generation{1};

struct SeenManager {
  std::weak_ptr<IUsageCounterManager> manager;
  uint64_t generation = 0;
  bool gone = false;  // a counted object built by a later thread-exit destructor must not use it
  ~SeenManager() {
    gone = true;
    generation = 0;
    manager.reset();
  }
};
thread_local SeenManager t_seen;

}  // namespace

void PublishUsageCounterManager(std::shared_ptr<IUsageCounterManager> manager) {
  {
    std::lock_guard<std::mutex> lock(g_publishedMutex);
    g_published = std::move(manager);
  }
  g_generation.fetch_add(1);
}

void WithdrawUsageCounterManager(const IUsageCounterManager* previous) {
  std::shared_ptr<IUsageCounterManager> withdrawn;  // released after the mutex
  {
    std::lock_guard<std::mutex> lock(g_publishedMutex);
    if (g_published.get() == previous) withdrawn = std::move(g_published);
  }
  g_generation.fetch_add(1);
}

std::shared_ptr<IUsageCounterManager> CurrentUsageCounterManager() {
  // The generation is read before the manager, so a cached pair is never newer than its tag.
  const uint64_t generation = g_generation.load(std::memory_order_acquire);
  SeenManager& seen = t_seen;
  if (seen.generation == generation) {
    if (std::shared_ptr<IUsageCounterManager> manager = seen.manager.lock()) return manager;
  }
  if (std::shared_ptr<IUsageCounterManager> manager = LoadPublished()) {
    if (!seen.gone) {
      seen.manager = manager;
      seen.generation = generation;
    }
    return manager;
  }
  return Environment()->UsageCounterManager();
}

UsageCounterManager::UsageCounterManager(std::function<int64_t()> minuteClock,
                                         std::chrono::milliseconds period)
    : _minuteClock(std::move(minuteClock)), _period(period) {
  // Running and the first minute are set before the thread starts: a manager destroyed at
  // once still stops it, and the first report follows the first change of minute.
  _thread = std::thread(&UsageCounterManager::_ThreadBody, this, _minuteClock());
}

UsageCounterManager::~UsageCounterManager() {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _running = false;
  }
  _wake.notify_all();
  if (_thread.joinable()) _thread.join();
  for (std::atomic<SlotBlock*>& block : _slotBlocks) delete block.load();
}

void UsageCounterManager::RegisterCounter(const char* name, void* counterStorage,
                                          volatile unsigned long& index) {
  std::shared_ptr<IDebugLog> log = _Log();
  if (_CounterOff(log, name)) {
    _Store(index, kCounterOff);
    return;
  }
  std::lock_guard<std::mutex> lock(_mutex);
  const unsigned long current = _Load(index);
  if (current != 0) {
    if (current <= _descriptors.size() && _descriptors[current - 1].name == name) {
      const CounterDescriptor& found = _descriptors[current - 1];
      _Write(log, string_format("<> RegisterCounter: Usage counter exists \"%s\" [%zu] = %ld",
                                found.name.c_str(), static_cast<size_t>(current), _Read(found.storage)));
      return;
    }
    _Write(log, string_format(
                    "<> RegisterCounter: Invalid usage counter index or name mismatch \"%s\" [%zu]; reassign",
                    name, static_cast<size_t>(current)));
    _Store(index, 0);
  }
  for (size_t p = 0; p < _descriptors.size(); ++p) {
    if (_descriptors[p].name != name) continue;
    _Store(index, p + 1);
    _Write(log, string_format("<> RegisterCounter: Duplicate usage counter \"%s\" [%zu] = %ld", name,
                              p + 1, _Read(_descriptors[p].storage)));
    return;
  }
  auto* storage = static_cast<int64_t*>(counterStorage);
  const size_t slot = _descriptors.size();
  if (slot >= kSlotsPerBlock * kSlotBlocks) {
    _Write(log, string_format("<> RegisterCounter: Too many usage counters \"%s\"; not counted", name));
    _Store(index, kCounterOff);
    return;
  }
  std::atomic<SlotBlock*>& block = _slotBlocks[slot / kSlotsPerBlock];
  if (!block.load()) block.store(new SlotBlock);
  block.load()->storage[slot % kSlotsPerBlock].store(storage);
  __atomic_store_n(storage, 0, __ATOMIC_RELAXED);
  _descriptors.push_back({name, storage});
  _slotCount.store(_descriptors.size(), std::memory_order_release);
  _Write(log, string_format("<> RegisterCounter: Create usage counter \"%s\" [%zu] = %ld", name,
                            _descriptors.size(), 0L));
  _Store(index, _descriptors.size());
}

void UsageCounterManager::_Change(unsigned long index, int delta) {
  if (index == 0 || index == kCounterOff) return;
  if (index <= _slotCount.load(std::memory_order_acquire)) {
    const size_t slot = index - 1;
    int64_t* storage = _slotBlocks[slot / kSlotsPerBlock].load(std::memory_order_relaxed)
                           ->storage[slot % kSlotsPerBlock]
                           .load(std::memory_order_relaxed);
    __atomic_add_fetch(storage, delta, __ATOMIC_RELAXED);
    return;
  }
  const char* format = delta > 0
                           ? "<> IncrementCounter: Invalid usage counter index [%zu]; increment ignored"
                           : "<> DecrementCounter: Invalid usage counter index [%zu]; decrement ignored";
  _Write(_Log(), string_format(format, static_cast<size_t>(index - 1)));
}

void UsageCounterManager::_ThreadBody(int64_t minute) {
  std::unique_lock<std::mutex> lock(_mutex);
  std::shared_ptr<IDebugLog> log;
  while (true) {
    _wake.wait_for(lock, _period, [this] { return !_running; });
    if (!_running) break;
    const int64_t now = _minuteClock();
    if (now == minute) continue;
    std::vector<std::string> lines;
    for (const CounterDescriptor& counter : _descriptors) {
      const long count = _Read(counter.storage);
      if (count != 0) {
        lines.push_back(string_format("STATISTICS: <> -- counter \"%s\" = %ld", counter.name.c_str(), count));
      }
    }
    if (!lines.empty()) {
      if (!log) log = _Log();
      if (_StreamOff(log, L"UsageCounters-Stat")) {
        _running = false;
        break;
      }
      if (log) {
        log->LogRecord("<> Usage counter statistics <> ");
        for (const std::string& line : lines) log->LogRecord(line);
      }
    }
    minute = now;
  }
}

}  // namespace cmn
