// request_replies.h
//
// The replies every request file posts alike: the result naming its request, and the engine's
// reason when a query failed (a failed query is not an empty answer).
//
//   if (PostIfFailed(conn, request.MsgId, err)) return;
//   PostReply(conn, reply, request.MsgId);
#pragma once

#include <cstdint>

#include "base/err_info.h"
#include "dbservice/service_tcp_client.h"

namespace VelmarDbService {

template <class Reply>
void PostReply(const ServiceTcpClient::Conn& conn, Reply& reply, uint32_t requestId) {
  reply.AckMsgId = requestId;
  conn->Post(reply).Silent();
}

inline bool PostIfFailed(const ServiceTcpClient::Conn& conn, uint32_t requestId, ErrInfo& err) {
  if (err.IsOk()) return false;
  ServiceTcpClient::PostErrorMsg(conn, requestId, err.Silent().GetErrorStr());
  return true;
}

}  // namespace VelmarDbService
