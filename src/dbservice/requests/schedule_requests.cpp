#include "dbservice/requests/schedule_requests.h"

#include <utility>

#include "dbengine/write_outcome.h"
#include "dbmodel/msg/block_msg.h"
#include "dbmodel/msg/schedule_msg.h"
#include "dbservice/blocks/schedule_manager.h"
#include "dbservice/db_service_brain.h"
#include "dbservice/requests/internal/subscription_replies.h"
#include "dbservice/requests/service_tcp_client.h"
#include "dbservice/service_config.h"
#include "jsonmsg/json_frame.h"
#include "net/tcp_sock.h"

namespace VelmarDbService {

namespace {

using Msg = ServiceTcpClient::Msg;
using Conn = ServiceTcpClient::Conn;
using namespace Network;

// What every handler needs; lives as long as the session's request table.
struct Context {
  ServiceTcpClient& session;
  std::shared_ptr<ScheduleManager> blocks;
  std::shared_ptr<DbEngine::DbSchedule> db;
  uint64_t maxItems;
  uint32_t maxSelectDays;
  uint64_t maxReply;  // bytes of one reply's frame

  // False (and the client told) when a request names too many items.
  bool Within(size_t count, const Conn& conn, uint32_t requestId) const {
    if (count <= maxItems) return true;
    ServiceTcpClient::PostErrorMsg(conn, requestId, L"Too many items");
    return false;
  }
};

// The reply, or the query's error when it failed: an empty list would read as "no blocks".
template <class Reply>
void PostOrError(const Context& c, const Conn& conn, Reply& reply, ErrInfo& err) {
  if (!err.IsOk()) return ServiceTcpClient::PostErrorMsg(conn, reply.AckMsgId, err.Silent().GetErrorStr());
  ServiceTcpClient::PostBounded(conn, reply, c.maxReply);
}

ErrInfo QueryErr() { return ErrInfo("ScheduleRequest", __FILE__, __LINE__); }

// A failed write's reply: the client must not read "not stored" when nobody knows.
void PostWriteFailed(const Conn& conn, uint32_t requestId, ErrInfo& err, const wchar_t* notStored) {
  err.Silent();
  ServiceTcpClient::PostErrorMsg(conn, requestId, DbEngine::OutcomeUnknown(err) ? err.GetErrorStr() : notStored);
}

// The select reply written from the cached block texts: the bytes the message itself would
// write, without a tree and a wide copy of every block; its size is known before it is built.
void PostBlockTexts(const Context& c, const Conn& conn, JsonMsgScheduleBlockSelectResult& reply,
                    const std::vector<BlockText>& blocks, ErrInfo& err) {
  if (!err.IsOk()) return ServiceTcpClient::PostErrorMsg(conn, reply.AckMsgId, err.Silent().GetErrorStr());
  uint64_t bytes = 0;
  const std::string text = SelectReplyText(reply, blocks, c.maxReply, &bytes);
  if (bytes > c.maxReply) return ServiceTcpClient::PostTooLarge(conn, reply, bytes, c.maxReply);
  std::shared_ptr<const JsonFrame> frame;
  ErrInfo made = JsonFrame::FromText(reply, text, frame);
  if (made) conn->PostFrame(frame).Silent();
}

void SelectNetworks(const Context& c, const JsonMsgSelectNetworks& request, const Conn& conn) {
  ErrInfo err(__func__, __FILE__, __LINE__);
  JsonMsgNetworksSelectResult reply;
  reply.AckMsgId = request.MsgId;
  reply.networks = c.db->SelectNetworks(&err);
  // A failed query is not an empty list: the client hears why (the engine has logged it).
  PostOrError(c, conn, reply, err);
}

void SelectSchedules(const Context& c, const JsonMsgSelectSchedules& request, const Conn& conn) {
  ErrInfo err(__func__, __FILE__, __LINE__);
  JsonMsgSchedulesSelectResult reply;
  reply.AckMsgId = request.MsgId;
  reply.schedules = c.db->SelectSchedules(request.network_id, &err);
  PostOrError(c, conn, reply, err);
}

void CreateBlock(const Context& c, const JsonMsgScheduleBlockCreate& request, const Conn& conn) {
  VelmarDbServiceCommon::ScheduleBlock block;
  static_cast<VelmarDbServiceCommon::BaseScheduleBlock&>(block) = request.block;
  ErrInfo err = QueryErr();
  if (!c.blocks->CreateBlock(block, &err)) return PostWriteFailed(conn, request.MsgId, err, L"Block not created");
  JsonMsgScheduleBlockCreateResult reply;
  reply.AckMsgId = request.MsgId;
  reply.block_id = block.block_id;
  reply.time_stamp = block.time_stamp;
  conn->Post(reply).Silent();
}

void CreateBlocks(const Context& c, const JsonMsgScheduleBlocksCreate& request, const Conn& conn) {
  if (!c.Within(request.blocks.size(), conn, request.MsgId)) return;
  ErrInfo err = QueryErr();
  // A client that has gone wants nothing stored: the job ends at its next step.
  const auto connected = [conn] { return conn->GetConnectState() != Network::TcpSock::Disconnected; };
  if (!c.blocks->CreateBlocks(request.blocks, &err, connected))
    return PostWriteFailed(conn, request.MsgId, err, L"One or several blocks not created");
  ServiceTcpClient::PostSuccessMsg(conn, request.MsgId);
}

void BeginEdit(const Context& c, const JsonMsgScheduleBlockBeginEditRequest& request, const Conn& conn) {
  if (!c.Within(request.blocks_info.size(), conn, request.MsgId)) return;
  // A held block parks the request rather than its worker: ten waiting editors must not stop
  // every other client.
  c.blocks->BeginEdit(c.session.GetEditSession(), request.blocks_info, c.session.Parking(),
                      [conn, ack = request.MsgId](BeginEditResults results) {
                        JsonMsgScheduleBlockBeginEditResult reply;
                        reply.AckMsgId = ack;
                        reply.block_results = std::move(results);
                        conn->Post(reply).Silent();
                      });
}

void EndEdit(const Context& c, const JsonMsgScheduleBlockEndEditRequest& request, const Conn& conn) {
  if (!c.Within(request.blocks.size(), conn, request.MsgId)) return;
  auto blocks = request.blocks;
  JsonMsgScheduleBlockEndEditResult reply;
  reply.AckMsgId = request.MsgId;
  ErrInfo err = QueryErr();
  reply.blocks = c.blocks->EndEdit(c.session.GetEditSession(), blocks, &err);
  // Some block may be stored or not: "error" with why, not a result that says it was not.
  if (DbEngine::OutcomeUnknown(err))
    return ServiceTcpClient::PostErrorMsg(conn, request.MsgId, err.Silent().GetErrorStr());
  err.Silent();
  conn->Post(reply).Silent();
}

void CancelEdit(const Context& c, const JsonMsgScheduleBlockCancelEditRequest& request, const Conn& conn) {
  if (request.block_id == 0) return ServiceTcpClient::PostErrorMsg(conn, request.MsgId, L"Wrong block Id");
  c.blocks->CancelEdit(request.block_id);
  ServiceTcpClient::PostSuccessMsg(conn, request.MsgId);
}

void SelectBlocks(const Context& c, const JsonMsgSelectScheduleBlocks& request, const Conn& conn) {
  ErrInfo err = QueryErr();
  JsonMsgScheduleBlockSelectResult reply;
  reply.AckMsgId = request.MsgId;
  PostBlockTexts(c, conn, reply, c.blocks->SelectBlockTexts(request.filter, &err), err);
}

void SelectBlocksInfo(const Context& c, const JsonMsgSelectScheduleBlocks& request, const Conn& conn) {
  ErrInfo err = QueryErr();
  JsonMsgSelectScheduleBlocksInfoResult reply;
  reply.AckMsgId = request.MsgId;
  reply.blocks = c.blocks->SelectScheduleBlocks(request.filter, &err);
  for (auto& block : reply.blocks) block.block_json.clear();  // headers only; the cache keeps the texts
  PostOrError(c, conn, reply, err);
}

void SelectBlocksByIds(const Context& c, const JsonMsgSelectScheduleBlockByIds& request, const Conn& conn) {
  if (!c.Within(request.block_ids.size(), conn, request.MsgId)) return;
  ErrInfo err = QueryErr();
  JsonMsgScheduleBlockSelectResult reply;
  reply.AckMsgId = request.MsgId;
  PostBlockTexts(c, conn, reply, c.blocks->SelectBlockTexts(request.schedule_id, request.block_ids, &err), err);
}

void DeleteBlocks(const Context& c, const JsonMsgScheduleBlockDelete& request, const Conn& conn) {
  if (!c.Within(request.block_ids.size(), conn, request.MsgId)) return;
  ErrInfo err = QueryErr();
  if (!c.blocks->DeleteBlocks(request.schedule_id, request.block_ids, &err))
    return PostWriteFailed(conn, request.MsgId, err, L"Blocks not delete");
  ServiceTcpClient::PostSuccessMsg(conn, request.MsgId);
}

void SelectDdbBlock(const Context& c, const JsonMsgSelectScheduleDdbBlock& request, const Conn& conn) {
  ErrInfo err = QueryErr();
  JsonMsgSelectScheduleDdbBlockResult reply;
  reply.AckMsgId = request.MsgId;
  reply.block = c.blocks->GetBlock(request.block_filter, &err);
  PostOrError(c, conn, reply, err);
}

void SelectUniqueElems(const Context& c, const JsonMsgSelectUniqueScheduleElems& request, const Conn& conn) {
  const int64_t from = request.filter.datetime_from, to = request.filter.datetime_to;
  // Every block of the period is read: no period (all time) is as long as any.
  if ((from == 0 && to == 0) || PeriodTooLong(from, to, c.maxSelectDays))
    return ServiceTcpClient::PostErrorMsg(conn, request.MsgId, L"Period too long");
  ErrInfo err = QueryErr();
  JsonMsgSelectUniqueScheduleElemsResult reply;
  reply.AckMsgId = request.MsgId;
  if (from < to) reply.unique_elems = c.db->GetUniqueScheduleElems(from, to, &err);
  PostOrError(c, conn, reply, err);
}

void Subscribe(const Context& c, const JsonMsgSubscribe& request, const Conn& conn) {
  SubscribeAndReply<JsonMsgSubscribeResult>(*c.blocks, std::make_shared<BlockSubscribeInfo>(request.filter), c.session,
                                            request.MsgId, conn);
}

void Unsubscribe(const Context& c, const JsonMsgUnSubscribe& request, const Conn& conn) {
  UnsubscribeAndReply(*c.blocks, request.handle_id, c.session, request.MsgId, conn);
}

ServiceConfig Config(Brain& brain) {
  auto config = brain.GetStorage()->GetValue<ServiceConfigValue>(ServiceConfigTypeId);
  return config ? static_cast<const ServiceConfig&>(*config) : ServiceConfig();
}

uint32_t MaxSelectDays(Brain& brain) {
  auto config = brain.GetStorage()->GetValue<CacheConfigValue>(CacheConfigTypeId);
  return config ? config->MaxSelectDays : CacheConfig().MaxSelectDays;
}

}  // namespace

std::string SelectReplyText(const JsonMsgScheduleBlockSelectResult& reply, const std::vector<BlockText>& blocks,
                            uint64_t limit, uint64_t* bytes) {
  JSON::Value value;
  reply.Serialize(value).Silent();  // its own blocks left out: the texts go in their place
  std::string text = value.GetUtf8String();
  static const std::string kEmpty = "\"blocks\":[]";
  const size_t at = text.find(kEmpty);
  if (at == std::string::npos) return text;
  size_t size = text.size();
  for (const auto& block : blocks) {
    if (!block) return {};  // as the reply holding that block: not written
    size += block->size() + 1;
  }
  // The frame: the text with one comma fewer than blocks, and its 0x00.
  const uint64_t frame = size + (blocks.empty() ? 1 : 0);
  if (bytes) *bytes = frame;
  if (frame > limit) return {};
  std::string out;
  out.reserve(size);
  out.append(text, 0, at + kEmpty.size() - 1);
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (i) out += ',';
    out += *blocks[i];
  }
  out.append(text, at + kEmpty.size() - 1);
  return out;
}

