// base_brain.h
//
// Core::BaseBrain, the event core of the process: one event queue whose worker is the brain
// thread, handlers by 32-bit event number, synchronous and asynchronous firing, functions run
// on the brain thread, clock events each UTC second, minute and hour, the error list, the
// brain's statistics, its controllers, the optional watchdog, the key-store chain and the
// redundancy accessors. The service's brain derives from it.
//
//   Core::BaseBrain brain(info);
//   if (!brain.Init()) return;           // reads the key store from its files
//   brain.Start();                       // brain thread, 110002, clock, watchdog
//   brain.DoVoidFuncSync([&] { ... });   // from any thread: runs on the brain thread
//   brain.Stop();                        // 110003 runs here, after the queue has stopped
//   brain.Deinit();
//
// Init, Start, Stop and Deinit are called by one controlling thread. Before Start and after
// Stop the waiting calls (FireSyncEvent, DoVoidFuncSync, the handler table, the proxy) run
// inline only on that thread; other threads wait in the queue before Start and are refused
// from Stop on. Everything else may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/brain_events.h"
#include "base/debug_log.h"
#include "base/err_info.h"
#include "base/json_value.h"
#include "base/simple_timer.h"
#include "core/event_queue.h"
#include "core/redundancy_config.h"
#include "diag/hardware_computation.h"
#include "diag/statistic_collector.h"
#include "diag/statistics.h"
#include "storage/key_storage.h"
#include "storage/key_storage_filer.h"
#include "storage/key_storage_logger.h"

namespace Core {

class BaseController;
class WatchDog;

// The brain's own configuration, stored under "BaseBrainConfig".
struct BaseBrainConfig {
  bool OperationLogEnabled = true;
  uint32_t OperationLogRetentionDays = 365;
  uint64_t OperationLogTotalBytesLimit = 0;  // 0: no limit
  uint32_t WatchDogTimeoutSec = 0;           // 0: no watchdog

  void GetToJson(JSON::Value& out) const;
  // A missing or mistyped key gives that field's default; always true.
  bool SetFromJson(const JSON::Value& in);
};

extern const wchar_t BaseBrainConfigTypeId[];  // "BaseBrainConfig"
using BaseBrainConfigValue = Storage::Value<BaseBrainConfig, BaseBrainConfigTypeId, true>;

// The construction record.
struct BaseBrainInfo {
  BaseBrainConfig defaultConfig;          // stored when the key store has none
  std::wstring storageRootPath;           // empty: the folder of the executable
  std::wstring storageFolderName = L"storage";
  std::wstring storageEditFolderName = L"storage-edit";
  bool deleteAllValues = false;
  std::vector<Storage::SetValuesArgItem> initialValues;

  std::wstring GetStorageRootPath() const;
  std::wstring GetStoragePath() const;
};

// Durations and clocks the service leaves at their defaults; tests shorten them.
struct BrainTiming {
  std::chrono::milliseconds syncCallTimeout{1000 * 1000};  // DoVoidFuncSync gives up after it
  std::chrono::milliseconds watchDogUnit{1000};            // the watchdog's second
  unsigned int watchDogFloorSec = 10;                      // smallest watchdog time-out
  std::function<int64_t()> utcNowMs;                       // empty: the system clock
};

class BaseBrain : public Sync::IEventListener, public Sync::IEventSubscribe, public Sync::IEventSender {
 public:
  explicit BaseBrain(const BaseBrainInfo& info);
  // Tests shorten the filer's quiet period and clocks through its hooks.
  BaseBrain(const BaseBrainInfo& info, Storage::KeyStorageFilerHooks filerHooks);
  ~BaseBrain() override;
  BaseBrain(const BaseBrain&) = delete;
  BaseBrain& operator=(const BaseBrain&) = delete;

  // Before Init.
  void SetTiming(const BrainTiming& timing) { _timing = timing; }

  virtual ErrInfo Init();
  virtual void Deinit();
  virtual ErrInfo Start();
  virtual void Stop();

  // The queue's listener call, on the brain thread.
  void OnEvent(const std::shared_ptr<Sync::Event>& event) override;

  Sync::EventHandlerId AddEventHandler(uint32_t id, Sync::EventHandler&& handler) override;
  void RemoveEventHandler(const Sync::EventHandlerId& id) override;
  void FireSyncEvent(const std::shared_ptr<Sync::Event>& event) override;
  void FireAsyncEvent(const std::shared_ptr<Sync::Event>& event) override;
  void FireSyncEvent(uint32_t id);
  void FireAsyncEvent(uint32_t id);

  // Runs the function on the brain thread and waits; its exception is rethrown here. False when
  // the call did not complete: given up after the time-out ("Reply timeout"), refused after
  // Stop, or dropped by Stop or Deinit before it ran.
  bool DoVoidFuncSync(const std::function<void()>& func);
  // Queues the function (not empty) for the brain thread; it reports its own failures.
  void DoVoidFuncAsync(const std::function<void()>& func);
  bool IsBrainQueueThread() const;
  void AssertBrainQueueThread() const;

  // Clock: the one-second timer's step, and the step at a given time (returns the delay armed).
  void OnNewSecondTimer();
  unsigned int ClockStep(int64_t utcMs);

  bool SetError(unsigned int code, const std::wstring& text);
  bool RemoveError(unsigned int code);
  void NotifyAboutError(unsigned int code, const std::wstring& text);
  std::map<unsigned int, std::wstring> GetErrorList() const;
  void InitStatistic();

