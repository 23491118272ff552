// redundancy_mode_requests.h
//
// The session's handlers of the server's redundancy mode: read from the stored running mode
// and state, and changed by a command to the redundancy side, which answers every client with
// its state push rather than this request with a reply.
//
//   AddRedundancyModeRequests(session, brain);   // while the session builds its request table
//
// The handlers run on the requesting client's worker and hold no state of their own.
#pragma once

#include "dbservice/requests/service_tcp_client.h"

namespace VelmarDbService {

class Brain;

void AddRedundancyModeRequests(ServiceTcpClient& session, Brain& brain);

}  // namespace VelmarDbService
