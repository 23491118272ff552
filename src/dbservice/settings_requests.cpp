/*
 * Answers client requests about settings, redundancy, file ranges, schedule patterns and the play
 * log by handing them to a manager or to the brain and posting the outcome. AddSettingsRequests
 * binds message names to the free functions here, together with the object each one works on. A
 * function typically fills a typed result and sends it through Post, which adds the request's id.
 * Failures go out as an error message or as a value in the result, depending on the request.
 * Nothing is kept here between calls: the state belongs to the brain and its managers.
 */
#include "dbservice/settings_requests.h"

#include <stdexcept>

#include "base/utfconv.h"
#include "dbmodel/msg/pattern_msg.h"
#include "dbmodel/msg/play_log_msg.h"
#include "dbmodel/msg/schedule_msg.h"
#include "dbmodel/msg/service_msg.h"
#include "dbmodel/msg/settings_msg.h"
#include "dbservice/db_service_brain.h"
#include "dbservice/file_range.h"
#include "dbservice/internal/subscription_replies.h"
#include "dbservice/service_config.h"

namespace VelmarDbService {

namespace {

using Conn = ServiceTcpClient::Conn;
using VelmarDbServiceCommon::SettingStorageTypes;

// Sends a filled result. The id must be set before posting, because the client uses it to match
// the reply to its request. The outcome of the send is not passed back to the caller.
template <class Reply>
void Post(const Conn& conn, Reply& reply, uint32_t requestId) {
  reply.AckMsgId = requestId;
  conn->Post(reply).Silent();
}

// A failed query is not an empty answer: the client hears the engine's reason.
bool PostIfFailed(const Conn& conn, uint32_t requestId, ErrInfo& err) {
  // True means that an error reply has already gone out, so the caller has to return without
  // posting its own.
  if (err.IsOk()) return false;
  ServiceTcpClient::PostErrorMsg(conn, requestId, err.Silent().GetErrorStr());
  return true;
}

// A key without a UTF-8 form names neither a file nor a database record: the client hears why.
bool PostIfNotUnicode(const Conn& conn, uint32_t requestId, const std::wstring& key) {
  // The conversion is done only to see whether it throws, and its result is dropped. As above,
  // true tells the caller that the request has been answered.
  try {
    text::UTF16_UTF8(key);
    return false;
  } catch (const std::range_error&) {
  }
  ServiceTcpClient::PostErrorMsg(conn, requestId, L"Text is not valid Unicode");
  return true;
}

// Reads the stored configuration through the brain. The result can be null, and the two callers
// treat that differently: ServiceSettings reports a timeout, while DownloadFileRange answers that
// nothing was read.
std::shared_ptr<const ServiceConfigValue> ServiceConfigOf(Brain& brain) {
  return brain.GetStorageProxy()->GetValue<ServiceConfigValue>(ServiceConfigTypeId);
}

// Shared body of update and append. Reply comes first among the template parameters because it
// cannot be deduced, so callers name it and leave Request to the compiler.
template <class Reply, class Request>
void WriteSettings(SettingsManager& manager, const Request& request, const Conn& conn, bool append) {
  // The null test has to stay first, since the key is read through the pointer.
  if (!request.settings || PostIfNotUnicode(conn, request.MsgId, request.settings->key)) return;
  Reply reply;
  // A write that fails is still answered with a result whose result member is false, not with an
  // error message.
  reply.result = append ? manager.Append(request.settings, request.with_data_notify)
                        : manager.CreateOrUpdate(request.settings, request.with_data_notify);
  // Read only after the manager has run: it works on the same shared settings object, so a stamp
  // set during the write reaches the client.
  reply.time_stamp = request.settings->time_stamp;
  Post(conn, reply, request.MsgId);
}

void UpdateSettings(SettingsManager& manager, const Network::JsonMsgUpdateSettings& request, const Conn& conn) {
  WriteSettings<Network::JsonMsgUpdateSettingsResult>(manager, request, conn, false);
}

void AppendSettings(SettingsManager& manager, const Network::JsonMsgAppendSettings& request, const Conn& conn) {
  WriteSettings<Network::JsonMsgAppendSettingsResult>(manager, request, conn, true);
}

void SelectSettings(SettingsManager& manager, const Network::JsonMsgSelectSettingsByKey& request, const Conn& conn) {
  if (PostIfNotUnicode(conn, request.MsgId, request.key)) return;
  Network::JsonMsgSelectSettingsByKeyResult reply;
  // Only the database branch can report a failed query. A disk item that cannot be read, or
  // another storage type, leaves settings unset, and the client gets a result without an item.
  if (request.storage_type == SettingStorageTypes::DbStorage) {
    ErrInfo err("SelectSettings", __FILE__, __LINE__);
    reply.settings = manager.SelectDb(request.key, &err);
    if (PostIfFailed(conn, request.MsgId, err)) return;
  } else if (request.storage_type == SettingStorageTypes::DiskStorage) {
    reply.settings = manager.SelectFs(request.key, request.is_text_data);
  }
  Post(conn, reply, request.MsgId);
}

// Starts from false, so a storage type that is neither database nor disk ends in the same error as
// a delete that failed.
void DeleteSettings(SettingsManager& manager, const Network::JsonMsgSettingsDelete& request, const Conn& conn) {
  bool deleted = false;
  if (request.storage_type == SettingStorageTypes::DbStorage)
    deleted = manager.DeleteDb(request.key);
  else if (request.storage_type == SettingStorageTypes::DiskStorage)
    deleted = manager.DeleteFs(request.key);
  if (!deleted) return ServiceTcpClient::PostErrorMsg(conn, request.MsgId, L"Failed to delete settings");
  ServiceTcpClient::PostSuccessMsg(conn, request.MsgId);
}

// Follows SelectSettings: a failed query is reported as an error, while a disk item that cannot be
// read gives a result with stamp 0.
void SettingsTimeModify(SettingsManager& manager, const Network::JsonMsgGetTimeModify& request, const Conn& conn) {
  if (PostIfNotUnicode(conn, request.MsgId, request.key)) return;
  Network::JsonMsgGetTimeModifyResult reply;
  if (request.storage_type == SettingStorageTypes::DbStorage) {
    ErrInfo err("SettingsTimeModify", __FILE__, __LINE__);
    reply.TimeStamp = static_cast<uint64_t>(manager.GetSettingsTimeModifyDb(request.key, &err));
    if (PostIfFailed(conn, request.MsgId, err)) return;
  } else if (request.storage_type == SettingStorageTypes::DiskStorage) {
    reply.TimeStamp = static_cast<uint64_t>(manager.GetSettingsTimeModifyFs(request.key));
  }
  Post(conn, reply, request.MsgId);
}

// The answer false and a failed query must stay apart, so the error is checked before the result
// is posted. Otherwise a client could take a database failure for another owner holding the key.
void IsSyncMaster(SettingsManager& manager, const Network::JsonMsgIsSyncMaster& request, const Conn& conn) {
  Network::JsonMsgIsSyncMasterResult reply;
  ErrInfo err("IsSyncMaster", __FILE__, __LINE__);
  reply.IsResourceOwner = manager.IsSyncMaster(request.Key, request.OwnerId, request.Force, &err);
  if (PostIfFailed(conn, request.MsgId, err)) return;
  Post(conn, reply, request.MsgId);
}

void ServiceSettings(Brain& brain, const Network::JsonMsgServiceSettings& request, const Conn& conn) {
  // The brain stores the value at start: missing means the brain thread did not answer.
  auto config = ServiceConfigOf(brain);
  if (!config) return ServiceTcpClient::PostErrorMsg(conn, request.MsgId, L"Reply timeout");
  Network::JsonMsgServiceSettingsResult reply;
  reply.settings.root_path = config->RootPath;
  // This copies the configuration into the reply, so clearing the password on the next line leaves
  // the brain's stored value intact. The clearing must come before Post.
  reply.settings.service_db_config = config->DbConfig;
  reply.settings.service_db_config.DbPassword.clear();  // clients never see it
  Post(conn, reply, request.MsgId);
}

// Works out the mode from stored values. A standalone server is active whatever its stored state
// says, so that test comes first. Without a configuration the state decides, and without a state
// either the answer is Inactive.
Redundancy::ServicesControl StoredServicesControl(Brain& brain) {
  const auto& store = brain.GetStorageProxy();
  auto config = store->GetValue<Redundancy::ServerRedundancyConfigValue>(Redundancy::ServerRedundancyConfigTypeId);
  if (config && config->OperationMode == Redundancy::ServerRunningMode::Standalone)
    return Redundancy::ServicesControl::Active;
  auto state = store->GetValue<Redundancy::ServerOperationStateValue>(Redundancy::ServerOperationStateTypeId);
  return state ? state->GetServicesControlStateInRedundancyMode() : Redundancy::ServicesControl::Inactive;
}

void GetRedundancyMode(Brain& brain, const Network::JsonMsgGetRedundancyMode& request, const Conn& conn) {
  Network::JsonMsgGetRedundancyModeResult reply;
  reply.services_control = StoredServicesControl(brain);
  Post(conn, reply, request.MsgId);
}

// No reply: the outcome reaches every client as the redundancy state push. Only "Standby" asks
// to step down; any other value, or none, asks to become active.
void ChangeRedundancyMode(Brain& brain, const Network::JsonMsgRedundancyMode& request, const Conn&) {
  brain.SendRedundancyControlCommand(request.services_control == Redundancy::ServicesControl::Standby
                                         ? Redundancy::RedundancyControlCmd::GoStandby
                                         : Redundancy::RedundancyControlCmd::GoActive);
}

void DownloadFileRange(Brain& brain, const Network::JsonMsgDownloadFileRange& request, const Conn& conn) {
  Network::JsonMsgDownloadFileRangeResult reply;
  // If the configuration cannot be read, the reply goes out with its initial values instead of an
  // error, so the client always gets a download result.
  if (auto config = ServiceConfigOf(brain)) {
    // Both roots are passed as the places a file may be read from, and MaxDownloadBytes limits one
    // answer. A client gets a larger file by asking again from a later position, using
    // total_file_size to see how much is left.
    FileRange range = ReadFileRange(request.file_path, request.position_from, request.size,
                                    {config->RootPath, config->LocalRootPath}, config->MaxDownloadBytes);
    reply.read_state = range.read_state;
    reply.total_file_size = range.total_file_size;
    // The size has to be taken before the next line moves the bytes away. With nothing read the
    // pointer is null and the size is 0.
    reply.AttachmentSize = range.bytes ? range.bytes->GetDataSize() : 0;
    reply.AttachmentPacket = std::move(range.bytes);  // sent as read, not copied into the frame
  }
  Post(conn, reply, request.MsgId);
}

// Works on a copy because the manager writes the new id and time stamp into the pattern it is
// given, and the request is const. Both are then returned to the client.
void CreatePattern(PatternsManager& manager, const Network::JsonMsgSchedulePatternCreate& request, const Conn& conn) {
  VelmarDbServiceCommon::SchedulePattern pattern = request.pattern;
  if (!manager.CreatePattern(pattern))
    return ServiceTcpClient::PostErrorMsg(conn, request.MsgId, L"Pattern not created");
  Network::JsonMsgSchedulePatternCreateResult reply;
  reply.pattern_id = pattern.id;
  reply.time_stamp = pattern.time_stamp;
  Post(conn, reply, request.MsgId);
}

// Has no error reply: a stamp of 0 tells the client that nothing was updated, whether the id is
// unknown or the database failed.
void UpdatePattern(PatternsManager& manager, const Network::JsonMsgSchedulePatternUpdate& request, const Conn& conn) {
  Network::JsonMsgSchedulePatternUpdateResult reply;
  reply.time_stamp = manager.UpdatePattern(request.pattern);
  Post(conn, reply, request.MsgId);
}

void DeletePattern(PatternsManager& manager, const Network::JsonMsgSchedulePatternDelete& request, const Conn& conn) {
  if (!manager.DeletePattern(request.pattern_id))
    return ServiceTcpClient::PostErrorMsg(conn, request.MsgId, L"Failed to delete pattern");
  ServiceTcpClient::PostSuccessMsg(conn, request.MsgId);
}

// The separate error object is needed because an empty list is a valid answer, for example for a
// schedule without patterns.
void SelectPatterns(PatternsManager& manager, const Network::JsonMsgSelectSchedulePatterns& request, const Conn& conn) {
  ErrInfo err("SelectPatterns", __FILE__, __LINE__);
  Network::JsonMsgSchedulePatternSelectResult reply;
  reply.patterns = manager.SelectPatterns(request.schedule_id, &err);
  if (PostIfFailed(conn, request.MsgId, err)) return;
  Post(conn, reply, request.MsgId);
}

// Copied because the manager writes the database's id into the record. That id is not sent back to
// the sender, who only hears success; subscribers get it with the event the manager posts.
void ApplyPlayLog(ElemPlayLogManager& manager, const Network::JsonMsgElemPlayInfoMsg& request, const Conn& conn) {
  VelmarDbServiceCommon::ElemPlayLogInfo info = request.info;
  if (!manager.ApplyPlayLogInfo(info))
    return ServiceTcpClient::PostErrorMsg(conn, request.MsgId, L"Failed to apply play log info");
  ServiceTcpClient::PostSuccessMsg(conn, request.MsgId);
}

}  // namespace

// Registers this group of requests on one session. The names are what clients send, so changing
// one cuts off the clients that use it. The first parameter of each function has to fit the object
// registered with it.
void AddSettingsRequests(ServiceTcpClient& session, Brain& brain) {
  using namespace Network;
  session.Add(L"service_settings_msg", &brain, ServiceSettings);
  const auto& settings = brain.GetSettingsManager();
  session.Add(L"insert_or_update_settings_msg", settings, UpdateSettings);
  session.Add(L"append_settings_msg", settings, AppendSettings);
  session.Add(L"select_settings_by_key", settings, SelectSettings);
  session.Add(L"delete_settings", settings, DeleteSettings);
  session.Add(L"get_settings_time_modify", settings, SettingsTimeModify);
  // The spelling is part of the protocol, and the reply is named is_mync_master_result in the same
  // way.
  session.Add(L"is_mync_master_request", settings, IsSyncMaster);
  // Adds the subscribe and unsubscribe requests as a pair. The type arguments are, in order, the
  // subscribe message, its result, the subscription's data and the unsubscribe message.
  AddSubscriptionRequests<JsonMsgSettingsSubscribe, JsonMsgSettingsSubscribeResult, SettingsSubscribeInfo,
                          JsonMsgSettingsUnSubscribe>(session, settings, L"subscribe_settings_changes_request",
                                                      L"unsubscribe_settings_changes_request");

  // The brain is registered by its plain address, so it has to outlive the session's use of these
  // handlers.
  session.Add(L"get_redundancy_mode_request", &brain, GetRedundancyMode);
  session.Add(L"change_redundancy_mode_request", &brain, ChangeRedundancyMode);
  session.Add(L"download_file_range", &brain, DownloadFileRange);

  const auto& patterns = brain.GetPatternsManager();
  session.Add(L"create_schedule_pattern", patterns, CreatePattern);
  session.Add(L"update_schedule_pattern", patterns, UpdatePattern);
  session.Add(L"delete_schedule_pattern", patterns, DeletePattern);
  session.Add(L"select_schedule_patterns", patterns, SelectPatterns);

  const auto& playLog = brain.GetElemPlayLogManager();
  session.Add(L"elem_play_log_msg", playLog, ApplyPlayLog);
  // The same pair for the play log, with its own message types and the play-log manager as the
  // object behind it.
  AddSubscriptionRequests<JsonMsgSubscribeElemPlayInfo, JsonMsgSubscribeElemPlayInfoResult, ElemPlayLogSubscribeInfo,
                          JsonMsgUnSubscribeElemPlayInfo>(session, playLog, L"subscribe_elem_play_info_request",
                                                          L"unsubscribe_elem_play_info_request");
}

}  // namespace VelmarDbService
