/*
 * Runs the core of a server process: it reads the key storage from disk, drives an event queue and
 * a second-aligned timer, and passes events to registered handlers. The handler table belongs to
 * one thread: the queue's worker while there is one, otherwise the thread that last made a
 * lifecycle call. Work from other threads is wrapped in an event, queued and waited for with a
 * timeout. The expected order is Init, Start, Stop, Deinit; a failed Init has already run Deinit
 * where the storage could not be set up. Statistics, the error list and the redundancy settings
 * are built on the same queue and storage.
 */
#include "core/base_brain.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <limits>

#include "base/clocks.h"
#include "base/file_path.h"
#include "core/controller.h"
#include "core/internal/assert_log.h"
#include "core/key_storage_proxy.h"
#include "core/key_storage_self_check.h"
#include "core/services_control.h"
#include "core/watchdog.h"
#include "diag/environment.h"
#include "storage/storage_files.h"

namespace Core {

const wchar_t BaseBrainConfigTypeId[] = L"BaseBrainConfig";
const BaseBrainConfigValue::AutoRegister BaseBrainConfigReg;

namespace {

// An empty root is the working folder, not "/".
std::wstring UnderRoot(const std::wstring& root, const std::wstring& name) {
  return root.empty() ? name : fs::JoinPaths(root, name);
}

// Yields null alike for a non-object input, an absent key and a member of another type, so callers
// need a single null check before falling back to a default.
const JSON::Value* MemberOf(const JSON::Value& in, const wchar_t* key, JSON::ObjectType_t type) {
  const JSON::Value* m = in.Type() == JSON::Object ? in.Find(key) : nullptr;
  return m != nullptr && m->Type() == type ? m : nullptr;
}

// The member as an integer within [0, max]; the default otherwise.
template <class T>
T UnsignedOf(const JSON::Value& in, const wchar_t* key, T def) {
  const JSON::Value* m = MemberOf(in, key, JSON::Integer);
  if (m == nullptr) return def;
  const long v = static_cast<long>(*m);
  // The sign is tested first because a negative v cast to unsigned long would become a huge
  // number. With an 8-bit T, 255 is accepted, while 256 and -1 both give def instead of a
  // truncated value.
  if (v < 0 || static_cast<unsigned long>(v) > std::numeric_limits<T>::max()) return def;
  return static_cast<T>(v);
}

// One waiting call: its state is shared by the caller and the queued event, so a call that
// completes after its caller gave up writes into live state.
struct SyncCall {
  enum class State { Pending, Done, Dropped };
  std::mutex mutex;
  std::condition_variable done;
  State state = State::Pending;
  std::exception_ptr error;

  // The first outcome wins. After a call has run, the event's destructor still reports Dropped,
  // and the Pending test makes that late report a no-op.
  void Finish(State s) {
    std::lock_guard<std::mutex> lock(mutex);
    if (state != State::Pending) return;
    state = s;
    done.notify_all();
  }
};

// An event that wakes its caller when it is destroyed without having run: refused by a closed
// queue, discarded by Stop or Deinit.
class SyncCallEvent : public Sync::DoVoidFuncEvent {
 public:
  SyncCallEvent(std::shared_ptr<SyncCall> call, std::function<void()> f)
      : Sync::DoVoidFuncEvent(std::move(f)), _call(std::move(call)) {}
  ~SyncCallEvent() override { _call->Finish(SyncCall::State::Dropped); }

