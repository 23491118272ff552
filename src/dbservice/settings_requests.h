// settings_requests.h
//
// The session's handlers for the stored settings (write, append, read, delete, time stamp,
// sync-master lease), the service's own settings, the redundancy mode, file byte ranges, the
// repeat patterns, the play log and the subscriptions to play-log and settings changes. Each
// calls one operation of the brain's managers (or its key store, or the file layer) and posts
// at most one reply on the request's connection.
//
//   AddSettingsRequests(session, brain);   // while the session builds its request table
//
// The handlers run on the requesting client's worker; they hold no state of their own. The
// session (the subscriptions' client) must outlive them.
#pragma once

#include "dbservice/service_tcp_client.h"

namespace VelmarDbService {

class Brain;

void AddSettingsRequests(ServiceTcpClient& session, Brain& brain);

}  // namespace VelmarDbService
