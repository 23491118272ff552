// db_service_brain.h
//
// The service's brain: a Core::BaseBrain that composes the whole service. Init reads the key
// store and creates the default configuration, opens the database engine and checks the
// component version, makes the event and schedule managers (preloading the block cache), the
// redundancy side (peer links, peer exchange, state controller) and the client front end; once
// started it checks the database connection every second (event 102 on a change) and follows
// the server's service state (event 110012, which empties the block cache). Also here: the
// controller base of the service, its controller ids, the database connection event and the
// request files every session's request table is built from (checked once in Init).
//
//   VelmarDbService::Brain brain(info);
//   ErrInfo err = brain.Init();      // fails without the database at component version 1
//   brain.Start(); ... brain.Stop(); brain.Deinit();
//
// Init, Start, Stop and Deinit run on the main thread; the handlers on the brain thread; the
// managers are shared with the worker threads and lock for themselves.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/brain_events.h"
#include "base/debug_log.h"
#include "base/err_info.h"
#include "core/base_brain.h"
#include "core/controller.h"
#include "core/redundancy_config.h"
#include "dbengine/db_schedule.h"
#include "dbmodel/msg/db_service_event.h"
#include "dbservice/files/settings_manager.h"
#include "dbservice/patterns_manager.h"
#include "dbservice/play_log_manager.h"

namespace VelmarDbService {

class EventManager;
class ScheduleManager;
class ServiceTcpClient;
class Brain;

// One request file's part of a session's request table (AddScheduleRequests and the like).
using RequestFile = void (*)(ServiceTcpClient& session, Brain& brain);
// The service's request files, in the order they fill each table.
std::vector<RequestFile> ServiceRequestFiles();

// The component name the database's `components` table is asked for, and the version needed.
extern const std::pair<std::wstring, uint32_t> VelmarDbComponent;

constexpr uint32_t kEvDbConnection = 102;

class DbConnectionEvent : public Sync::Event {
 public:
  explicit DbConnectionEvent(bool isConnected) : Sync::Event(kEvDbConnection), connected(isConnected) {}

  bool connected;
};

enum class ControllerId : uint32_t { NetworkMessageController = 2 };
// The redundancy state controller sits in the controller table under this plain number.
constexpr uint32_t kRedundancyControllerId = 1;

// The new state an event 110012 carries; null for a payload of another class.
const Redundancy::RedundancyStateInfo* NewServicesState(const Sync::Event& event);

class Controller : public Core::Controller<Brain, ControllerId> {
 public:
  Controller(Brain& brain, ControllerId id)
      : Core::Controller<Brain, ControllerId>(brain, id, Sync::EvBrainStarted, Sync::EvBrainStopping) {}

  // Removes the key-store subscriptions from the direct store (the brain's Deinit).
  void DropSubscriptions() { Core::Controller<Brain, ControllerId>::_Cleanup(); }
};

class Brain : public Core::BaseBrain {
 public:
  explicit Brain(const Core::BaseBrainInfo& info, std::vector<RequestFile> requestFiles = ServiceRequestFiles());
  ~Brain() override;

  ErrInfo Init() override;
  ErrInfo Start() override;
  void Stop() override;
  void Deinit() override;

  // "ServiceConfig" and "CacheConfig" with their defaults when missing.
  void CheckKeyStorage();
  // The database part of "ServiceConfig" as a connection string (through the proxy).
  std::string GetConnectionString();

  // Set by a successful Init; shared with the client sessions.
  const std::shared_ptr<DbEngine::DbSchedule>& GetDbSchedule() const { return _dbSchedule; }
  const std::shared_ptr<EventManager>& GetEventManager() const { return _eventManager; }
  const std::shared_ptr<ScheduleManager>& GetScheduleManager() const { return _scheduleManager; }
  const std::shared_ptr<PatternsManager>& GetPatternsManager() const { return _patternsManager; }
  const std::shared_ptr<ElemPlayLogManager>& GetElemPlayLogManager() const { return _elemPlayLogManager; }
  const std::shared_ptr<SettingsManager>& GetSettingsManager() const { return _settingsManager; }
  // What fills each session's request table. Init fails when it registers a name twice.
  const std::vector<RequestFile>& GetRequestFiles() const { return _requestFiles; }

 private:
  ErrInfo _CheckRequestTable();
  void _CreateRedundancySide();
  void _CheckDbConnection();
  void _OnServicesStateChanged(const Sync::Event& event);

  std::shared_ptr<IDebugLog> _log;
  const std::vector<RequestFile> _requestFiles;
  std::shared_ptr<DbEngine::DbSchedule> _dbSchedule;
  std::shared_ptr<EventManager> _eventManager;
  std::shared_ptr<ScheduleManager> _scheduleManager;
  std::shared_ptr<PatternsManager> _patternsManager;
  std::shared_ptr<ElemPlayLogManager> _elemPlayLogManager;
  std::shared_ptr<SettingsManager> _settingsManager;
  bool _lastDbConnected = true;
  Redundancy::ServicesControl _lastServicesControl = Redundancy::ServicesControl::Inactive;
};

}  // namespace VelmarDbService
