/*
 * Converts the redundancy enums to and from text, and the redundancy settings, operation state and
 * state report to and from JSON. The name tables feed both directions, and the JSON code goes
 * through the text converters, so enum values are stored as names. Reading is lenient: a missing
 * member or one of the wrong type gives a default or leaves the field as it was, and is not
 * reported. ServerOperationState also manages a configuration's identity, a GUID with a generation
 * number, and derives from it whether services may run.
 */
#include "core/redundancy_config.h"

#include <climits>

#include "base/enum_convert.h"

namespace Redundancy {

// These strings also serve as the storage keys, through kConfigKey and kStateKey, so changing one
// changes where its value is looked up.
const wchar_t ServerRedundancyConfigTypeId[] = L"ServerRedundancyConfig";
const wchar_t ServerOperationStateTypeId[] = L"ServerOperationState";

namespace {

// The tables serve both directions: changing a text here changes the JSON written, and JSON
// holding the former text then reads as the fallback value.
const cmn::EnumConvert<ServerRunningState> kStateNames({{ServerRunningState::Stopped, L"Stopped"},
                                                         {ServerRunningState::Selection, L"Selection"},
                                                         {ServerRunningState::Standby, L"Standby"},
                                                         {ServerRunningState::Active, L"Active"},
                                                         {ServerRunningState::Failure, L"Failure"}});
const cmn::EnumConvert<ServerRunningMode> kModeNames({{ServerRunningMode::Offline, L"Offline"},
                                                       {ServerRunningMode::Standalone, L"Standalone"},
                                                       {ServerRunningMode::Redundancy, L"Redundancy"}});
const cmn::EnumConvert<ServicesControl> kControlNames({{ServicesControl::Inactive, L"Inactive"},
                                                        {ServicesControl::Standby, L"Standby"},
                                                        {ServicesControl::Active, L"Active"}});
const cmn::EnumConvert<RedundancyConnectionState> kConnNames(
    {{RedundancyConnectionState::StateDisconnected, L"StateDisconnected"},
     {RedundancyConnectionState::StateConnectSent, L"StateConnectSent"},
     {RedundancyConnectionState::WaitConnect, L"WaitConnect"},
     {RedundancyConnectionState::StateConnected, L"StateConnected"}});
// Named objects rather than literals at the point of use, because the converters return references
// that must stay valid.
const std::wstring kInvalid = L"Invalid";
const std::wstring kUnknownConn = L"UnknownConnState";
const std::wstring kRoleA = L"A";
const std::wstring kRoleB = L"B";
const std::wstring kGoActive = L"GoActive";
const std::wstring kGoFailure = L"GoFailure";
const std::wstring kConfigKey = ServerRedundancyConfigTypeId;
const std::wstring kStateKey = ServerOperationStateTypeId;

// No code here refers to these two objects again; they exist for what their constructors do during
// static initialization, so do not remove them as unused.
const ServerRedundancyConfigValue::AutoRegister kConfigReg;
const ServerOperationStateValue::AutoRegister kStateReg;

// Covers enum values that the table does not list, for which it yields an empty name. The result
// refers to the table's text or to fallback, so fallback must not be a temporary.
template <class E>
const std::wstring& NameOr(const cmn::EnumConvert<E>& table, E v, const std::wstring& fallback) {
  const std::wstring& name = table.ToStr(v);
  return name.empty() ? fallback : name;
}

// The member's text; empty when absent or not a string.
std::wstring TextOf(const JSON::Value& in, const wchar_t* key) {
  const JSON::Value* m = in.Type() == JSON::Object ? in.Find(key) : nullptr;
  if (m == nullptr || m->Type() != JSON::String) return std::wstring();
  return static_cast<const std::wstring&>(*m);
}

// The pointer leads into in and is valid only as long as in is left alone. A number held as
// JSON::Double, or as text, counts as absent.
const JSON::Value* IntegerOf(const JSON::Value& in, const wchar_t* key) {
  const JSON::Value* m = in.Type() == JSON::Object ? in.Find(key) : nullptr;
  return m != nullptr && m->Type() == JSON::Integer ? m : nullptr;
}

}  // namespace

const std::wstring& ServerOpState2Str(ServerRunningState v) { return NameOr(kStateNames, v, kInvalid); }
const std::wstring& ServerOpMode2Str(ServerRunningMode v) { return NameOr(kModeNames, v, kInvalid); }
const std::wstring& ServicesControl2Str(ServicesControl v) { return NameOr(kControlNames, v, kInvalid); }
const std::wstring& RedundancyConnState2Str(RedundancyConnectionState v) {
  return NameOr(kConnNames, v, kUnknownConn);
}
const std::wstring& RedundancyRole2Str(RedundancyRole v) { return v == RedundancyRole::B ? kRoleB : kRoleA; }
const std::wstring& ServerNoPeerBehavior2Str(ServerNoPeerBehavior v) {
  return v == ServerNoPeerBehavior::GoActive ? kGoActive : kGoFailure;
}

// Text that is not in a table falls back to a value that keeps services from running: Failure,
// Offline, Inactive or StateDisconnected. The round trip is therefore not exact for an unlisted
// state, which is written as "Invalid" and read back as Failure.
ServerRunningState Str2ServerOpState(const std::wstring& t) { return kStateNames.FromStr(t, ServerRunningState::Failure); }
ServerRunningMode Str2ServerOpMode(const std::wstring& t) { return kModeNames.FromStr(t, ServerRunningMode::Offline); }
ServicesControl Str2ServicesControl(const std::wstring& t) { return kControlNames.FromStr(t, ServicesControl::Inactive); }
RedundancyConnectionState Str2RedundancyConnState(const std::wstring& t) {
  return kConnNames.FromStr(t, RedundancyConnectionState::StateDisconnected);
}
RedundancyRole Str2RedundancyRole(const std::wstring& t) { return t == kRoleB ? RedundancyRole::B : RedundancyRole::A; }
// For callers that must tell bad text from a real role. The comparison is exact: "b" gives nullopt
// here, while Str2RedundancyRole turns it into A.
std::optional<RedundancyRole> Str2RedundancyRoleOpt(const std::wstring& t) {
  if (t == kRoleA) return RedundancyRole::A;
  if (t == kRoleB) return RedundancyRole::B;
  return std::nullopt;
}
ServerNoPeerBehavior Str2ServerNoPeerBehavior(const std::wstring& t) {
  return t == kGoActive ? ServerNoPeerBehavior::GoActive : ServerNoPeerBehavior::GoFailure;
}

const std::wstring& GetRedundancyConfigStorageKey() { return kConfigKey; }
const std::wstring& GetServerOperationStateStorageKey() { return kStateKey; }

void ServerRedundancyConfig::GetToJson(JSON::Value& out) const {
  // Drops whatever out held before, so no foreign members survive; RedundancyStateInfo::Serialize,
  // in contrast, adds to the existing value.
  out = JSON::Value();
  out[L"RedundancyIpAddrA0"] = RedundancyIpAddrA0;
  out[L"RedundancyIpAddrA1"] = RedundancyIpAddrA1;
  out[L"RedundancyIpAddrB0"] = RedundancyIpAddrB0;
  out[L"RedundancyIpAddrB1"] = RedundancyIpAddrB1;
  out[L"RedundancyServerPort"] = static_cast<unsigned int>(RedundancyServerPort);
  out[L"RedundancySecureTCP"] = RedundancySecureTCP;
  out[L"RedundancyRole"] = RedundancyRole2Str(Role);
  out[L"OperationMode"] = ServerOpMode2Str(OperationMode);
  out[L"NoPeerBehavior"] = ServerNoPeerBehavior2Str(NoPeerBehavior);
}

// An empty object is accepted and gives empty addresses, port 15355, role A, Offline and
// GoFailure. The result is true in every case, so it says nothing about whether the input was
// complete.
bool ServerRedundancyConfig::SetFromJson(const JSON::Value& in) {
  RedundancyIpAddrA0 = TextOf(in, L"RedundancyIpAddrA0");
  RedundancyIpAddrA1 = TextOf(in, L"RedundancyIpAddrA1");
  RedundancyIpAddrB0 = TextOf(in, L"RedundancyIpAddrB0");
  RedundancyIpAddrB1 = TextOf(in, L"RedundancyIpAddrB1");
  RedundancyServerPort = 15355;
  if (const JSON::Value* port = IntegerOf(in, L"RedundancyServerPort")) {
    const long v = static_cast<long>(*port);
    // Values outside the int range leave the default in place. Where long has 64 bits, 3000000000
    // is above INT_MAX (2147483647), so the port stays 15355.
    if (v >= INT_MIN && v <= INT_MAX) RedundancyServerPort = static_cast<uint32_t>(static_cast<int32_t>(v));
  }
  const JSON::Value* secure = in.Type() == JSON::Object ? in.Find(L"RedundancySecureTCP") : nullptr;
  if (secure != nullptr) {
    // Types other than these are not converted, so text such as "true" is ignored. In that case,
    // and when the conversion throws, the flag keeps its present value.
    const auto type = secure->Type();
    if (type == JSON::Literal || type == JSON::Integer || type == JSON::Double) {
      try {
        RedundancySecureTCP = static_cast<bool>(*secure);
      } catch (const std::exception&) {
      }
    }
  }
  Role = Str2RedundancyRole(TextOf(in, L"RedundancyRole"));
  OperationMode = Str2ServerOpMode(TextOf(in, L"OperationMode"));
  NoPeerBehavior = Str2ServerNoPeerBehavior(TextOf(in, L"NoPeerBehavior"));
  return true;
}

bool ServerRedundancyConfig::operator==(const ServerRedundancyConfig& o) const {
  return RedundancyIpAddrA0 == o.RedundancyIpAddrA0 && RedundancyIpAddrA1 == o.RedundancyIpAddrA1 &&
         RedundancyIpAddrB0 == o.RedundancyIpAddrB0 && RedundancyIpAddrB1 == o.RedundancyIpAddrB1 &&
         RedundancyServerPort == o.RedundancyServerPort && Role == o.Role && OperationMode == o.OperationMode &&
         NoPeerBehavior == o.NoPeerBehavior;
}

void ServerOperationState::GetToJson(JSON::Value& out) const {
  out = JSON::Value();
  wchar_t guid[Random::UUIDdata::GetFormattedGuidSize() + 1];
  out[L"RunningState"] = ServerOpState2Str(RunningState);
  out[L"ConfigGUID"] = ConfigGUID.FormatGUID(guid);
  out[L"Generation"] = static_cast<unsigned long>(Generation);
}

bool ServerOperationState::SetFromJson(const JSON::Value& in) {
  RunningState = Str2ServerOpState(TextOf(in, L"RunningState"));
  Generation = 0;
  if (const JSON::Value* g = IntegerOf(in, L"Generation")) Generation = static_cast<unsigned long>(*g);
  const std::wstring guid = TextOf(in, L"ConfigGUID");
  // Parsed into a temporary first, so that text which cannot be read does not disturb ConfigGUID;
  // missing text leaves it unchanged too. Generation, by contrast, has already gone back to 0 if
  // it was absent.
  Random::UUIDdata read;
  if (!guid.empty() && read.ReadGUID(guid.c_str(), nullptr)) ConfigGUID = read;
  return true;
}

// The GUID is tested first: without a configuration even a state of Active gives Inactive. With
// one, Standby and Active map to their namesakes, and Stopped, Selection and Failure give
// Inactive.
ServicesControl ServerOperationState::GetServicesControlStateInRedundancyMode() const {
  if (ConfigGUID == Random::UUIDdata()) return ServicesControl::Inactive;
  if (RunningState == ServerRunningState::Standby) return ServicesControl::Standby;
  if (RunningState == ServerRunningState::Active) return ServicesControl::Active;
  return ServicesControl::Inactive;
}

void ServerOperationState::InitConfig() {
  RunningState = ServerRunningState::Stopped;
  InitConfigKeepState();
}

// Starts a new configuration identity at generation 1 and leaves RunningState alone. A further
// call generates another GUID, so the state no longer compares equal to a copy taken before.
void ServerOperationState::InitConfigKeepState() {
  Generation = 1;
  ConfigGUID.Generate();
}

void ServerOperationState::ClearConfig() {
  RunningState = ServerRunningState::Stopped;
  ClearConfigKeepState();
}

// A default GUID is the mark for "no configuration" that GetServicesControlStateInRedundancyMode
// tests. A state that was Active stays Active here, but its services control becomes Inactive at
// once.
void ServerOperationState::ClearConfigKeepState() {
  ConfigGUID = Random::UUIDdata();
  Generation = 0;
}

bool ServerOperationState::operator==(const ServerOperationState& o) const {
  return RunningState == o.RunningState && ConfigGUID == o.ConfigGUID && Generation == o.Generation;
}

}  // namespace Redundancy

