// settings_requests.h
//
// The session's handlers for the stored settings (write, append, read, delete, time stamp,
// sync-master lease, the subscriptions to their changes) and the service's own settings. Each
// calls one operation of the settings manager (or the brain's key store) and posts one reply
// on the request's connection.
//
//   AddSettingsRequests(session, brain);   // while the session builds its request table
//
// The handlers run on the requesting client's worker; they hold no state of their own.
#pragma once

#include "dbservice/requests/service_tcp_client.h"

namespace VelmarDbService {

class Brain;

void AddSettingsRequests(ServiceTcpClient& session, Brain& brain);

}  // namespace VelmarDbService
