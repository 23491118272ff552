// play_log_requests.h
//
// The session's handlers of the play log: a played element's record to store, and the
// subscriptions to the stored records (the session becomes their client).
//
//   AddPlayLogRequests(session, brain);   // while the session builds its request table
//
// The handlers run on the requesting client's worker and hold no state of their own.
#pragma once

#include "dbservice/requests/service_tcp_client.h"

namespace VelmarDbService {

class Brain;

void AddPlayLogRequests(ServiceTcpClient& session, Brain& brain);

}  // namespace VelmarDbService
