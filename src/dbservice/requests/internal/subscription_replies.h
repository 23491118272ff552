// subscription_replies.h
//
// The subscribe and unsubscribe requests of every kind (blocks, play log, settings) work
// alike: the session becomes the subscription's client, the manager registers it and the
// reply names the new id (or the request gets an "error" once the session holds the most
// subscriptions); an unsubscription removes only the session's own and always answers "ok".
//
//   SubscribeAndReply<JsonMsgSubscribeResult>(*blocks, info, session, request.MsgId, conn);
//   UnsubscribeAndReply(*blocks, request.handle_id, session, request.MsgId, conn);
#pragma once

#include <cstdint>
#include <memory>

#include "dbservice/event_manager.h"
#include "dbservice/requests/service_tcp_client.h"

namespace VelmarDbService {

// Live before the reply leaves, so an event may arrive ahead of the reply naming it. A session
// that holds the most subscriptions already gets an "error".
template <class Reply, class Manager, class Info>
void SubscribeAndReply(Manager& manager, const std::shared_ptr<Info>& info, const IEventReceiver& session,
                       uint32_t requestId, const ServiceTcpClient::Conn& conn) {
  info->client = &session;
  Reply reply;
  reply.AckMsgId = requestId;
  reply.handle_id = manager.Subscribe(info);
  if (reply.handle_id == 0) return ServiceTcpClient::PostErrorMsg(conn, requestId, L"Too many subscriptions");
  conn->Post(reply).Silent();
}

template <class Manager>
void UnsubscribeAndReply(Manager& manager, uint64_t id, const IEventReceiver& session, uint32_t requestId,
                         const ServiceTcpClient::Conn& conn) {
  manager.Unsubscribe(id, &session);
  ServiceTcpClient::PostSuccessMsg(conn, requestId);
}

// What the play-log and settings subscription requests work on: the manager and the session.
template <class Manager>
struct Subscriptions {
  std::shared_ptr<Manager> manager;
  const IEventReceiver& session;
};

// The manager forwards to the event manager.
template <class Reply, class Info, class Manager, class Request>
void SubscribeTo(const Subscriptions<Manager>& s, const Request& request, const ServiceTcpClient::Conn& conn) {
  SubscribeAndReply<Reply>(*s.manager, std::make_shared<Info>(), s.session, request.MsgId, conn);
}

template <class Manager, class Request>
void UnsubscribeFrom(const Subscriptions<Manager>& s, const Request& request, const ServiceTcpClient::Conn& conn) {
  UnsubscribeAndReply(*s.manager, request.handle_id, s.session, request.MsgId, conn);
}

// Registers the subscribe and the unsubscribe request of one kind; without a manager both
// answer nothing.
template <class SubscribeRequest, class Reply, class Info, class UnsubscribeRequest, class Manager>
void AddSubscriptionRequests(ServiceTcpClient& session, const std::shared_ptr<Manager>& manager) {
  std::shared_ptr<const Subscriptions<Manager>> target;
  if (manager) target = std::make_shared<const Subscriptions<Manager>>(Subscriptions<Manager>{manager, session});
  session.Add<SubscribeRequest>(target, SubscribeTo<Reply, Info, Manager, SubscribeRequest>);
  session.Add<UnsubscribeRequest>(target, UnsubscribeFrom<Manager, UnsubscribeRequest>);
}

}  // namespace VelmarDbService
