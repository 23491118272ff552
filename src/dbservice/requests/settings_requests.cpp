/*
 * Answers the requests on stored settings and on the service's own configuration.
 * AddSettingsRequests binds each handler to the settings manager or the brain; a handler then
 * checks the key where it takes one, picks the database or the disk by the request's storage type,
 * and posts the result under the request's id. Database reads carry an ErrInfo, so that a failed
 * query becomes an error reply instead of an empty result. The handlers share no state beyond the
 * objects they are bound to.
 */
#include "dbservice/requests/settings_requests.h"

#include <stdexcept>

#include "base/utfconv.h"
#include "dbmodel/msg/service_msg.h"
#include "dbmodel/msg/settings_msg.h"
#include "dbservice/db_service_brain.h"
#include "dbservice/requests/internal/request_replies.h"
#include "dbservice/requests/internal/subscription_replies.h"
#include "dbservice/service_config.h"

namespace VelmarDbService {

namespace {

using Conn = ServiceTcpClient::Conn;
using VelmarDbServiceCommon::SettingStorageTypes;

// A key without a UTF-8 form names neither a file nor a database record: the client hears why.
bool PostIfNotUnicode(const Conn& conn, uint32_t requestId, const std::wstring& key) {
  try {
    // Converted only to see whether it throws; the result is dropped.
    text::UTF16_UTF8(key);
    return false;
  } catch (const std::range_error&) {
  }
  ServiceTcpClient::PostErrorMsg(conn, requestId, L"Text is not valid Unicode");
  return true;
}

template <class Reply, class Request>
void WriteSettings(SettingsManager& manager, const Request& request, const Conn& conn, bool append) {
  // The settings are tested first because the key is read through them.
  if (!request.settings || PostIfNotUnicode(conn, request.MsgId, request.settings->key)) return;
  Reply reply;
  reply.result = append ? manager.Append(request.settings, request.with_data_notify)
                        : manager.CreateOrUpdate(request.settings, request.with_data_notify);
  // Read after the write: the manager was given this same settings object, so a stamp it sets
  // there reaches the client.
  reply.time_stamp = request.settings->time_stamp;
  PostReply(conn, reply, request.MsgId);
}

void UpdateSettings(SettingsManager& manager, const Network::JsonMsgUpdateSettings& request, const Conn& conn) {
  WriteSettings<Network::JsonMsgUpdateSettingsResult>(manager, request, conn, false);
}

void AppendSettings(SettingsManager& manager, const Network::JsonMsgAppendSettings& request, const Conn& conn) {
  WriteSettings<Network::JsonMsgAppendSettingsResult>(manager, request, conn, true);
}

// A file may have grown by appends to any size: the reply is bounded.
void SelectSettings(const BoundedReplies<SettingsManager>& s, const Network::JsonMsgSelectSettingsByKey& request,
                    const Conn& conn) {
  if (PostIfNotUnicode(conn, request.MsgId, request.key)) return;
  Network::JsonMsgSelectSettingsByKeyResult reply;
  if (request.storage_type == SettingStorageTypes::DbStorage) {
    // Keeps a failed query apart from a key that has no record; without it both would reach the
    // client as a reply with no item.
    ErrInfo err("SelectSettings", __FILE__, __LINE__);
    reply.settings = s.manager->SelectDb(request.key, &err);
    if (PostIfFailed(conn, request.MsgId, err)) return;
  } else if (request.storage_type == SettingStorageTypes::DiskStorage) {
    // The file read takes no ErrInfo, so a missing file and a refused key both give a reply
    // without an item.
    reply.settings = s.manager->SelectFs(request.key, request.is_text_data);
  }
  PostReply(conn, reply, request.MsgId, s.limit);
}

void DeleteSettings(SettingsManager& manager, const Network::JsonMsgSettingsDelete& request, const Conn& conn) {
  if (PostIfNotUnicode(conn, request.MsgId, request.key)) return;
  // Stays false for a storage type that is neither of the two, so such a request gets the error
  // reply as well.
  bool deleted = false;
  if (request.storage_type == SettingStorageTypes::DbStorage) deleted = manager.DeleteDb(request.key);
  else if (request.storage_type == SettingStorageTypes::DiskStorage) deleted = manager.DeleteFs(request.key);
  if (!deleted) return ServiceTcpClient::PostErrorMsg(conn, request.MsgId, L"Failed to delete settings");
  ServiceTcpClient::PostSuccessMsg(conn, request.MsgId);
}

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
  PostReply(conn, reply, request.MsgId);
}

void IsSyncMaster(SettingsManager& manager, const Network::JsonMsgIsSyncMaster& request, const Conn& conn) {
  Network::JsonMsgIsSyncMasterResult reply;
  ErrInfo err("IsSyncMaster", __FILE__, __LINE__);
  reply.IsResourceOwner = manager.IsSyncMaster(request.Key, request.OwnerId, request.Force, &err);
  // A failed check is reported as an error, since a plain false would tell the client that another
  // owner holds the lease.
  if (PostIfFailed(conn, request.MsgId, err)) return;
  PostReply(conn, reply, request.MsgId);
}

void ServiceSettings(Brain& brain, const Network::JsonMsgServiceSettings& request, const Conn& conn) {
  // The brain stores the value at start: missing means the brain thread did not answer.
  auto config = brain.GetStorageProxy()->GetValue<ServiceConfigValue>(ServiceConfigTypeId);
  if (!config) return ServiceTcpClient::PostErrorMsg(conn, request.MsgId, L"Reply timeout");
  Network::JsonMsgServiceSettingsResult reply;
  reply.settings.root_path = config->RootPath;
  reply.settings.service_db_config = config->DbConfig;
  // Has to follow the assignment above. It clears the reply's copy, and the stored configuration
  // keeps its password.
  reply.settings.service_db_config.DbPassword.clear();  // clients never see it
  PostReply(conn, reply, request.MsgId);
}

}  // namespace

void AddSettingsRequests(ServiceTcpClient& session, Brain& brain) {
  using namespace Network;
  // Bound to the brain and given no table, so it runs without a share of the database workers and
  // is answered even when there is no settings manager.
  session.Add<JsonMsgServiceSettings>(&brain, ServiceSettings);
  const auto& settings = brain.GetSettingsManager();
  // Settings kept as files share the bound of those in the database: one request may be either.
  session.Add<JsonMsgUpdateSettings>(settings, UpdateSettings, DbTable::Settings);
  // Each Add keeps its own copy of the manager pointer for as long as the session's table lives.
  // With a null manager the names are still registered, but nothing answers them.
  session.Add<JsonMsgAppendSettings>(settings, AppendSettings, DbTable::Settings);
  // Bounded pairs the manager with the reply limit that SelectSettings passes on to PostReply.
  session.Add<JsonMsgSelectSettingsByKey>(Bounded(settings, brain), SelectSettings, DbTable::Settings);
  session.Add<JsonMsgSettingsDelete>(settings, DeleteSettings, DbTable::Settings);
  session.Add<JsonMsgGetTimeModify>(settings, SettingsTimeModify, DbTable::Settings);
  // Without a table the lease check goes straight to its handler and does not wait for a database
  // worker.
  session.Add<JsonMsgIsSyncMaster>(settings, IsSyncMaster);
  AddSubscriptionRequests<JsonMsgSettingsSubscribe, JsonMsgSettingsSubscribeResult, SettingsSubscribeInfo,
                          JsonMsgSettingsUnSubscribe>(session, settings);
}

}  // namespace VelmarDbService