  // Redundancy accessors: the configuration operations and GetServerOperationState belong on
  // the brain thread (or before Start); GetServicesControlState on any thread.
  std::shared_ptr<const Redundancy::ServerRedundancyConfigValue> GetRedundancyConfig();
  bool SetWholeRedundancyStruct(const Redundancy::ServerRedundancyConfig& config);
  bool SetServerRunningMode(Redundancy::ServerRunningMode mode);
  bool SetServerRedundancyRole(Redundancy::RedundancyRole role);
  bool SetNoRedundancyPeerBehavior(Redundancy::ServerNoPeerBehavior behavior);
  bool SetRedundancyPeerLink(const wchar_t* a0, const wchar_t* a1, const wchar_t* b0, const wchar_t* b1,
                             unsigned int port);
  std::shared_ptr<const Redundancy::ServerOperationStateValue> GetServerOperationState();
  // The rule of services_control.h over the stored values, read through the proxy; creates none.
  Redundancy::ServicesControl GetServicesControlState();
  void SendRedundancyControlCommand(Redundancy::RedundancyControlCmd cmd);
  Redundancy::RedundancyConnectionState GetRedundancyMainLinkState() const;
  Redundancy::RedundancyConnectionState GetRedundancyReserveLinkState() const;

  // Key store: the direct store (brain thread), the proxy (any thread), filer, operation log.
  const std::shared_ptr<Storage::IKeyStorage>& GetStorage() const { return _storage; }
  const std::shared_ptr<Storage::IKeyStorage>& GetStorageProxy() const { return _storageProxy; }
  const std::shared_ptr<Storage::IKeyStorageFiler>& GetStorageFiler() const { return _filer; }
  const std::shared_ptr<Storage::KeyStorageLogger>& GetStorageLogger() const { return _storageLogger; }
  const std::wstring& GetStoragePath() const { return _storagePath; }
  void SetStorageQueueThreadId(std::thread::id id);
  // Both wait for the filer, so they refuse (false, logged) on the brain thread.
  bool SyncStorage();
  bool ClearWholeKeyStorageAndFiles();

  const std::shared_ptr<IDebugLog>& GetDebugLog() const { return _debugLog; }
  // Brain thread only.
  const std::shared_ptr<StatisticCollector>& GetStatistics() const { return _statistics; }
  bool HasWatchDog() const { return _watchDog != nullptr; }
  std::thread::id GetQueueThreadId() const { return _queue->GetQueueThreadId(); }

  // Takes ownership; a controller with the same id is replaced. Before Start.
  void AddController(BaseController* controller);
  size_t GetControllerCount() const { return _controllers.size(); }
  // Handler records held, also those removed during a dispatch of their event (brain thread).
  size_t GetEventHandlerCount() const;

 protected:
  bool _CreateOrUpdateRedundancyConfig(
      const std::function<bool(const Redundancy::ServerRedundancyConfigValue&)>& needsUpdate,
      const std::function<void(Redundancy::ServerRedundancyConfigValue&)>& update, const wchar_t* operationName);

  std::shared_ptr<Redundancy::IRedundancyMessageXchange> _redundancyXchange;
  void* _redundancyController = nullptr;  // set by the derived brain; not owned
  std::map<uint32_t, BaseController*> _controllers;

 private:
  struct EventHolder {
    bool removed = false;  // removed while its event was dispatched: freed when that ends
    Sync::EventHandler handler;
  };
  // One event's handlers by serial, which is registration order.
  struct HandlerList {
    std::map<uint64_t, EventHolder> holders;
    int dispatching = 0;  // walks of this list under way (nested firing of the same event)
    bool removedAny = false;
  };
  enum class Phase { Created, Running, Stopped };

  bool _RunsHere() const;
  bool _RefusedOnBrainThread(const char* method) const;
  void _Dispatch(const Sync::Event& event);
  void _EndDispatch(std::map<uint32_t, HandlerList>::iterator it);
  ErrInfo _InitKeyStorage();
  void _RegisterOwnHandlers();
  void _OnMinuteEventStatistics();
  void _OnMinuteLoadStatistics();
  void _WriteStat(const wchar_t* path, const JSON::Value& value);

  std::shared_ptr<IDebugLog> _debugLog;
  std::unique_ptr<Sync::IEventQueue> _queue;
  DurStatistic _eventStat{L"STATISTICS: BrainEvents (ms)"};
  std::shared_ptr<IHardwareComputation> _load;
  std::shared_ptr<StatisticCollector> _statistics;
  std::unique_ptr<WatchDog> _watchDog;
  cmn::SimpleTimerCb _timer;
  std::mutex _clockMutex;  // the timer thread and Start both run the step
  bool _clockInitialised = false;
  int64_t _lastSecond = 0;
  int64_t _lastMinute = 0;
  int64_t _lastHour = 0;
  std::wstring _storagePath;
  std::shared_ptr<Storage::IKeyStorage> _storage;
  std::shared_ptr<Storage::IKeyStorage> _storageProxy;
  std::shared_ptr<Storage::IKeyStorageFiler> _filer;
  std::shared_ptr<Storage::KeyStorageLogger> _storageLogger;
  long _filerIndex = -1;
  uint64_t _handlerSerial = 0;
  std::map<uint32_t, HandlerList> _handlers;
  mutable std::mutex _errorsMutex;
  std::map<unsigned int, std::wstring> _errors;
  BaseBrainInfo _info;
  BrainTiming _timing;
  std::atomic<Phase> _phase{Phase::Created};
  std::atomic<std::thread::id> _controlThread;
};

}  // namespace Core
