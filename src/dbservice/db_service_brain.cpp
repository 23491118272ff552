/*
 * Builds the service in a fixed order and takes it down again. Init completes the stored
 * configuration, compares the database's component version, makes the managers, tries out the
 * request table and only then adds the redundancy and client controllers, so a failed check
 * returns before either is added. From then on two handlers work on events: one polls the database
 * connection and announces a change, the other resets the schedule cache when this server's own
 * state changes. Both compare with a remembered value, so a repeated state has no effect.
 */
#include "dbservice/db_service_brain.h"

#include <time.h>

#include <cerrno>

#include "base/string_format.h"
#include "dbservice/blocks/schedule_manager.h"
#include "dbservice/clients/network_message_controller.h"
#include "dbservice/event_manager.h"
#include "dbservice/requests/download_requests.h"
#include "dbservice/requests/pattern_requests.h"
#include "dbservice/requests/play_log_requests.h"
#include "dbservice/requests/redundancy_mode_requests.h"
#include "dbservice/requests/schedule_requests.h"
#include "dbservice/requests/service_tcp_client.h"
#include "dbservice/requests/settings_requests.h"
#include "dbservice/service_config.h"
#include "diag/environment.h"
#include "net/net_factory.h"
#include "redundancy/redundancy_message_xchange.h"
#include "redundancy/redundancy_state_controller.h"

