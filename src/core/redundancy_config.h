// redundancy_config.h
//
// What the server pair shares: its stored configuration "ServerRedundancyConfig", this
// server's stored running state "ServerOperationState", the enumerations of redundancy with
// their text names, the control-command event and the link-state queries of the peer message
// exchange. The brain keeps both values in its key store.
//
//   auto cfg = store->GetValue<Redundancy::ServerRedundancyConfigValue>(
//       Redundancy::GetRedundancyConfigStorageKey());
//   if (cfg && cfg->OperationMode == Redundancy::ServerRunningMode::Standalone) ...
//
// Name tables are built before main and read-only afterwards: any thread may convert.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/brain_events.h"
#include "base/err_info.h"
#include "base/json_value.h"
#include "base/uuid.h"
#include "storage/stored_value.h"

namespace Redundancy {

enum class ServerRunningState : uint32_t { Stopped = 0, Selection = 1, Standby = 2, Active = 3, Failure = 4 };
enum class ServerRunningMode : uint32_t { Offline = 0, Standalone = 1, Redundancy = 2 };
enum class ServicesControl : uint32_t { Inactive = 0, Standby = 1, Active = 2 };
enum class RedundancyRole : uint32_t { A = 0, B = 1 };
enum class ServerNoPeerBehavior : uint32_t { GoFailure = 0, GoActive = 1 };
enum class RedundancyConnectionState : uint32_t {
  StateDisconnected = 0,
  StateConnectSent = 1,
  WaitConnect = 2,
  StateConnected = 3,
};
enum class RedundancyControlCmd : uint32_t { GoActive = 0, GoStandby = 1, ClearStorage = 2, SetupStorage = 3 };

const std::wstring& ServerOpState2Str(ServerRunningState v);
const std::wstring& ServerNoPeerBehavior2Str(ServerNoPeerBehavior v);
const std::wstring& ServicesControl2Str(ServicesControl v);
const std::wstring& RedundancyRole2Str(RedundancyRole v);
const std::wstring& ServerOpMode2Str(ServerRunningMode v);
const std::wstring& RedundancyConnState2Str(RedundancyConnectionState v);
ServerRunningState Str2ServerOpState(const std::wstring& text);
ServerNoPeerBehavior Str2ServerNoPeerBehavior(const std::wstring& text);
ServicesControl Str2ServicesControl(const std::wstring& text);
RedundancyRole Str2RedundancyRole(const std::wstring& text);
std::optional<RedundancyRole> Str2RedundancyRoleOpt(const std::wstring& text);
ServerRunningMode Str2ServerOpMode(const std::wstring& text);
RedundancyConnectionState Str2RedundancyConnState(const std::wstring& text);

extern const wchar_t ServerRedundancyConfigTypeId[];  // "ServerRedundancyConfig"
extern const wchar_t ServerOperationStateTypeId[];    // "ServerOperationState"
const std::wstring& GetRedundancyConfigStorageKey();
const std::wstring& GetServerOperationStateStorageKey();

struct ServerRedundancyConfig {
  std::wstring RedundancyIpAddrA0 = L"127.0.0.1";
  std::wstring RedundancyIpAddrA1 = L"127.0.0.3";
  std::wstring RedundancyIpAddrB0 = L"127.0.0.2";
  std::wstring RedundancyIpAddrB1 = L"127.0.0.4";
  uint32_t RedundancyServerPort = 15355;
  bool RedundancySecureTCP = true;
  RedundancyRole Role = RedundancyRole::A;
  ServerRunningMode OperationMode = ServerRunningMode::Standalone;
  ServerNoPeerBehavior NoPeerBehavior = ServerNoPeerBehavior::GoActive;

  void GetToJson(JSON::Value& out) const;
  bool SetFromJson(const JSON::Value& in);  // always true; each member on its own
  // "RedundancySecureTCP" takes no part.
  bool operator==(const ServerRedundancyConfig& o) const;
};

struct ServerOperationState {
  ServerRunningState RunningState = ServerRunningState::Stopped;
  Random::UUIDdata ConfigGUID;
  uint64_t Generation = 0;

  void GetToJson(JSON::Value& out) const;
  bool SetFromJson(const JSON::Value& in);  // always true
  ServicesControl GetServicesControlStateInRedundancyMode() const;
  void InitConfig();
  void InitConfigKeepState();
  void ClearConfig();
  void ClearConfigKeepState();
  bool operator==(const ServerOperationState& o) const;
};

// The pair's services and running states as the server reports them: the payload of event
// 110012 and the "redundancy_state" object of the client push.
struct RedundancyStateInfo {
  ServicesControl selfState = ServicesControl::Inactive;
  ServicesControl peerState = ServicesControl::Inactive;
  ServerRunningState selfRunningState = ServerRunningState::Stopped;
  ServerRunningState peerRunningState = ServerRunningState::Stopped;
  bool synchronizedFlag = false;  // this server's generation is at least the peer's
  bool failureFlag = false;       // this server's running state is Failure

  ErrInfo Serialize(JSON::Value& out) const;  // the six keys; always succeeds
  // Never fails: a missing or mistyped key reads as Inactive, Stopped or false; a name
  // without a value as Inactive (services) or Failure (running state).
  ErrInfo Deserialize(const JSON::Value& in);
  bool operator==(const RedundancyStateInfo& o) const = default;
};

using ServerRedundancyConfigValue = Storage::Value<ServerRedundancyConfig, ServerRedundancyConfigTypeId, true>;
using ServerOperationStateValue = Storage::Value<ServerOperationState, ServerOperationStateTypeId, true>;

// 110011: asks the redundancy state machine to act, on the brain thread.
class ServerControlOperationStateEvent : public Sync::Event {
 public:
  explicit ServerControlOperationStateEvent(RedundancyControlCmd c) : Sync::Event(Sync::EvRedundancyControl), cmd(c) {}

  RedundancyControlCmd cmd;
};

// The peer message exchange: the main link (the connection the own server accepted) and the
// reserve link (the own outgoing connection). Every operation runs on the brain thread.
class IRedundancyMessageXchange {
 public:
  virtual ~IRedundancyMessageXchange() = default;
  // Builds a fresh JSON exchange for the configuration in force.
  virtual ErrInfo InitStart() = 0;
  // Starts the own server and dials the peer for whichever link is down.
  virtual ErrInfo Connect() = 0;
  virtual void Disconnect() = 0;
  virtual unsigned GetNumActConnections() const = 0;
  virtual void StopCleanup() = 0;
  virtual void SendRedundancy(ServerRunningState state, const Random::UUIDdata& guid, uint64_t generation) = 0;
  virtual void SendStorage(const std::vector<Storage::NotifyStruct>& items, uint64_t generation,
                           const Random::UUIDdata& guid, bool whole) = 0;
  virtual void SendGoStandby() = 0;
  virtual void SendOk(unsigned msgId) = 0;
  virtual void SendError(unsigned msgId, const wchar_t* text) = 0;
  virtual RedundancyConnectionState GetMainLinkState() const = 0;
  virtual RedundancyConnectionState GetReserveLinkState() const = 0;
};

}  // namespace Redundancy
