/*
 * Describes the service-settings and redundancy messages for reading and writing JSON. Most rows
 * use the stock field helpers, but the settings answer pairs its own writer with the stock reader,
 * so the two directions differ on purpose. Messages with the same single member share a table
 * template.
 */
#include "dbmodel/msg/service_msg.h"

#include <string>
#include <string_view>

namespace Network {
namespace {

using namespace VelmarDbServiceCommon::Fields;
using VelmarDbServiceCommon::Fields::detail::Passed;
using Redundancy::ServicesControl;

ServicesControl ControlFromName(std::wstring_view name) { return Redundancy::Str2ServicesControl(std::wstring(name)); }

// Inactive is what a member gets when the value can't be read: both the number 5 and the unknown
// name "Nope" end there without an error.
constexpr VelmarDbServiceCommon::EnumBinding<ServicesControl> kServicesControl{
    ServicesControl::Inactive, &Redundancy::ServicesControl2Str, &ControlFromName};

using SettingsResult = JsonMsgServiceSettingsResult;
using StateEvent = JsonMsgRedundancyStateChangedEvent;

// Any logged-in client may ask, so the database password stays home; the key keeps its place.
bool WriteWithoutPassword(const SettingsResult& m, JSON::Value& out, const Field<SettingsResult>&, ErrInfo& err) {
  // A copy is changed because the message must keep its own password; only the written JSON loses
  // it.
  VelmarDbServiceCommon::ServiceSettings shown = m.settings;
  shown.service_db_config.DbPassword.clear();
  return Passed(shown.Serialize(out), err);
}

// The null key marks an inline record with no key of its own. Only the reader is borrowed from
// Inline, so a password present in the input is still read in full.
constexpr Field<SettingsResult> kSettingsResult[] = {
    {nullptr, &WriteWithoutPassword, Inline<&SettingsResult::settings>().read},
};
// A field table is typed by its message class, so the template makes one table per message while
// the key and binding are stated once.
template <class R>
constexpr Field<R> kControl[] = {Enum<&R::services_control, &kServicesControl>(L"services_control")};
template <class R>
constexpr Field<R> kHandle[] = {Member<&R::handle_id>(L"handle_id")};
// The key must be present, but an empty object is enough and gives a default state.
constexpr Field<StateEvent> kStateEvent[] = {
    Nested<&StateEvent::redundancy_state>(L"redundancy_state", L"Can`t find redundancy_state"),
};

}  // namespace

constinit const MsgDescription<JsonMsgServiceSettings> JsonMsgServiceSettings::Description{true, {}};
constinit const MsgDescription<SettingsResult> SettingsResult::Description{true, kSettingsResult};
constinit const MsgDescription<JsonMsgGetRedundancyModeResult> JsonMsgGetRedundancyModeResult::Description{
    true, kControl<JsonMsgGetRedundancyModeResult>};
constinit const MsgDescription<JsonMsgRedundancyMode> JsonMsgRedundancyMode::Description{
    true, kControl<JsonMsgRedundancyMode>};
constinit const MsgDescription<JsonMsgRedundancyStateSubscribe> JsonMsgRedundancyStateSubscribe::Description{true, {}};
constinit const MsgDescription<JsonMsgRedundancyStateSubscribeResult>
    JsonMsgRedundancyStateSubscribeResult::Description{true, kHandle<JsonMsgRedundancyStateSubscribeResult>};
constinit const MsgDescription<JsonMsgRedundancyStateUnSubscribe> JsonMsgRedundancyStateUnSubscribe::Description{
    true, kHandle<JsonMsgRedundancyStateUnSubscribe>};
constinit const MsgDescription<StateEvent> StateEvent::Description{true, kStateEvent};

}  // namespace Network
