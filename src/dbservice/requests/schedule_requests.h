// schedule_requests.h
//
// The session's handlers of the schedule requests: the networks and their schedules, the
// blocks (select, create, delete, begin/end/cancel edit), the ddb lookup, the unique elements
// of a period and the block subscriptions. Each posts exactly one reply on the request's connection.
// A failed database query answers "error" with the engine's plain text, not an empty list; a
// request naming more than "MaxRequestItems" blocks answers "error" "Too many items" and does
// nothing; a reply past "MaxReplyBytes" answers "error" "Reply too large: ...".
//
//   AddScheduleRequests(session, brain);   // while the session builds its request table
//
// Registration on the brain thread (it reads "ServiceConfig"); handlers on worker threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dbmodel/msg/block_msg.h"
#include "dbservice/blocks/schedules_cache.h"

namespace VelmarDbService {

class Brain;
class ServiceTcpClient;

void AddScheduleRequests(ServiceTcpClient& session, Brain& brain);

// The text of a select reply whose blocks are these texts, in their order: the very text the
// reply would write holding the blocks themselves; empty when a block has no text. The reply's
// own block list is left out. Its frame's size is counted first, into *bytes: past `limit` it
// is not built and the text is empty.
std::string SelectReplyText(const Network::JsonMsgScheduleBlockSelectResult& reply,
                            const std::vector<BlockText>& blocks, uint64_t limit = UINT64_MAX,
                            uint64_t* bytes = nullptr);

}  // namespace VelmarDbService
