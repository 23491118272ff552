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

using Msg = ServiceTcpClient::Msg;
using Conn = ServiceTcpClient::Conn;
using VelmarDbServiceCommon::SettingStorageTypes;

template <class M>
const M* As(const Msg& msg) {
  return dynamic_cast<const M*>(msg.get());
}

template <class Reply>
void Post(const Conn& conn, Reply& reply, const Msg& request) {
  reply.AckMsgId = request->MsgId;
  conn->Post(reply).Silent();
}

// A failed query is not an empty answer: the client hears the engine's reason.
bool PostIfFailed(const Conn& conn, const Msg& request, ErrInfo& err) {
  if (err.IsOk()) return false;
  ServiceTcpClient::PostErrorMsg(conn, request->MsgId, err.Silent().GetErrorStr());
  return true;
}

// A key without a UTF-8 form names neither a file nor a database record: the client hears why.
bool PostIfNotUnicode(const Conn& conn, const Msg& request, const std::wstring& key) {
  try {
    text::UTF16_UTF8(key);
    return false;
  } catch (const std::range_error&) {
  }
  ServiceTcpClient::PostErrorMsg(conn, request->MsgId, L"Text is not valid Unicode");
  return true;
}

std::shared_ptr<const ServiceConfigValue> ServiceConfigOf(Brain& brain) {
  return brain.GetStorageProxy()->GetValue<ServiceConfigValue>(ServiceConfigTypeId);
}

template <class Request, class Reply>
void WriteSettings(Brain& brain, const Msg& msg, const Conn& conn, bool append) {
  const auto* request = As<Request>(msg);
  if (request == nullptr || !request->settings || PostIfNotUnicode(conn, msg, request->settings->key)) return;
  auto& manager = *brain.GetSettingsManager();
  Reply reply;
  reply.result = append ? manager.Append(request->settings, request->with_data_notify)
                        : manager.CreateOrUpdate(request->settings, request->with_data_notify);
  reply.time_stamp = request->settings->time_stamp;
  Post(conn, reply, msg);
}

void SelectSettings(Brain& brain, const Msg& msg, const Conn& conn) {
  const auto* request = As<Network::JsonMsgSelectSettingsByKey>(msg);
  if (request == nullptr || PostIfNotUnicode(conn, msg, request->key)) return;
  Network::JsonMsgSelectSettingsByKeyResult reply;
  if (request->storage_type == SettingStorageTypes::DbStorage) {
    ErrInfo err("SelectSettings", __FILE__, __LINE__);
    reply.settings = brain.GetSettingsManager()->SelectDb(request->key, &err);
    if (PostIfFailed(conn, msg, err)) return;
  } else if (request->storage_type == SettingStorageTypes::DiskStorage) {
    reply.settings = brain.GetSettingsManager()->SelectFs(request->key, request->is_text_data);
  }
  Post(conn, reply, msg);
}

void DeleteSettings(Brain& brain, const Msg& msg, const Conn& conn) {
  const auto* request = As<Network::JsonMsgSettingsDelete>(msg);
  if (request == nullptr) return;
  bool deleted = false;
  if (request->storage_type == SettingStorageTypes::DbStorage)
    deleted = brain.GetSettingsManager()->DeleteDb(request->key);
  else if (request->storage_type == SettingStorageTypes::DiskStorage)
    deleted = brain.GetSettingsManager()->DeleteFs(request->key);
  if (!deleted) return ServiceTcpClient::PostErrorMsg(conn, msg->MsgId, L"Failed to delete settings");
  ServiceTcpClient::PostSuccessMsg(conn, msg->MsgId);
}

void SettingsTimeModify(Brain& brain, const Msg& msg, const Conn& conn) {
  const auto* request = As<Network::JsonMsgGetTimeModify>(msg);
  if (request == nullptr || PostIfNotUnicode(conn, msg, request->key)) return;
  Network::JsonMsgGetTimeModifyResult reply;
  if (request->storage_type == SettingStorageTypes::DbStorage) {
    ErrInfo err("SettingsTimeModify", __FILE__, __LINE__);
    reply.TimeStamp = static_cast<uint64_t>(brain.GetSettingsManager()->GetSettingsTimeModifyDb(request->key, &err));
    if (PostIfFailed(conn, msg, err)) return;
  } else if (request->storage_type == SettingStorageTypes::DiskStorage) {
    reply.TimeStamp = static_cast<uint64_t>(brain.GetSettingsManager()->GetSettingsTimeModifyFs(request->key));
  }
  Post(conn, reply, msg);
}

