/*
 * Stores a client's play record through the play log manager, answering ok or an error, and
 * registers the session's subscriptions to the play log.
 */
#include "dbservice/requests/play_log_requests.h"

#include "dbmodel/msg/play_log_msg.h"
#include "dbservice/db_service_brain.h"
#include "dbservice/requests/internal/subscription_replies.h"

namespace VelmarDbService {

namespace {

void ApplyPlayLog(ElemPlayLogManager& manager, const Network::JsonMsgElemPlayInfoMsg& request,
                  const ServiceTcpClient::Conn& conn) {
  // The manager is handed a copy, as the request itself is const.
  VelmarDbServiceCommon::ElemPlayLogInfo info = request.info;
  if (!manager.ApplyPlayLogInfo(info))
    return ServiceTcpClient::PostErrorMsg(conn, request.MsgId, L"Failed to apply play log info");
  ServiceTcpClient::PostSuccessMsg(conn, request.MsgId);
}

}  // namespace

void AddPlayLogRequests(ServiceTcpClient& session, Brain& brain) {
  using namespace Network;
  const auto& playLog = brain.GetElemPlayLogManager();
  session.Add<JsonMsgElemPlayInfoMsg>(playLog, ApplyPlayLog, DbTable::PlayLog);
  // Both subscription requests share one target holding the manager and this session, and unlike
  // the store they name no table.
  AddSubscriptionRequests<JsonMsgSubscribeElemPlayInfo, JsonMsgSubscribeElemPlayInfoResult, ElemPlayLogSubscribeInfo,
                          JsonMsgUnSubscribeElemPlayInfo>(session, playLog);
}

}  // namespace VelmarDbService
