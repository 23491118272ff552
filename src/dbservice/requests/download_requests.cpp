/*
 * Answers a client's request for part of a file, from the session's request table to the posted
 * reply. The handler takes roots and limits from the stored configuration, lets ReadFileRange do
 * the path and range work, and moves the bytes into the reply as its attachment. Without a
 * configuration the reply goes out as constructed.
 */
#include "dbservice/requests/download_requests.h"

#include <algorithm>
#include <utility>

#include "dbmodel/msg/schedule_msg.h"
#include "dbmodel/msg/service_msg.h"
#include "dbservice/db_service_brain.h"
#include "dbservice/files/file_range.h"
#include "dbservice/requests/internal/request_replies.h"
#include "dbservice/service_config.h"

namespace VelmarDbService {

namespace {

void DownloadFileRange(Brain& brain, const Network::JsonMsgDownloadFileRange& request,
                       const ServiceTcpClient::Conn& conn) {
  Network::JsonMsgDownloadFileRangeResult reply;
  if (auto config = brain.GetStorageProxy()->GetValue<ServiceConfigValue>(ServiceConfigTypeId)) {
    // A range comes back shortened rather than as a reply too large to send.
    constexpr uint64_t kReplyText = 64 * 1024;
    // The comparison keeps the unsigned subtraction from wrapping: a limit of 1048576 leaves
    // 983040 bytes, one of 65536 or less leaves 0.
    const uint64_t room = config->ReplyLimit() > kReplyText ? config->ReplyLimit() - kReplyText : 0;
    const uint64_t most = std::min(config->MaxDownloadBytes, room);
    FileRange range = ReadFileRange(request.file_path, request.position_from, request.size,
                                    {config->RootPath, config->LocalRootPath}, most);
    reply.read_state = range.read_state;
    reply.total_file_size = range.total_file_size;
    // The size must be taken before the move below empties range.bytes; null bytes count as 0.
    reply.AttachmentSize = range.bytes ? range.bytes->GetDataSize() : 0;
    reply.AttachmentPacket = std::move(range.bytes);  // sent as read, not copied into the frame
  }
  PostReply(conn, reply, request.MsgId);
}

}  // namespace

void AddDownloadRequests(ServiceTcpClient& session, Brain& brain) {
  session.Add<Network::JsonMsgDownloadFileRange>(&brain, DownloadFileRange);
}

}  // namespace VelmarDbService