void IsSyncMaster(Brain& brain, const Msg& msg, const Conn& conn) {
  const auto* request = As<Network::JsonMsgIsSyncMaster>(msg);
  if (request == nullptr) return;
  Network::JsonMsgIsSyncMasterResult reply;
  ErrInfo err("IsSyncMaster", __FILE__, __LINE__);
  reply.IsResourceOwner =
      brain.GetSettingsManager()->IsSyncMaster(request->Key, request->OwnerId, request->Force, &err);
  if (PostIfFailed(conn, msg, err)) return;
  Post(conn, reply, msg);
}

void ServiceSettings(Brain& brain, const Msg& msg, const Conn& conn) {
  // The brain stores the value at start: missing means the brain thread did not answer.
  auto config = ServiceConfigOf(brain);
  if (!config) return ServiceTcpClient::PostErrorMsg(conn, msg->MsgId, L"Reply timeout");
  Network::JsonMsgServiceSettingsResult reply;
  reply.settings.root_path = config->RootPath;
  reply.settings.service_db_config = config->DbConfig;
  reply.settings.service_db_config.DbPassword.clear();  // clients never see it
  Post(conn, reply, msg);
}

Redundancy::ServicesControl StoredServicesControl(Brain& brain) {
  const auto& store = brain.GetStorageProxy();
  auto config = store->GetValue<Redundancy::ServerRedundancyConfigValue>(Redundancy::ServerRedundancyConfigTypeId);
  if (config && config->OperationMode == Redundancy::ServerRunningMode::Standalone)
    return Redundancy::ServicesControl::Active;
  auto state = store->GetValue<Redundancy::ServerOperationStateValue>(Redundancy::ServerOperationStateTypeId);
  return state ? state->GetServicesControlStateInRedundancyMode() : Redundancy::ServicesControl::Inactive;
}

void GetRedundancyMode(Brain& brain, const Msg& msg, const Conn& conn) {
  Network::JsonMsgGetRedundancyModeResult reply;
  reply.services_control = StoredServicesControl(brain);
  Post(conn, reply, msg);
}

// No reply: the outcome reaches every client as the redundancy state push. Only "Standby" asks
// to step down; any other value, or none, asks to become active.
void ChangeRedundancyMode(Brain& brain, const Msg& msg) {
  const auto* request = As<Network::JsonMsgRedundancyMode>(msg);
  if (request == nullptr) return;
  brain.SendRedundancyControlCommand(request->services_control == Redundancy::ServicesControl::Standby
                                         ? Redundancy::RedundancyControlCmd::GoStandby
                                         : Redundancy::RedundancyControlCmd::GoActive);
}

void DownloadFileRange(Brain& brain, const Msg& msg, const Conn& conn) {
  const auto* request = As<Network::JsonMsgDownloadFileRange>(msg);
  if (request == nullptr) return;
  Network::JsonMsgDownloadFileRangeResult reply;
  if (auto config = ServiceConfigOf(brain)) {
    FileRange range = ReadFileRange(request->file_path, request->position_from, request->size,
                                    {config->RootPath, config->LocalRootPath}, config->MaxDownloadBytes);
    reply.read_state = range.read_state;
    reply.total_file_size = range.total_file_size;
    reply.AttachmentSize = range.bytes ? range.bytes->GetDataSize() : 0;
    reply.AttachmentPacket = std::move(range.bytes);  // sent as read, not copied into the frame
  }
  Post(conn, reply, msg);
}

void CreatePattern(Brain& brain, const Msg& msg, const Conn& conn) {
  const auto* request = As<Network::JsonMsgSchedulePatternCreate>(msg);
  if (request == nullptr) return;
  VelmarDbServiceCommon::SchedulePattern pattern = request->pattern;
  if (!brain.GetPatternsManager()->CreatePattern(pattern))
    return ServiceTcpClient::PostErrorMsg(conn, msg->MsgId, L"Pattern not created");
  Network::JsonMsgSchedulePatternCreateResult reply;
  reply.pattern_id = pattern.id;
  reply.time_stamp = pattern.time_stamp;
  Post(conn, reply, msg);
}

void UpdatePattern(Brain& brain, const Msg& msg, const Conn& conn) {
  const auto* request = As<Network::JsonMsgSchedulePatternUpdate>(msg);
  if (request == nullptr) return;
  Network::JsonMsgSchedulePatternUpdateResult reply;
  reply.time_stamp = brain.GetPatternsManager()->UpdatePattern(request->pattern);
  Post(conn, reply, msg);
}

void DeletePattern(Brain& brain, const Msg& msg, const Conn& conn) {
  const auto* request = As<Network::JsonMsgSchedulePatternDelete>(msg);
  if (request == nullptr) return;
  if (!brain.GetPatternsManager()->DeletePattern(request->pattern_id))
    return ServiceTcpClient::PostErrorMsg(conn, msg->MsgId, L"Failed to delete pattern");
  ServiceTcpClient::PostSuccessMsg(conn, msg->MsgId);
}

