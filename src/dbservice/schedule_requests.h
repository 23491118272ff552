// schedule_requests.h
//
// The session's handlers of the schedule requests: networks' schedules aside, the blocks
// (select, create, delete, begin/end/cancel edit), the ddb lookup, the unique elements of a
// period and the block subscriptions. Each posts exactly one reply on the request's connection.
// A failed database query answers "error" with the engine's text, not an empty list; a request
// naming more than "MaxRequestItems" blocks answers "error" "Too many items" and does nothing.
//
//   AddScheduleRequests(session, brain);   // while the session builds its request table
//
// Registration on the brain thread (it reads "ServiceConfig"); handlers on worker threads.
#pragma once

namespace VelmarDbService {

class Brain;
class ServiceTcpClient;

void AddScheduleRequests(ServiceTcpClient& session, Brain& brain);

}  // namespace VelmarDbService
