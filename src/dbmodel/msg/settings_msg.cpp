/*
 * Maps the stored-settings messages to and from JSON through constant field tables. Each message
 * class gets a Description that ties it to its table, and the rows are worked through in order,
 * each with its own write and read function. Plain members and named enums need just a row. A
 * settings record takes two: CreateByType puts a new object into the message and ReadRecord fills
 * it later, so the "type" row has to stand before the record row.
 */
#include "dbmodel/msg/settings_msg.h"

namespace Network {
namespace {

using namespace VelmarDbServiceCommon::Fields;
using VelmarDbServiceCommon::Fields::detail::Passed;
using VelmarDbServiceCommon::SettingStorageTypesToStr;
using VelmarDbServiceCommon::SettingTypes;
using VelmarDbServiceCommon::StrToSettingStorageTypes;

// A storage type travels as its name. Text that names none, such as "Disk", reads as DbStorage,
// the first entry here, and does not fail the message.
constexpr VelmarDbServiceCommon::EnumBinding<SettingStorageTypes> kStorageType{
    SettingStorageTypes::DbStorage, &SettingStorageTypesToStr, &StrToSettingStorageTypes};

// The record of a write or a read reply stands inline and its kind comes from "type": reading
// makes the record first (missingText set: a failure when "type" names no kind), the record's
// own field reads and writes its keys (missingText set: a failure when there is no record).
template <class R>
bool SkipWrite(const R&, JSON::Value&, const Field<R>&, ErrInfo&) {
  // The record's own Serialize puts "type" into the same object, so this row has nothing to add. A
  // message without a record therefore carries no "type" at all.
  return true;
}

template <class R>
bool CreateByType(R& m, const JSON::Value& in, const Field<R>& f, ErrInfo& err) {
  // Find is asked only of an object; other JSON values count as having no "type".
  const JSON::Value* type = in.Type() == JSON::Object ? in.Find(f.key) : nullptr;
  // A missing "type" and one that is not a string, such as 7, both become Undefined, so the single
  // null check below covers them.
  const SettingTypes kind = type && type->Type() == JSON::String
                                ? VelmarDbServiceCommon::StrToSettingTypes(static_cast<std::wstring_view>(*type))
                                : SettingTypes::Undefined;
  // The old record is replaced before the check. A reused message that meets a bad "type" ends up
  // with no record, not with the previous one's data.
  m.settings = VelmarDbServiceCommon::CreateSettingsByType(kind);
  if (m.settings || !f.missingText) return true;
  err.SetErrorDirect(f.missingText);
  return false;
}

template <class R>
bool WriteRecord(const R& m, JSON::Value& out, const Field<R>& f, ErrInfo& err) {
  // This starts without an error, so a row with neither a record nor a missingText succeeds and
  // writes nothing.
  ErrInfo inner(__func__, __FILE__, __LINE__);
  // The record writes into the message's own object, so its keys must not clash with the
  // message's, such as "with_data_notify".
  if (m.settings) inner = m.settings->Serialize(out);
  else if (f.missingText) inner.SetErrorDirect(f.missingText);
  return Passed(inner, err);
}

// Hands the whole message object to the record, which picks out its own keys. An empty pointer
// passes here because CreateByType has already refused the message where a record is required.
template <class R>
bool ReadRecord(R& m, const JSON::Value& in, const Field<R>&, ErrInfo& err) {
  if (!m.settings) return true;
  return Passed(m.settings->Deserialize(in), err);
}

constexpr wchar_t kNoKind[] = L"Can`t create settings by type";
constexpr wchar_t kNoRecord[] = L"Settings record not set";

// Serves both update and append, which name their members alike. kNoKind can stop only a read and
// kNoRecord only a write.
template <class R>
constexpr Field<R> kWrite[] = {
    {L"type", &SkipWrite<R>, &CreateByType<R>, Policy::Default, kNoKind},
    Member<&R::with_data_notify>(L"with_data_notify"),
    {nullptr, &WriteRecord<R>, &ReadRecord<R>, Policy::Default, kNoRecord},
};
template <class R>
constexpr Field<R> kWriteResult[] = {
    Member<&R::time_stamp>(L"time_stamp"),
    Member<&R::result>(L"result"),
};
template <class R>
constexpr Field<R> kKeyAndStorage[] = {
    Member<&R::key>(L"key"),
    Enum<&R::storage_type, &kStorageType>(L"storage_type"),
};
template <class R>
constexpr Field<R> kHandle[] = {Member<&R::handle_id>(L"handle_id")};

using SelectByKey = JsonMsgSelectSettingsByKey;
using SelectResult = JsonMsgSelectSettingsByKeyResult;
using SyncMaster = JsonMsgIsSyncMaster;
using SyncMasterResult = JsonMsgIsSyncMasterResult;
using TimeResult = JsonMsgGetTimeModifyResult;
using Event = JsonMsgSettingsChangedEvent;

// Policy::True makes an absent "is_text_data" read as true, in line with the member's initial
// value.
constexpr Field<SelectByKey> kSelectByKey[] = {
    Member<&SelectByKey::key>(L"key"),
    Member<&SelectByKey::is_text_data>(L"is_text_data", Policy::True),
    Enum<&SelectByKey::storage_type, &kStorageType>(L"storage_type"),
};
// No record is an ordinary answer here.
constexpr Field<SelectResult> kSelectResult[] = {
    {L"type", &SkipWrite<SelectResult>, &CreateByType<SelectResult>},
    {nullptr, &WriteRecord<SelectResult>, &ReadRecord<SelectResult>},
};
constexpr Field<TimeResult> kTimeResult[] = {Member<&TimeResult::TimeStamp>(L"TimeStamp")};
// Policy::Keep leaves Force as it was when the key gives no usable value, so a reused message
// carries its old flag over.
constexpr Field<SyncMaster> kSyncMaster[] = {
    Member<&SyncMaster::Key>(L"Key"),
    Member<&SyncMaster::OwnerId>(L"OwnerId"),
    Member<&SyncMaster::Force>(L"Force", Policy::Keep),
};
constexpr Field<SyncMasterResult> kSyncMasterResult[] = {
    Member<&SyncMasterResult::IsResourceOwner>(L"IsResourceOwner", Policy::Keep),
};
// The event has no key of its own: its keys lie directly in the message object.
constexpr Field<Event> kEvent[] = {Inline<&Event::event>()};

}  // namespace

// With constinit the description exists before any run-time initialization, so static objects
// elsewhere can use these messages whatever the start order. A table that needed run-time work
// would not compile.
constinit const MsgDescription<JsonMsgUpdateSettings> JsonMsgUpdateSettings::Description{
    true, kWrite<JsonMsgUpdateSettings>};
constinit const MsgDescription<JsonMsgAppendSettings> JsonMsgAppendSettings::Description{
    true, kWrite<JsonMsgAppendSettings>};
constinit const MsgDescription<JsonMsgUpdateSettingsResult> JsonMsgUpdateSettingsResult::Description{
    true, kWriteResult<JsonMsgUpdateSettingsResult>};
constinit const MsgDescription<JsonMsgAppendSettingsResult> JsonMsgAppendSettingsResult::Description{
    true, kWriteResult<JsonMsgAppendSettingsResult>};
constinit const MsgDescription<SelectByKey> SelectByKey::Description{true, kSelectByKey};
constinit const MsgDescription<SelectResult> SelectResult::Description{true, kSelectResult};
constinit const MsgDescription<JsonMsgSettingsDelete> JsonMsgSettingsDelete::Description{
    true, kKeyAndStorage<JsonMsgSettingsDelete>};
constinit const MsgDescription<JsonMsgGetTimeModify> JsonMsgGetTimeModify::Description{
    true, kKeyAndStorage<JsonMsgGetTimeModify>};
constinit const MsgDescription<TimeResult> TimeResult::Description{true, kTimeResult};
constinit const MsgDescription<SyncMaster> SyncMaster::Description{true, kSyncMaster};
constinit const MsgDescription<SyncMasterResult> SyncMasterResult::Description{true, kSyncMasterResult};
// A subscribe request has no keys beyond those shared by messages, hence the empty table.
constinit const MsgDescription<JsonMsgSettingsSubscribe> JsonMsgSettingsSubscribe::Description{true, {}};
constinit const MsgDescription<JsonMsgSettingsSubscribeResult> JsonMsgSettingsSubscribeResult::Description{
    true, kHandle<JsonMsgSettingsSubscribeResult>};
constinit const MsgDescription<JsonMsgSettingsUnSubscribe> JsonMsgSettingsUnSubscribe::Description{
    true, kHandle<JsonMsgSettingsUnSubscribe>};
constinit const MsgDescription<Event> Event::Description{true, kEvent};

}  // namespace Network