 private:
  std::shared_ptr<SyncCall> _call;
};

// A CPU figure as its unsigned statistic. A minute without a sample leaves the minimum at its
// start value, the largest double, which no unsigned holds: it counts 0.
unsigned int CpuStatistic(double percent) {
  // A NaN fails the first comparison and so also counts 0. Fractions are cut, not rounded: 37.9
  // becomes 37. The upper bound keeps the cast defined, since converting a double that does not
  // fit is undefined behaviour.
  return percent >= 0 && percent < static_cast<double>(std::numeric_limits<unsigned int>::max())
             ? static_cast<unsigned int>(percent)
             : 0;
}

}  // namespace

void BaseBrainConfig::GetToJson(JSON::Value& out) const {
  // Starts from an empty value so that members left in out by the caller do not survive into the
  // result.
  out = JSON::Value();
  out[L"OperationLogEnabled"] = OperationLogEnabled;
  out[L"OperationLogRetentionDays"] = static_cast<unsigned int>(OperationLogRetentionDays);
  out[L"OperationLogTotalBytesLimit"] = static_cast<unsigned long>(OperationLogTotalBytesLimit);
  out[L"WatchDogTimeoutSec"] = static_cast<unsigned int>(WatchDogTimeoutSec);
}

// Every field is assigned on every call, from the input or from a default-constructed config, so
// nothing of the object's former state remains. Bad or missing members are not an error: the
// result is true even for an input that is not an object.
bool BaseBrainConfig::SetFromJson(const JSON::Value& in) {
  const BaseBrainConfig defaults;
  const JSON::Value* enabled = MemberOf(in, L"OperationLogEnabled", JSON::Literal);
  OperationLogEnabled = defaults.OperationLogEnabled;
  if (enabled != nullptr) {
    // A literal need not be a boolean; when the conversion throws, the default assigned just above
    // stays in force.
    try {
      OperationLogEnabled = static_cast<bool>(*enabled);
    } catch (const std::exception&) {
    }
  }
  OperationLogRetentionDays = UnsignedOf(in, L"OperationLogRetentionDays", defaults.OperationLogRetentionDays);
  OperationLogTotalBytesLimit = UnsignedOf(in, L"OperationLogTotalBytesLimit", defaults.OperationLogTotalBytesLimit);
  WatchDogTimeoutSec = UnsignedOf(in, L"WatchDogTimeoutSec", defaults.WatchDogTimeoutSec);
  return true;
}

// An unset root means the folder of the running module, so relative storage names do not depend on
// the directory the process was started from as long as that folder is known.
std::wstring BaseBrainInfo::GetStorageRootPath() const {
  std::wstring root = storageRootPath;
  if (root.empty()) root = fs::GetFileParentPathW(fs::GetRunningModuleNameW(true, true, 0));
  return fs::EnsureNormalizedFilePath(root);
}

std::wstring BaseBrainInfo::GetStoragePath() const {
  std::wstring path = UnderRoot(GetStorageRootPath(), storageFolderName);
  return fs::EnsureNormalizedFilePath(path);
}

BaseBrain::BaseBrain(const BaseBrainInfo& info) : BaseBrain(info, Storage::KeyStorageFilerHooks()) {}

BaseBrain::BaseBrain(const BaseBrainInfo& info, Storage::KeyStorageFilerHooks filerHooks)
    : _debugLog(Environment()->DebugLog()),
      _queue(Sync::EventQueueFactory::CreateEventQueue()),
      _load(CreateHardwareComputation()),
      _statistics(CreateStatisticCollector()),
      _info(info),
      _controlThread(std::this_thread::get_id()) {
  // The storage must exist before the proxy, which is built around it. The filer later receives
  // both: the storage as the data to keep and the proxy as its way in from its own passes.
  _storage = Storage::CreateKeyStorageSelfCheck();
  _storageProxy = Storage::CreateKeyStorageProxy(_storage, *this);
  _filer = Storage::CreateKeyStorageFiler(std::move(filerHooks));
  _storageLogger = Storage::CreateKeyStorageLogger();
}

BaseBrain::~BaseBrain() {
  // The watchdog goes first because it holds a reference to this object. The timer must be gone
  // before the queue, since its callback posts events through _queue.
  _watchDog.reset();
  _timer.SyncDestroy();
  _queue.reset();
  DbgLogRecord(_debugLog, 1, "BaseBrain object deleted");
}

// ---- lifecycle ----

ErrInfo BaseBrain::Init() {
  // Until a worker exists, the thread recorded here is the one that may run handler-table changes
  // directly. Phase Created lets calls from other threads be queued instead of refused, also when
  // Init follows an earlier Stop.
  _controlThread.store(std::this_thread::get_id());
  _phase.store(Phase::Created);
  _timer.SetCallback([this] { OnNewSecondTimer(); });
  // The factor turns clock ticks into milliseconds: at 1,000,000 ticks per second it is 0.001, so
  // 2,500 ticks count as 2.5 ms.
  _eventStat.Init(1, 1000.0 / hrt::GetClockFreq());
  InitStatistic();
  _queue->AddListener(this);
  ErrInfo err = _InitKeyStorage();
  // An ErrInfo tests true on success. On failure _InitKeyStorage has already called Deinit, which
  // clears the handlers, so the brain's own ones are registered only after this point.
  if (!err) return err;
  _RegisterOwnHandlers();
  return err;
}

void BaseBrain::_RegisterOwnHandlers() {
  // This handler is what executes queued calls. Without it a DoVoidFuncSync from another thread
  // would have its event destroyed unrun and would return false.
  AddEventHandler(Sync::EvDoVoidFunc, [](const Sync::Event& e) {
    const auto& call = static_cast<const Sync::DoVoidFuncEvent&>(e);
    if (call.func) call.func();
  });
  // The watchdog is fed from a handler, not from the timer callback, so a stuck handler stops the
  // feeding even while the timer keeps ticking. The pointer is null when the configuration
  // disables the watchdog.
  AddEventHandler(Sync::EvNewSecond, [this](const Sync::Event&) {
    if (_watchDog) _watchDog->OnMainThreadActivity();
  });
  AddEventHandler(Sync::EvNewMinute, [this](const Sync::Event&) { _OnMinuteEventStatistics(); });
  AddEventHandler(Sync::EvNewSecond, [this](const Sync::Event&) { _load->CalculateCPU(); });
  AddEventHandler(Sync::EvNewMinute, [this](const Sync::Event&) { _OnMinuteLoadStatistics(); });
}

// Init must have succeeded first, as it sets the timer callback and the thread-started callback
// that Start relies on.
ErrInfo BaseBrain::Start() {
  ErrInfo err(__func__, __FILE__, __LINE__);
  _controlThread.store(std::this_thread::get_id());
  _phase.store(Phase::Running);
  _queue->Start().Silent();
  FireAsyncEvent(Sync::EvBrainStarted);
  // The first clock step only records the current time and arms the timer; the events for new
  // seconds, minutes and hours come from later steps.
  OnNewSecondTimer();
  if (_watchDog) _watchDog->Start();
  return err;
}

// The phase changes before the queue stops, so new calls from other threads are refused at once
// instead of waiting out their timeout. The watchdog stops before the queue because an idle queue
// no longer feeds it. EvBrainStopping is fired last: with no worker left, _RunsHere accepts the
// calling thread and the handlers run right here.
void BaseBrain::Stop() {
  _controlThread.store(std::this_thread::get_id());
  _phase.store(Phase::Stopped);
  if (_watchDog) _watchDog->Stop();
  _timer.SyncDestroy();
  _queue->Stop(true);
  SetStorageQueueThreadId(std::thread::id());
  FireSyncEvent(Sync::EvBrainStopping);
}

// Gives up handlers, controllers and the filer registration. After a Start, call Stop first: the
// handler table is cleared here without going through the queue, so no worker may be walking it.
void BaseBrain::Deinit() {
  _controlThread.store(std::this_thread::get_id());
  _phase.store(Phase::Stopped);
  // Waiting callers of events still queued (a brain that never started) are woken here.
  _queue->Discard(true);
  _handlers.clear();
  // Handlers go before the controllers they may refer to. The map is moved out before the deletes,
  // so a controller destructor that calls back into the brain finds an empty map and not pointers
  // already deleted.
  auto controllers = std::move(_controllers);
  _controllers.clear();
  for (auto& [id, controller] : controllers) delete controller;
  if (_filer && _filerIndex >= 0) _filer->RemoveKeyStorage(static_cast<unsigned long>(_filerIndex));
  // Resetting the index makes a second Deinit skip the filer, for instance when the owner calls it
  // after a failed Init.
  _filerIndex = -1;
}

// Takes ownership: the controller is later deleted by Deinit, or here when another one with the
// same id replaces it. Adding the same pointer twice leaves it alive. For a new id the slot starts
// null, and deleting null does nothing.
void BaseBrain::AddController(BaseController* controller) {
  auto& slot = _controllers[controller->GetControllerId()];
  if (slot != controller) delete slot;
  slot = controller;
}

// ---- events ----

bool BaseBrain::_RunsHere() const {
  const std::thread::id worker = _queue->GetQueueThreadId();
  const std::thread::id me = std::this_thread::get_id();
  if (worker != std::thread::id()) return worker == me;
  return me == _controlThread.load();
}

// The queue calls this for each event it delivers. On the worker FireSyncEvent dispatches
// directly, so the measured time spans all handlers of the event.
void BaseBrain::OnEvent(const std::shared_ptr<Sync::Event>& event) {
  _eventStat.Begin(static_cast<int64_t>(hrt::GetClock()));
  FireSyncEvent(event);
  _eventStat.End(static_cast<int64_t>(hrt::GetClock()));
}

void BaseBrain::FireSyncEvent(const std::shared_ptr<Sync::Event>& event) {
  if (!event) return;
  if (!_RunsHere()) {
    // From another thread the same function is run again on the brain thread, where it takes the
    // direct path. The lambda holds the event by shared pointer, because it may run after this
    // caller has timed out. If the call is refused or dropped, the event reaches no handler.
    DoVoidFuncSync([this, event] { FireSyncEvent(event); });
    return;
  }
  _Dispatch(*event);
}

void BaseBrain::_Dispatch(const Sync::Event& event) {
  auto it = _handlers.find(event.eventId);
  if (it == _handlers.end()) return;
  // Map nodes stay put while others are added or erased: handlers added during the walk are
  // reached in it, handlers removed during it are only marked.
  HandlerList& list = it->second;
  // A counter and not a flag, because a handler may fire the same event id again and start an
  // inner walk over this list. While it is above zero, RemoveEventHandler does not erase records.
  ++list.dispatching;
  try {
    for (auto& [serial, holder] : list.holders) {
      if (!holder.removed) holder.handler(event);
    }
  } catch (...) {
    // A throwing handler ends the walk, so later handlers miss this event, but the counter must
    // still come down; otherwise removed records would never be swept again.
    _EndDispatch(it);
    throw;
  }
  _EndDispatch(it);
}

// Only the outermost walk sweeps. With one nested dispatch the counter goes 2 to 1, which returns,
// then 1 to 0, which erases the marked records. An emptied list leaves the map too, so the
// caller's list reference is dead after this call.
void BaseBrain::_EndDispatch(std::map<uint32_t, HandlerList>::iterator it) {
  HandlerList& list = it->second;
  if (--list.dispatching > 0) return;
  if (list.removedAny) {
    std::erase_if(list.holders, [](const auto& entry) { return entry.second.removed; });
    list.removedAny = false;
  }
  if (list.holders.empty()) _handlers.erase(it);
}

size_t BaseBrain::GetEventHandlerCount() const {
  size_t count = 0;
  for (const auto& [id, list] : _handlers) count += list.holders.size();
  return count;
}

void BaseBrain::FireAsyncEvent(const std::shared_ptr<Sync::Event>& event) { _queue->OnEvent(event); }

void BaseBrain::FireSyncEvent(uint32_t id) { FireSyncEvent(std::make_shared<Sync::Event>(id)); }

void BaseBrain::FireAsyncEvent(uint32_t id) { FireAsyncEvent(std::make_shared<Sync::Event>(id)); }

Sync::EventHandlerId BaseBrain::AddEventHandler(uint32_t id, Sync::EventHandler&& handler) {
  // The result cell and the handler live in shared pointers because the lambda can outlast this
  // frame: after a timeout it would otherwise write through dangling references.
  auto cell = std::make_shared<Sync::EventHandlerId>();
  auto shared = std::make_shared<Sync::EventHandler>(std::move(handler));
  const bool done = DoVoidFuncSync([this, id, cell, shared] {
    // Serials are pre-incremented and not reused, so an old id cannot hit a handler that was added
    // later under the same event.
    const uint64_t serial = ++_handlerSerial;
    _handlers[id].holders.emplace(serial, EventHolder{false, std::move(*shared)});
    *cell = {id, serial};
  });
  // A refused, dropped or timed-out call yields a default-constructed id, which is how the caller
  // learns that it has no handle.
  return done ? *cell : Sync::EventHandlerId{};
}

void BaseBrain::RemoveEventHandler(const Sync::EventHandlerId& id) {
  // Copied for the same reason as in AddEventHandler: the queued lambda may run after the caller's
  // id is gone. Unknown ids, and ids already removed, are ignored.
  const Sync::EventHandlerId copy = id;
  DoVoidFuncSync([this, copy] {
    auto it = _handlers.find(copy.eventId);
    if (it == _handlers.end()) return;
    HandlerList& list = it->second;
    auto holder = list.holders.find(copy.serial);
    if (holder == list.holders.end()) return;
    if (list.dispatching > 0) {
      // Its event is being dispatched: the walk may stand on this record.
      holder->second.removed = true;
      list.removedAny = true;
      return;
    }
    list.holders.erase(holder);
    if (list.holders.empty()) _handlers.erase(it);
  });
}

// Runs func on the brain thread and waits for it; an exception thrown by func is rethrown in the
// caller. False does not always mean that func did not run: after a timeout it stays queued and
// may still run, so anything it captures by reference must outlive the wait.
bool BaseBrain::DoVoidFuncSync(const std::function<void()>& func) {
  // Run inline on the brain thread. Queuing here would block the very thread that has to execute
  // the call, until the timeout.
  if (_RunsHere()) {
    func();
    return true;
  }
  if (_phase.load() == Phase::Stopped) {
    DbgLogRecord(_debugLog, 0, "DoVoidFuncSync: the brain is stopped; call refused");
    return false;
  }
  auto call = std::make_shared<SyncCall>();
  // func is copied into the event and the state is shared, so neither depends on this stack frame.
  // Catching here keeps the exception out of the dispatch on the brain thread. The error is stored
  // before Finish takes the mutex, so a waiter that sees Done also sees the error.
  FireAsyncEvent(std::make_shared<SyncCallEvent>(call, [call, func] {
    try {
      func();
    } catch (...) {
      call->error = std::current_exception();
    }
    call->Finish(SyncCall::State::Done);
  }));
  std::unique_lock<std::mutex> lock(call->mutex);
  // The predicate covers a call that finished before the wait began as well as spurious wake-ups.
  // Dropped also ends the wait, which is how a Stop that slips in after the phase check is noticed
  // without waiting for the timeout.
  if (!call->done.wait_for(lock, _timing.syncCallTimeout, [&] { return call->state != SyncCall::State::Pending; })) {
    ErrInfo err("DoVoidFuncSync", __FILE__, __LINE__);
    err.StrError(L"Reply timeout");
    return false;
  }
  if (call->state == SyncCall::State::Dropped) {
    DbgLogRecord(_debugLog, 0, "DoVoidFuncSync: the brain stopped before the call ran; call dropped");
    return false;
  }
  if (call->error) std::rethrow_exception(call->error);
  return true;
}

// Returns at once and gives no sign of whether func ran; use DoVoidFuncSync where the outcome
// matters.
void BaseBrain::DoVoidFuncAsync(const std::function<void()>& func) {
  FireAsyncEvent(std::make_shared<Sync::DoVoidFuncEvent>(func));
}

// Looser than _RunsHere: with no worker, any thread counts as the brain thread here, whereas
// _RunsHere then accepts only the control thread.
bool BaseBrain::IsBrainQueueThread() const {
  const std::thread::id worker = _queue->GetQueueThreadId();
  return worker == std::thread::id() || worker == std::this_thread::get_id();
}

void BaseBrain::AssertBrainQueueThread() const {
  const std::thread::id brain_queue_thread_id = _queue->GetQueueThreadId();
  if (brain_queue_thread_id == std::thread::id() || brain_queue_thread_id == std::this_thread::get_id()) return;
  LogAssert(_debugLog,
            "brain_queue_thread_id == std::thread::id() || brain_queue_thread_id == std::this_thread::get_id()",
            "AssertBrainQueueThread", __FILE__, __LINE__);
}

// ---- clock ----

void BaseBrain::OnNewSecondTimer() {
  // When utcNowMs is set it replaces the system clock, so the time steps can be driven from
  // outside.
  const int64_t now = _timing.utcNowMs
                          ? _timing.utcNowMs()
                          : std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
  ClockStep(now);
}

// Takes UTC milliseconds, arms the timer for the next full second and queues an event for each
// clock field that changed. It returns the delay it armed. A jump over several seconds, say from 5
// to 8, gives one second event, for 8.
unsigned int BaseBrain::ClockStep(int64_t t) {
  const int64_t s = t / 1000;
  const int64_t second = s % 60;
  const int64_t minute = (t / 60000) % 60;
  const int64_t hour = (t / 3600000) % 24;
  // At t = 12,345 the delay is 13,000 - 12,345 = 655 ms. At t = 12,995 it would be 5 ms and is
  // raised to 10, so a timer that fires slightly early does not spin.
  const unsigned int delay = static_cast<unsigned int>(std::max<int64_t>((s + 1) * 1000 - t, 10));
  _timer.StartTimer(delay);
  std::vector<std::shared_ptr<Sync::Event>> events;
  {
    std::lock_guard<std::mutex> lock(_clockMutex);
    // The first step has nothing to compare with; without this baseline it would announce a new
    // second, minute and hour at start-up.
    if (!_clockInitialised) {
      _lastSecond = second;
      _lastMinute = minute;
      _lastHour = hour;
      _clockInitialised = true;
      return delay;
    }
    if (second != _lastSecond) {
      _lastSecond = second;
      events.push_back(std::make_shared<Sync::NewSecondEvent>(minute, second));
    }
    // The minute is compared by itself and not derived from second 0, so a late tick that goes
    // from second 59 to second 1 still yields the minute event. The hour works the same way.
    if (minute != _lastMinute) {
      _lastMinute = minute;
      events.push_back(std::make_shared<Sync::NewMinuteEvent>(minute));
    }
    if (hour != _lastHour) {
      _lastHour = hour;
      events.push_back(std::make_shared<Sync::NewHourEvent>(hour));
    }
  }
  // Posted after the clock lock is released, so the queue is not entered while holding it. Order
  // is second, minute, hour.
  for (const auto& e : events) FireAsyncEvent(e);
  return delay;
}

// ---- errors ----

bool BaseBrain::SetError(unsigned int code, const std::wstring& text) {
  {
    std::lock_guard<std::mutex> lock(_errorsMutex);
    // A code already in the list keeps its first text, and no second event is sent; false tells
    // the caller so.
    if (!_errors.emplace(code, text).second) return false;
  }
  FireAsyncEvent(std::make_shared<Sync::ErrorDetectedEvent>(code, text));
  return true;
}

bool BaseBrain::RemoveError(unsigned int code) {
  size_t removed;
  {
    std::lock_guard<std::mutex> lock(_errorsMutex);
    removed = _errors.erase(code);
  }
  // Only a code that was really listed produces the fixed event, so each of these events matches
  // an earlier detection.
  if (removed == 0) return false;
  FireAsyncEvent(std::make_shared<Sync::ErrorFixedEvent>(code));
  return true;
}

// Reports an error once without listing it, so GetErrorList does not show it and RemoveError has
// nothing to undo.
void BaseBrain::NotifyAboutError(unsigned int code, const std::wstring& text) {
  FireAsyncEvent(std::make_shared<Sync::ErrorNotifyEvent>(code, text));
}

std::map<unsigned int, std::wstring> BaseBrain::GetErrorList() const {
  std::lock_guard<std::mutex> lock(_errorsMutex);
  return _errors;
}

// ---- statistics ----

void BaseBrain::InitStatistic() {
  static const std::pair<const wchar_t*, const wchar_t*> kCore[] = {
      {L"Core", L"Общая статистика"},
      {L"Core/CPU", L"Загрузка процессора"},
      {L"Core/CPU/min", L"Минимальная (%)"},
      {L"Core/CPU/avg", L"Средняя (%)"},
      {L"Core/CPU/max", L"Максимальная (%)"},
      {L"Core/Memory", L"Память"},
      {L"Core/Memory/shared", L"Разделяемая (kB)"},
      {L"Core/Memory/private", L"Приватная (kB)"},
      {L"Core/Memory/total", L"Общая (kB)"},
      {L"Core/EventProcessingTime", L"Очередь событий"},
      {L"Core/EventProcessingTime/steps", L"Количество событий"},
      {L"Core/EventProcessingTime/max", L"Максимальная длительность обработки события (мс)"},
      {L"Core/EventProcessingTime/avg", L"Средняя длительность обработки события (мс)"},
      {L"Core/EventProcessingTime/min", L"Минимальная длительность обработки события (мс)"},
      {L"Core/EventProcessingTime/ratio", L"Загрузка (%)"},
      {L"RtpMixer", L"Статистика микшера"},
  };
  for (const auto& [path, label] : kCore) _statistics->AddNode(path, std::wstring(label));
  static const std::pair<const wchar_t*, const wchar_t*> kGroups[] = {
      {L"TotalTime", L"Общее время работы"},
      {L"RtpXchgTime", L"Прием-передача с обработкой аудио"},
      {L"MixingTime", L"Время микширования"},
      {L"WaitTime", L"Время ожидания"},
  };
  // Each group gets a node of its own plus steps, max, avg, min and ratio. Only WaitTime uses the
  // waiting labels, and only TotalTime has the extra sum and whole nodes, which makes eight nodes
  // for it and six for the others.
  for (const auto& [group, label] : kGroups) {
    const std::wstring base = std::wstring(L"RtpMixer/") + group;
    const bool wait = std::wstring(group) == L"WaitTime";
    const bool total = std::wstring(group) == L"TotalTime";
    _statistics->AddNode(base, std::wstring(label));
    _statistics->AddNode(base + L"/steps", std::wstring(L"Количество циклов обработки"));
    _statistics->AddNode(base + L"/max", std::wstring(wait ? L"Максимальная длительность ожидания (мкс)"
                                                           : L"Максимальная длительность обработки (мкс)"));
    _statistics->AddNode(base + L"/avg", std::wstring(wait ? L"Средняя длительность ожидания (мкс)"
                                                           : L"Средняя длительность обработки (мкс)"));
    _statistics->AddNode(base + L"/min", std::wstring(wait ? L"Минимальная длительность ожидания (мкс)"
                                                           : L"Минимальная длительность обработки (мкс)"));
    if (total) {
      _statistics->AddNode(base + L"/sum", std::wstring(L"Общее время работы (мкс)"));
      _statistics->AddNode(base + L"/whole", std::wstring(L"Общее время измерения (мкс)"));
    }
    _statistics->AddNode(base + L"/ratio", std::wstring(L"Загрузка (%)"));
  }
}

void BaseBrain::_WriteStat(const wchar_t* path, const JSON::Value& value) {
  _statistics->tree.At(path, L'/')[L"val"] = value;
  _statistics->changed = true;
}

void BaseBrain::_OnMinuteEventStatistics() {
  const DurStatData data = _eventStat.GetStatData(true);
  JSON::Value v;
  _WriteStat(L"Core/EventProcessingTime/steps", v = static_cast<int>(data.steps));
  _WriteStat(L"Core/EventProcessingTime/max", v = static_cast<long>(data.max));
  _WriteStat(L"Core/EventProcessingTime/avg", v = static_cast<long>(data.average));
  _WriteStat(L"Core/EventProcessingTime/min", v = static_cast<long>(data.min));
  // The ratio is a fraction shown as a whole percentage: 0.256 is written as 25.
  _WriteStat(L"Core/EventProcessingTime/ratio", v = static_cast<unsigned int>(data.ratio * 100));
  data.ToLog();
}

void BaseBrain::_OnMinuteLoadStatistics() {
  JSON::Value v;
  if (_debugLog) _debugLog->LogRecord(_load->GetCpuLogRecord());
  _WriteStat(L"Core/CPU/min", v = CpuStatistic(_load->MinCpu()));
  _WriteStat(L"Core/CPU/avg", v = CpuStatistic(_load->AverageCpu()));
  _WriteStat(L"Core/CPU/max", v = CpuStatistic(_load->MaxCpu()));
  // Restarting the count must follow the log record and the three CPU values above, which describe
  // the minute just ended.
  _load->RestartCounting();
  _load->CalculateMem();
  _load->ReadHandles();
  if (_debugLog) {
    _debugLog->LogRecord(_load->GetMemoryLogRecord());
    _debugLog->LogRecord(_load->GetHandlesLogRecord());
  }
  _WriteStat(L"Core/Memory/shared", v = static_cast<unsigned int>(_load->CurrentSharedMemory()));
  _WriteStat(L"Core/Memory/private", v = static_cast<unsigned int>(_load->CurrentPrivateMemory()));
  _WriteStat(L"Core/Memory/total", v = static_cast<unsigned int>(_load->CurrentTotalMemory()));
}

// ---- key store ----

ErrInfo BaseBrain::_InitKeyStorage() {
  ErrInfo err(__func__, __FILE__, __LINE__);
  // Set before the queue starts, so the storage learns the worker's id from the worker itself.
  // Stop later sets it back to an empty id.
  _queue->SetThreadStartedCallback([this] { SetStorageQueueThreadId(std::this_thread::get_id()); });
  const std::wstring root = _info.GetStorageRootPath();
  std::wstring storagePath = _info.GetStoragePath();
  const std::wstring backupPath = UnderRoot(storagePath, L"backup");
  // The edit folder sits beside the storage folder and the backup inside it. With root /srv/r,
  // storage name st and edit name ed, the paths are /srv/r/st, /srv/r/st/backup and /srv/r/ed.
  const std::wstring editPath = UnderRoot(root, _info.storageEditFolderName);
  _storagePath = fs::EnsureNormalizedFilePath(storagePath);
  // The store holds the service's configuration: its folders are private, and a store that
  // cannot be kept on disk must not pass for one that is.
  for (const std::wstring& folder : {_storagePath, backupPath}) {
    if (!Storage::EnsurePrivateFolder(folder)) {
      Deinit();
      return err.StrError(L"Cannot create storage folder '" + folder + L"'");
    }
  }
  _filerIndex = _filer->AddKeyStorage(_storage, _storagePath.c_str(), backupPath.c_str(), editPath.c_str(),
                                      _storageProxy);
  // The index is tested first because a negative one, cast to unsigned long, would address a
  // meaningless entry.
  if (_filerIndex < 0 || !_filer->ClearAndReadKeyStorage(static_cast<unsigned long>(_filerIndex))) {
    Deinit();
    return err.StrError(L"CANNOT READ STORAGE - JSON FILE(S) CORRUPTED");
  }

  auto config = _storage->GetValue<BaseBrainConfigValue>(BaseBrainConfigTypeId);
  // The default configuration is used only when the files held none, and it is then stored. From
  // there on the stored record wins over _info.defaultConfig.
  if (!config) {
    std::shared_ptr<BaseBrainConfigValue> fresh(
        static_cast<BaseBrainConfigValue*>(Storage::ValueBase::CreateNewValue(BaseBrainConfigTypeId)));
    static_cast<BaseBrainConfig&>(*fresh) = _info.defaultConfig;
    _storage->SetAnyTypeValue(BaseBrainConfigTypeId, fresh, nullptr);
    config = fresh;
  }

  // Zero turns the watchdog off; any other value is raised to the floor. With a floor of 10, a
  // configured 3 becomes 10 and 60 stays 60.
  if (config->WatchDogTimeoutSec != 0) {
    // Destroys a watchdog left from an earlier Init first; the assignment alone would build the
    // new one while the old was still alive.
    _watchDog.reset();
    _watchDog = std::make_unique<WatchDog>(*this, std::max(config->WatchDogTimeoutSec, _timing.watchDogFloorSec),
                                           _timing.watchDogUnit);
  } else {
    DbgLogRecord(_debugLog, 1, "CoreWatchDog: Disabled");
  }

  if (config->OperationLogEnabled) {
    std::wstring folder = root + L"/operation_log";
    fs::EnsureNormalizedFilePath(folder);
    if (!Storage::EnsurePrivateFolder(folder)) {
      Deinit();
      return err.StrError(L"Cannot create operation log folder '" + folder + L"'");
    }
    Storage::KeyStorageLoggerInfo logInfo;
    logInfo.folder = folder;
    logInfo.filenamePrefix = Storage::KeyStorageLoggerInfo::DefFilenamePrefix;
    // Both limits are clamped before they become signed. Without that, 4294967295 days would turn
    // into -1 instead of 2147483647.
    logInfo.retentionDays = static_cast<int32_t>(std::min<uint32_t>(config->OperationLogRetentionDays, INT32_MAX));
    logInfo.totalBytesLimit = static_cast<int64_t>(
        std::min<uint64_t>(config->OperationLogTotalBytesLimit, static_cast<uint64_t>(INT64_MAX)));
    _storageLogger->AddKeyStorage(_storage, logInfo);
  }

  // Deletion comes before the initial values, or it would wipe them. Both follow the logger's
  // registration, and neither alters the watchdog and log settings already taken from config.
  if (_info.deleteAllValues) _storage->DeleteAllValues();
  if (!_info.initialValues.empty()) _storage->SetValues(_info.initialValues, nullptr);
  return err;
}

void BaseBrain::SetStorageQueueThreadId(std::thread::id id) {
  if (auto selfCheck = std::dynamic_pointer_cast<Storage::KeyStorageSelfCheck>(_storage)) {
    selfCheck->SetStorageQueueThreadId(id);
  }
}

// The filer's idle passes wait for the brain thread through the proxy: waiting for the filer
// there would wait on itself.
bool BaseBrain::_RefusedOnBrainThread(const char* method) const {
  const std::thread::id worker = _queue->GetQueueThreadId();
  if (worker == std::thread::id() || worker != std::this_thread::get_id()) return false;
  ErrInfo err(method, __FILE__, __LINE__);
  err.StrError(L"Refused on the brain thread: the key-storage filer may be waiting for it");
  return true;
}

bool BaseBrain::SyncStorage() {
  if (_RefusedOnBrainThread("SyncStorage")) return false;
  // With no filer there is nothing to wait for, which counts as synchronised.
  return _filer ? _filer->WaitSync() : true;
}

bool BaseBrain::ClearWholeKeyStorageAndFiles() {
  if (_RefusedOnBrainThread("ClearWholeKeyStorageAndFiles")) return false;
  return _filer && _filerIndex >= 0 ? _filer->ClearKeyStorage(static_cast<unsigned long>(_filerIndex)) : false;
}

// ---- redundancy ----

bool BaseBrain::_CreateOrUpdateRedundancyConfig(
    const std::function<bool(const Redundancy::ServerRedundancyConfigValue&)>& needsUpdate,
    const std::function<void(Redundancy::ServerRedundancyConfigValue&)>& update, const wchar_t* operationName) {
  using Value = Redundancy::ServerRedundancyConfigValue;
  const std::wstring& key = Redundancy::GetRedundancyConfigStorageKey();
  auto stored = _storage->GetValue<Value>(key);
  std::shared_ptr<Value> fresh(static_cast<Value*>(Storage::ValueBase::CreateNewValue(Value::StaticTypeId())));
  bool created = true;
  if (stored) {
    if (!needsUpdate(*stored)) return false;
    // Copies only the configuration part into a new value. The stored object is not modified, so
    // readers still holding it keep a consistent snapshot, and update then changes just the fields
    // it covers.
    static_cast<Redundancy::ServerRedundancyConfig&>(*fresh) = *stored;
    created = false;
  }
  update(*fresh);
  _storage->SetAnyTypeValue(key, fresh, Storage::OperationInfo::CreateSystem(operationName));
  return created;
}

std::shared_ptr<const Redundancy::ServerRedundancyConfigValue> BaseBrain::GetRedundancyConfig() {
  // needsUpdate is constantly false, so an existing record is never rewritten; the call only makes
  // sure that one exists before it is read back.
  _CreateOrUpdateRedundancyConfig([](const auto&) { return false; }, [](auto&) {},
                                  L"Set.GetConfig.Server.Redundancy.Config");
  return _storage->GetValue<Redundancy::ServerRedundancyConfigValue>(Redundancy::GetRedundancyConfigStorageKey());
}

bool BaseBrain::SetWholeRedundancyStruct(const Redundancy::ServerRedundancyConfig& config) {
  return _CreateOrUpdateRedundancyConfig(
      [&](const auto& stored) { return !(static_cast<const Redundancy::ServerRedundancyConfig&>(stored) == config); },
      [&](auto& v) { static_cast<Redundancy::ServerRedundancyConfig&>(v) = config; },
      L"Set.Whole.Server.Redundancy.Config");
}

bool BaseBrain::SetServerRunningMode(Redundancy::ServerRunningMode mode) {
  return _CreateOrUpdateRedundancyConfig([&](const auto& s) { return s.OperationMode != mode; },
                                         [&](auto& v) { v.OperationMode = mode; },
                                         L"Set.Mode.Server.Redundancy.Config");
}

bool BaseBrain::SetServerRedundancyRole(Redundancy::RedundancyRole role) {
  return _CreateOrUpdateRedundancyConfig([&](const auto& s) { return s.Role != role; },
                                         [&](auto& v) { v.Role = role; }, L"Set.Role.Server.Redundancy.Config");
}

bool BaseBrain::SetNoRedundancyPeerBehavior(Redundancy::ServerNoPeerBehavior behavior) {
  return _CreateOrUpdateRedundancyConfig([&](const auto& s) { return s.NoPeerBehavior != behavior; },
                                         [&](auto& v) { v.NoPeerBehavior = behavior; },
                                         L"Set.NoPeerBehav.Server.Redundancy.Config");
}

// A null address or port 0 means "leave as stored", so one link end can be changed alone. Both
// lambdas must apply the same rule, or a call with nothing to change would still write.
bool BaseBrain::SetRedundancyPeerLink(const wchar_t* a0, const wchar_t* a1, const wchar_t* b0, const wchar_t* b1,
                                      unsigned int port) {
  auto differs = [](const wchar_t* given, const std::wstring& stored) { return given != nullptr && stored != given; };
  return _CreateOrUpdateRedundancyConfig(
      [&](const auto& s) {
        return differs(a0, s.RedundancyIpAddrA0) || differs(a1, s.RedundancyIpAddrA1) ||
               differs(b0, s.RedundancyIpAddrB0) || differs(b1, s.RedundancyIpAddrB1) ||
               (port != 0 && port != s.RedundancyServerPort);
      },
      [&](auto& v) {
        if (a0) v.RedundancyIpAddrA0 = a0;
        if (a1) v.RedundancyIpAddrA1 = a1;
        if (b0) v.RedundancyIpAddrB0 = b0;
        if (b1) v.RedundancyIpAddrB1 = b1;
        if (port != 0) v.RedundancyServerPort = port;
      },
      L"Set.IPaddrPort.Server.Redundancy.Config");
}

std::shared_ptr<const Redundancy::ServerOperationStateValue> BaseBrain::GetServerOperationState() {
  using Value = Redundancy::ServerOperationStateValue;
  const std::wstring& key = Redundancy::GetServerOperationStateStorageKey();
  if (auto stored = _storage->GetValue<Value>(key)) return stored;
  std::shared_ptr<Value> fresh(static_cast<Value*>(Storage::ValueBase::CreateNewValue(Value::StaticTypeId())));
  fresh->ClearConfig();
  _storage->SetAnyTypeValue(key, fresh, Storage::OperationInfo::CreateSystem(L"CreateDefaultServerOperationState"));
  return fresh;
}

Redundancy::ServicesControl BaseBrain::GetServicesControlState() {
  // Reads through the proxy, unlike the setters above, which use the storage directly. The local
  // config pointer keeps the object alive while ServicesControlOf works on the raw pointer, which
  // is null when no record exists. The state is handed over as a callback and is read only if it
  // is called.
  auto config =
      _storageProxy->GetValue<Redundancy::ServerRedundancyConfigValue>(Redundancy::GetRedundancyConfigStorageKey());
  return Redundancy::ServicesControlOf(config.get(), [this] {
    return _storageProxy->GetValue<Redundancy::ServerOperationStateValue>(
        Redundancy::GetServerOperationStateStorageKey());
  });
}

// Only queues the command; it has not been handled yet when this returns.
void BaseBrain::SendRedundancyControlCommand(Redundancy::RedundancyControlCmd cmd) {
  FireAsyncEvent(std::make_shared<Redundancy::ServerControlOperationStateEvent>(cmd));
}

Redundancy::RedundancyConnectionState BaseBrain::GetRedundancyMainLinkState() const {
  AssertBrainQueueThread();
  // Without an exchange object there is no link to ask, so it is reported as disconnected.
  return _redundancyXchange ? _redundancyXchange->GetMainLinkState()
                            : Redundancy::RedundancyConnectionState::StateDisconnected;
}

Redundancy::RedundancyConnectionState BaseBrain::GetRedundancyReserveLinkState() const {
  AssertBrainQueueThread();
  return _redundancyXchange ? _redundancyXchange->GetReserveLinkState()
                            : Redundancy::RedundancyConnectionState::StateDisconnected;
}

}  // namespace Core