void AddScheduleRequests(ServiceTcpClient& session, Brain& brain) {
  // Each handler keeps the context; the table and the context end with the session.
  const ServiceConfig config = Config(brain);
  auto c = std::make_shared<const Context>(Context{session, brain.GetScheduleManager(), brain.GetDbSchedule(),
                                                   config.MaxRequestItems, MaxSelectDays(brain), config.ReplyLimit()});
  session.Add<JsonMsgSelectNetworks>(c, SelectNetworks, DbTable::Schedules);
  session.Add<JsonMsgSelectSchedules>(c, SelectSchedules, DbTable::Schedules);
  // Without the block manager (a brain that did not start) the block requests answer nothing.
  const auto blocks = c->blocks ? c : nullptr;
  constexpr DbTable kBlocks = DbTable::Blocks;
  session.Add<JsonMsgScheduleBlockCreate>(blocks, CreateBlock, kBlocks);
  session.Add<JsonMsgScheduleBlocksCreate>(blocks, CreateBlocks, kBlocks);
  session.Add<JsonMsgScheduleBlockBeginEditRequest>(blocks, BeginEdit, kBlocks);
  session.Add<JsonMsgScheduleBlockEndEditRequest>(blocks, EndEdit, kBlocks);
  session.Add<JsonMsgScheduleBlockCancelEditRequest>(blocks, CancelEdit);
  session.Add<JsonMsgSelectScheduleBlocks>(blocks, SelectBlocks, kBlocks);
  session.Add<JsonMsgSelectScheduleBlocksInfo>(blocks, SelectBlocksInfo, kBlocks);
  session.Add<JsonMsgSelectScheduleBlockByIds>(blocks, SelectBlocksByIds, kBlocks);
  session.Add<JsonMsgScheduleBlockDelete>(blocks, DeleteBlocks, kBlocks);
  session.Add<JsonMsgSelectScheduleDdbBlock>(blocks, SelectDdbBlock, kBlocks);
  session.Add<JsonMsgSelectUniqueScheduleElems>(blocks, SelectUniqueElems, kBlocks);
  session.Add<JsonMsgSubscribe>(blocks, Subscribe);
  session.Add<JsonMsgUnSubscribe>(blocks, Unsubscribe);
}

}  // namespace VelmarDbService