namespace VelmarDbService {

// Init tests the version for equality, so a database at version 2 is refused just as one at 0 is.
const std::pair<std::wstring, uint32_t> VelmarDbComponent{L"VelmarDbService", 1};

std::vector<RequestFile> ServiceRequestFiles() {
  return {AddScheduleRequests, AddPatternRequests,        AddPlayLogRequests,
          AddSettingsRequests, AddRedundancyModeRequests, AddDownloadRequests};
}

namespace {

// Stores the default value of the type under its own key unless one of that type is there.
void EnsureValue(Storage::IKeyStorage& store, const wchar_t* typeId, const wchar_t* operationName) {
  auto found = store.GetAnyTypeValue(typeId);
  if (found && found->GetTypeId() == typeId) return;
  std::shared_ptr<const Storage::ValueBase> value(Storage::ValueBase::CreateNewValue(typeId));
  // No value could be made for this type id: the store stays as it was.
  if (!value) return;
  store.SetAnyTypeValue(typeId, value, Storage::OperationInfo::CreateSystem(operationName));
}

// A "ServiceConfig" written without the login word (a deployment script writes the database
// part only) gets this first start's word stored: later starts no longer follow the variable.
void StoreInitialWord(Storage::IKeyStorage& store) {
  auto config = store.GetValue<ServiceConfigValue>(ServiceConfigTypeId);
  // With nothing stored there is nothing to complete; the default is made by EnsureValue, which
  // runs next.
  if (!config || config->WordInFile) return;
  auto fixed = std::make_shared<ServiceConfigValue>();
  static_cast<ServiceConfig&>(*fixed) = *config;
  // Set after the copy, so it ends up true whatever the copied part held.
  fixed->WordInFile = true;
  store.SetAnyTypeValue(ServiceConfigTypeId, fixed, Storage::OperationInfo::CreateSystem(L"StoreInitialServiceWord"));
}

// Splits the time for nanosleep: 1500 ms become 1 s and 500000000 ns. A signal ends nanosleep
// early with EINTR and leaves the remaining time in "left", so the loop sleeps only the rest;
// another error ends it.
void SleepMs(long ms) {
  timespec left{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace

Brain::Brain(const Core::BaseBrainInfo& info, std::vector<RequestFile> requestFiles)
    : Core::BaseBrain(info), _log(Environment()->DebugLog()), _requestFiles(std::move(requestFiles)) {}

Brain::~Brain() = default;

void Brain::CheckKeyStorage() {
  // Comes before the defaults are made, so that it only completes a configuration that was already
  // stored.
  StoreInitialWord(*GetStorage());
  EnsureValue(*GetStorage(), ServiceConfigTypeId, L"CreateDefaultServiceConfig");
  EnsureValue(*GetStorage(), CacheConfigTypeId, L"CreateDefaultCacheConfig");
}

// Reads the store at each call and needs no database, so it also works after a failed Init. Empty
// when no configuration is stored.
std::string Brain::GetConnectionString() {
  auto config = GetStorageProxy()->GetValue<ServiceConfigValue>(ServiceConfigTypeId);
  return config ? config->DbConfig.GenerateConnectionString() : std::string();
}

ErrInfo Brain::Init() {
  ErrInfo err = Core::BaseBrain::Init();
  if (!err.IsOk()) return err;
  CheckKeyStorage();

  auto config = GetStorage()->GetValue<ServiceConfigValue>(ServiceConfigTypeId);
  DbEngine::DbSettings settings;
  if (config) {
    settings.server_type = config->DbConfig.DbType;
    settings.connection_timeout = config->DbConfig.DbConnectionTimeout;
    settings.pool_size = config->DbPoolSize;
  }
  settings.connection_string = GetConnectionString();
  auto engine = std::make_shared<DbEngine::DbEngineBase>(settings, _log);
  auto dbSchedule = std::make_shared<DbEngine::DbSchedule>(engine, _log);

  // When no database can be asked, the version reads 0, so this one comparison also stops a start
  // without a database.
  const uint32_t version = engine->GetComponentVersion(VelmarDbComponent.first);
  if (version != VelmarDbComponent.second) {
    ErrInfo versionErr("Init", __FILE__, __LINE__);
    versionErr.StrError(wstring_format(L"Component version v:%d is not equals of db version v:%d",
                                     static_cast<int>(VelmarDbComponent.second), static_cast<int>(version)));
    return versionErr;
  }
  // Members are set only from here on: after a version error the getters still return null
  // pointers.
  _dbSchedule = dbSchedule;
  _eventManager = std::make_shared<EventManager>();
  _scheduleManager = std::make_shared<ScheduleManager>(_dbSchedule, _eventManager);
  auto cacheConfig = GetStorage()->GetValue<CacheConfigValue>(CacheConfigTypeId);
  _scheduleManager->Init(cacheConfig ? static_cast<const CacheConfig&>(*cacheConfig) : CacheConfig());
  _patternsManager = std::make_shared<PatternsManager>(dbSchedule);
  _elemPlayLogManager = std::make_shared<ElemPlayLogManager>(dbSchedule, _eventManager);
  _settingsManager = std::make_shared<SettingsManager>(engine, _eventManager, _log,
                                                       config ? config->LocalRootPath : std::wstring());
  if (config) {
    _eventManager->SetMaxPerClient(config->MaxSubscriptionsPerClient);
    _eventManager->SetMaxSubscriptions(config->MaxSubscriptions);
    _settingsManager->SetMaxSyncMasterLeases(config->MaxSyncMasterLeases);
  }
  // Has to precede the controllers, so that a doubled name stops Init before the client side
  // exists.
  ErrInfo tableErr = _CheckRequestTable();
  if (!tableErr.IsOk()) return tableErr;

  _CreateRedundancySide();

  AddController(new NetworkMessageController(*this));
  AddEventHandler(Sync::EvNewSecond, [this](const Sync::Event&) { _CheckDbConnection(); });
  // Taken before the handler is added, so that a first event repeating the present state is not
  // mistaken for a change from the initial Inactive.
  _lastServicesControl = GetServicesControlState();
  AddEventHandler(Sync::EvRedundancyStateChanged, [this](const Sync::Event& e) { _OnServicesStateChanged(e); });
  return err;
}

ErrInfo Brain::Start() {
  ErrInfo err("Start", __FILE__, __LINE__);
  err = Core::BaseBrain::Start();
  return err;
}

void Brain::Stop() {
  // Fired while the base brain still runs, since the handlers of this event need it; the base Stop
  // comes last.
  DoVoidFuncSync([this] { FireSyncEvent(Sync::EvServiceStopping); });
  // Lets the redundancy links say goodbye before the queue stops.
  SleepMs(100);
  Core::BaseBrain::Stop();
}

void Brain::Deinit() {
  // Must run before the base Deinit, which deletes the controllers whose subscriptions are dropped
  // here. The cast passes over controllers that are not built on this service's own Controller
  // class.
  for (auto& [id, controller] : _controllers) {
    if (auto* own = dynamic_cast<Controller*>(controller)) own->DropSubscriptions();
  }
  Core::BaseBrain::Deinit();  // deletes the redundancy controller with the others
  // This pointer owns nothing and would dangle after the deletion.
  _redundancyController = nullptr;
}

// Every session builds the same table: one built here shows a name that two registrations
// claim, of which the client would only ever reach one.
ErrInfo Brain::_CheckRequestTable() {
  ServiceTcpClient probe(*this, std::wstring(), VelmarDbServiceCommon::ClientType::None);
  std::wstring text;
  for (const std::wstring& name : probe.DuplicateRequests())
    text += (text.empty() ? L"Request \"" : L"; request \"") + name + L"\" is registered twice";
  ErrInfo err("Init", __FILE__, __LINE__);
  if (!text.empty()) err.StrError(std::move(text));
  return err;
}

void Brain::_CreateRedundancySide() {
  auto config = GetRedundancyConfig();  // stored with its defaults when missing
  // A missing configuration counts as side A.
  const bool roleB = config && config->Role == Redundancy::RedundancyRole::B;
  std::shared_ptr<Network::INetManager> linkNet(Network::NetFactory::CreateNetManager(
      roleB ? L"Redundancy-Link-B" : L"Redundancy-Link-A", true, 0, false));
  Redundancy::RedundancyTune tune;
  tune.fireStorageHooks = 0;
  // Each server of a pair keeps its own service and cache configuration.
  tune.excludedTypeIds = {ServiceConfigTypeId, CacheConfigTypeId};
  // The exchange and the controller get the same settings, so "tune" has to be complete before
  // this call.
  _redundancyXchange = Redundancy::CreateRedundancyMessageXchange(*this, linkNet, tune);
  auto* controller = new Redundancy::RedundancyStateController(*this, kRedundancyControllerId, _redundancyXchange, tune);
  _redundancyController = controller;
  AddController(controller);
}

// The result points into the event, so it is valid only as long as the event lives.
const Redundancy::RedundancyStateInfo* NewServicesState(const Sync::Event& event) {
  const auto* changed = dynamic_cast<const Redundancy::ServerOperationStateChangedEvent*>(&event);
  return changed ? &changed->current : nullptr;
}

void Brain::_CheckDbConnection() {
  if (!_dbSchedule) return;
  const bool connected = _dbSchedule->Engine()->IsConnectionAvailable();
  // The remembered value starts as true: a first good check is silent and a first bad one is
  // announced. The results true, false, false, true fire two events, one for the loss and one for
  // the return.
  if (connected != _lastDbConnected) FireAsyncEvent(std::make_shared<DbConnectionEvent>(connected));
  _lastDbConnected = connected;
}

void Brain::_OnServicesStateChanged(const Sync::Event& event) {
  const Redundancy::RedundancyStateInfo* info = NewServicesState(event);
  // Only the server's own state counts: an event in which just the peer's state differs leaves the
  // cache alone.
  if (info == nullptr || info->selfState == _lastServicesControl) return;
  _lastServicesControl = info->selfState;
  if (_scheduleManager) _scheduleManager->ResetCache();
}

}  // namespace VelmarDbService
