/*
 * Answers the four schedule pattern messages by passing each to the patterns manager and posting
 * the outcome under the request's MsgId. Create and delete turn a false result into an error text,
 * update reports through its time stamp alone, and select keeps a failed query apart from an empty
 * list. The handlers share no state; what they work on is bound when the session registers them.
 */
#include "dbservice/requests/pattern_requests.h"

#include "dbmodel/msg/pattern_msg.h"
#include "dbservice/db_service_brain.h"
#include "dbservice/requests/internal/request_replies.h"

namespace VelmarDbService {

namespace {

using Conn = ServiceTcpClient::Conn;

void CreatePattern(PatternsManager& manager, const Network::JsonMsgSchedulePatternCreate& request, const Conn& conn) {
  // The request is const, so the manager gets a copy; the id and time stamp are read back from it
  // after the call.
  VelmarDbServiceCommon::SchedulePattern pattern = request.pattern;
  if (!manager.CreatePattern(pattern))
    return ServiceTcpClient::PostErrorMsg(conn, request.MsgId, L"Pattern not created");
  Network::JsonMsgSchedulePatternCreateResult reply;
  reply.pattern_id = pattern.id;
  reply.time_stamp = pattern.time_stamp;
  PostReply(conn, reply, request.MsgId);
}

void UpdatePattern(PatternsManager& manager, const Network::JsonMsgSchedulePatternUpdate& request, const Conn& conn) {
  Network::JsonMsgSchedulePatternUpdateResult reply;
  // An update that stored nothing still gets this result, not an error: time stamp 0 is the only
  // sign, as for an unknown id.
  reply.time_stamp = manager.UpdatePattern(request.pattern);
  PostReply(conn, reply, request.MsgId);
}

void DeletePattern(PatternsManager& manager, const Network::JsonMsgSchedulePatternDelete& request, const Conn& conn) {
  if (!manager.DeletePattern(request.pattern_id))
    return ServiceTcpClient::PostErrorMsg(conn, request.MsgId, L"Failed to delete pattern");
  ServiceTcpClient::PostSuccessMsg(conn, request.MsgId);
}

void SelectPatterns(const BoundedReplies<PatternsManager>& p, const Network::JsonMsgSelectSchedulePatterns& request,
                    const Conn& conn) {
  ErrInfo err("SelectPatterns", __FILE__, __LINE__);
  Network::JsonMsgSchedulePatternSelectResult reply;
  reply.patterns = p.manager->SelectPatterns(request.schedule_id, &err);
  // Has already posted the error when true, so going on would answer the request twice.
  if (PostIfFailed(conn, request.MsgId, err)) return;
  PostReply(conn, reply, request.MsgId, p.limit);
}

}  // namespace

void AddPatternRequests(ServiceTcpClient& session, Brain& brain) {
  const auto& patterns = brain.GetPatternsManager();
  session.Add<Network::JsonMsgSchedulePatternCreate>(patterns, CreatePattern, DbTable::Patterns);
  session.Add<Network::JsonMsgSchedulePatternUpdate>(patterns, UpdatePattern, DbTable::Patterns);
  session.Add<Network::JsonMsgSchedulePatternDelete>(patterns, DeletePattern, DbTable::Patterns);
  // The limit is read once, here, and kept with the manager for as long as the handler is
  // registered.
  session.Add<Network::JsonMsgSelectSchedulePatterns>(Bounded(patterns, brain), SelectPatterns, DbTable::Patterns);
}

}  // namespace VelmarDbService