void SelectPatterns(Brain& brain, const Msg& msg, const Conn& conn) {
  const auto* request = As<Network::JsonMsgSelectSchedulePatterns>(msg);
  if (request == nullptr) return;
  ErrInfo err("SelectPatterns", __FILE__, __LINE__);
  Network::JsonMsgSchedulePatternSelectResult reply;
  reply.patterns = brain.GetPatternsManager()->SelectPatterns(request->schedule_id, &err);
  if (PostIfFailed(conn, msg, err)) return;
  Post(conn, reply, msg);
}

void ApplyPlayLog(Brain& brain, const Msg& msg, const Conn& conn) {
  const auto* request = As<Network::JsonMsgElemPlayInfoMsg>(msg);
  if (request == nullptr) return;
  VelmarDbServiceCommon::ElemPlayLogInfo info = request->info;
  if (!brain.GetElemPlayLogManager()->ApplyPlayLogInfo(info))
    return ServiceTcpClient::PostErrorMsg(conn, msg->MsgId, L"Failed to apply play log info");
  ServiceTcpClient::PostSuccessMsg(conn, msg->MsgId);
}

// Play-log and settings subscriptions: the manager forwards to the event manager.
template <class Request, class Reply, class Info, class Manager>
ServiceTcpClient::Handler SubscribeHandler(const std::shared_ptr<Manager>& manager, const IEventReceiver& session) {
  return [manager, &session](const Msg& msg, const Conn& conn) {
    if (manager && As<Request>(msg) != nullptr)
      SubscribeAndReply<Reply>(*manager, std::make_shared<Info>(), session, msg->MsgId, conn);
  };
}

template <class Request, class Manager>
ServiceTcpClient::Handler UnsubscribeHandler(const std::shared_ptr<Manager>& manager, const IEventReceiver& session) {
  return [manager, &session](const Msg& msg, const Conn& conn) {
    if (const auto* request = manager ? As<Request>(msg) : nullptr)
      UnsubscribeAndReply(*manager, request->handle_id, session, msg->MsgId, conn);
  };
}

}  // namespace

std::vector<std::pair<std::wstring, ServiceTcpClient::Handler>> StoredDataRequests(Brain& brain,
                                                                                    const IEventReceiver& session) {
  using Handler = ServiceTcpClient::Handler;
  const auto bind = [&brain](void (*f)(Brain&, const Msg&, const Conn&)) -> Handler {
    return [&brain, f](const Msg& m, const Conn& c) { f(brain, m, c); };
  };
  const auto& playLog = brain.GetElemPlayLogManager();
  const auto& settings = brain.GetSettingsManager();
  return {
      {L"service_settings_msg", bind(ServiceSettings)},
      {L"insert_or_update_settings_msg",
       bind([](Brain& b, const Msg& m, const Conn& c) {
         WriteSettings<Network::JsonMsgUpdateSettings, Network::JsonMsgUpdateSettingsResult>(b, m, c, false);
       })},
      {L"append_settings_msg",
       bind([](Brain& b, const Msg& m, const Conn& c) {
         WriteSettings<Network::JsonMsgAppendSettings, Network::JsonMsgAppendSettingsResult>(b, m, c, true);
       })},
      {L"select_settings_by_key", bind(SelectSettings)},
      {L"delete_settings", bind(DeleteSettings)},
      {L"get_settings_time_modify", bind(SettingsTimeModify)},
      {L"is_mync_master_request", bind(IsSyncMaster)},
      {L"get_redundancy_mode_request", bind(GetRedundancyMode)},
      {L"change_redundancy_mode_request", bind([](Brain& b, const Msg& m, const Conn&) { ChangeRedundancyMode(b, m); })},
      {L"download_file_range", bind(DownloadFileRange)},
      {L"create_schedule_pattern", bind(CreatePattern)},
      {L"update_schedule_pattern", bind(UpdatePattern)},
      {L"delete_schedule_pattern", bind(DeletePattern)},
      {L"select_schedule_patterns", bind(SelectPatterns)},
      {L"elem_play_log_msg", bind(ApplyPlayLog)},
      {L"subscribe_elem_play_info_request",
       SubscribeHandler<Network::JsonMsgSubscribeElemPlayInfo, Network::JsonMsgSubscribeElemPlayInfoResult,
                        ElemPlayLogSubscribeInfo>(playLog, session)},
      {L"unsubscribe_elem_play_info_request",
       UnsubscribeHandler<Network::JsonMsgUnSubscribeElemPlayInfo>(playLog, session)},
      {L"subscribe_settings_changes_request",
       SubscribeHandler<Network::JsonMsgSettingsSubscribe, Network::JsonMsgSettingsSubscribeResult,
                        SettingsSubscribeInfo>(settings, session)},
      {L"unsubscribe_settings_changes_request",
       UnsubscribeHandler<Network::JsonMsgSettingsUnSubscribe>(settings, session)},
  };
}

}  // namespace VelmarDbService