namespace Redundancy {

ErrInfo RedundancyStateInfo::Serialize(JSON::Value& out) const {
  out[L"self_state"] = ServicesControl2Str(selfState);
  out[L"peer_state"] = ServicesControl2Str(peerState);
  out[L"self_running_state"] = ServerOpState2Str(selfRunningState);
  out[L"peer_running_state"] = ServerOpState2Str(peerRunningState);
  out[L"synchronized_flag"] = synchronizedFlag;
  out[L"failure_flag"] = failureFlag;
  return ErrInfo(__func__, __FILE__, __LINE__);
}

namespace {

ServicesControl ControlOf(const JSON::Value& in, const wchar_t* key) {
  const JSON::Value* m = in.Type() == JSON::Object ? in.Find(key) : nullptr;
  if (m == nullptr || m->Type() != JSON::String) return ServicesControl::Inactive;
  return Str2ServicesControl(static_cast<const std::wstring&>(*m));
}

// Absent and unknown differ: a missing member or one that is not a string gives Stopped, while a
// string outside the table, such as "Bogus", gives Failure through Str2ServerOpState.
ServerRunningState RunningStateOf(const JSON::Value& in, const wchar_t* key) {
  const JSON::Value* m = in.Type() == JSON::Object ? in.Find(key) : nullptr;
  if (m == nullptr || m->Type() != JSON::String) return ServerRunningState::Stopped;
  return Str2ServerOpState(static_cast<const std::wstring&>(*m));
}

// A missing flag, or one given as text, counts as false.
bool FlagOf(const JSON::Value& in, const wchar_t* key) {
  const JSON::Value* m = in.Type() == JSON::Object ? in.Find(key) : nullptr;
  if (m == nullptr) return false;
  const auto type = m->Type();
  return (type == JSON::Literal || type == JSON::Integer || type == JSON::Double) && static_cast<bool>(*m);
}

}  // namespace

// Assigns all six fields whatever the input holds, so nothing of an earlier report remains; for
// input that is not an object the result is Inactive, Stopped and false throughout.
ErrInfo RedundancyStateInfo::Deserialize(const JSON::Value& in) {
  selfState = ControlOf(in, L"self_state");
  peerState = ControlOf(in, L"peer_state");
  selfRunningState = RunningStateOf(in, L"self_running_state");
  peerRunningState = RunningStateOf(in, L"peer_running_state");
  synchronizedFlag = FlagOf(in, L"synchronized_flag");
  failureFlag = FlagOf(in, L"failure_flag");
  return ErrInfo(__func__, __FILE__, __LINE__);
}

}  // namespace Redundancy
