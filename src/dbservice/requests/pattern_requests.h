// pattern_requests.h
//
// The session's handlers of the repeat patterns of schedule blocks (create, update, delete,
// select), each one call of the patterns manager and one reply on the request's connection.
//
//   AddPatternRequests(session, brain);   // while the session builds its request table
//
// The handlers run on the requesting client's worker and hold no state of their own.
#pragma once

#include "dbservice/requests/service_tcp_client.h"

namespace VelmarDbService {

class Brain;

void AddPatternRequests(ServiceTcpClient& session, Brain& brain);

}  // namespace VelmarDbService
