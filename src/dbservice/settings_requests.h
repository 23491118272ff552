// settings_requests.h
//
// The session's handlers for the stored settings (write, append, read, delete, time stamp,
// sync-master lease), the service's own settings, the redundancy mode, file byte ranges, the
// repeat patterns, the play log and the subscriptions to play-log and settings changes. Each
// calls one operation of the brain's managers (or its key store, or the file layer) and posts
// at most one reply on the request's connection.
//
//   for (auto& [name, handler] : StoredDataRequests(brain, session)) table[name].handler = handler;
//
// The handlers run on the requesting client's worker; they hold no state of their own. The
// session (the subscriptions' client) must outlive them.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "dbservice/service_tcp_client.h"

namespace VelmarDbService {

class Brain;

std::vector<std::pair<std::wstring, ServiceTcpClient::Handler>> StoredDataRequests(Brain& brain, const IEventReceiver& session);

}  // namespace VelmarDbService
