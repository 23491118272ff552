// request_replies.h
//
// The replies every request file posts alike: the result naming its request (bounded by
// "MaxReplyBytes" where it grows with what is stored), and the engine's plain reason when a
// query failed (a failed query is not an empty answer).
//
//   if (PostIfFailed(conn, request.MsgId, err)) return;
//   PostReply(conn, reply, request.MsgId);
#pragma once

#include <cstdint>
#include <memory>

#include "base/err_info.h"
#include "dbservice/db_service_brain.h"
#include "dbservice/requests/service_tcp_client.h"
#include "dbservice/service_config.h"

namespace VelmarDbService {

template <class Reply>
void PostReply(const ServiceTcpClient::Conn& conn, Reply& reply, uint32_t requestId) {
  reply.AckMsgId = requestId;
  conn->Post(reply).Silent();
}

// For replies that grow with what is stored: past the limit the client gets "error".
template <class Reply>
void PostReply(const ServiceTcpClient::Conn& conn, Reply& reply, uint32_t requestId, uint64_t limit) {
  reply.AckMsgId = requestId;
  ServiceTcpClient::PostBounded(conn, reply, limit);
}

// What such a request works on: its manager, and the reply limit of "ServiceConfig".
template <class Manager>
struct BoundedReplies {
  std::shared_ptr<Manager> manager;
  uint64_t limit;
};

// Empty without a manager, so the request is registered without a handler. On the brain thread.
template <class Manager>
std::shared_ptr<const BoundedReplies<Manager>> Bounded(const std::shared_ptr<Manager>& manager, Brain& brain) {
  if (!manager) return nullptr;
  auto config = brain.GetStorage()->GetValue<ServiceConfigValue>(ServiceConfigTypeId);
  const uint64_t limit = config ? config->ReplyLimit() : ServiceConfig().ReplyLimit();
  return std::make_shared<const BoundedReplies<Manager>>(BoundedReplies<Manager>{manager, limit});
}

inline bool PostIfFailed(const ServiceTcpClient::Conn& conn, uint32_t requestId, ErrInfo& err) {
  if (err.IsOk()) return false;
  ServiceTcpClient::PostErrorMsg(conn, requestId, err.Silent().GetErrorStr());
  return true;
}

}  // namespace VelmarDbService
