/*
 * Ties the members of the schedule-block messages to their JSON keys through constant tables. A
 * row names a member, its key and, for arrays and nested objects, the error text for a missing
 * key; inline rows have no key of their own. The Description definitions at the end attach each
 * table to its class, so reading and writing work from the same rows. Changing a key or an error
 * text here changes what clients see.
 */
#include "dbmodel/msg/block_msg.h"

namespace Network {
namespace {

using namespace VelmarDbServiceCommon::Fields;

// The key of each edit map.
constexpr uint32_t IdOfInfo(const BeginEditBlockInfo& r) { return r.block_id; }
// The key sits one level down, in the record's block, so two results for block 4 share one map
// entry and the first one stays.
constexpr uint32_t IdOfBeginResult(const BeginEditBlockResult& r) { return r.block.block_id; }
constexpr uint32_t IdOfBlock(const ScheduleBlock& r) { return r.block_id; }
constexpr uint32_t IdOfEndResult(const EndEditBlockResult& r) { return r.block_id; }

// Shared by the four edit maps, so a missing array gives the same text whether it was
// "blocks_info", "block_results" or "blocks".
constexpr wchar_t kEditMissing[] = L"Blocks for edit not found";
constexpr wchar_t kSelectedMissing[] = L"Selected blocks not found";

using Create = JsonMsgScheduleBlockCreate;
using CreateResult = JsonMsgScheduleBlockCreateResult;
using CreateMany = JsonMsgScheduleBlocksCreate;
using BeginEdit = JsonMsgScheduleBlockBeginEditRequest;
using BeginEditResult = JsonMsgScheduleBlockBeginEditResult;
using EndEdit = JsonMsgScheduleBlockEndEditRequest;
using EndEditResult = JsonMsgScheduleBlockEndEditResult;
using CancelEdit = JsonMsgScheduleBlockCancelEditRequest;
using Delete = JsonMsgScheduleBlockDelete;
using Select = JsonMsgSelectScheduleBlocks;
using ByIds = JsonMsgSelectScheduleBlockByIds;
using SelectResult = JsonMsgScheduleBlockSelectResult;
using Ddb = JsonMsgSelectScheduleDdbBlock;
using DdbResult = JsonMsgSelectScheduleDdbBlockResult;
using Unique = JsonMsgSelectUniqueScheduleElems;
using UniqueResult = JsonMsgSelectUniqueScheduleElemsResult;

// The block's keys stand directly beside "msg" and "msg_id", so there is no enclosing key whose
// absence could be reported.
constexpr Field<Create> kCreate[] = {Inline<&Create::block>()};
constexpr Field<CreateResult> kCreateResult[] = {
    Member<&CreateResult::block_id>(L"block_id"),
    Member<&CreateResult::time_stamp>(L"time_stamp"),
};
// A request without "blocks" fails with the JSON value's own access error.
constexpr Field<CreateMany> kCreateMany[] = {
    Array<&CreateMany::blocks>(L"blocks", L"key not found in object{} for item access"),
};
// The array becomes a map through the id function: the first record of an id wins, and writing
// follows ascending ids, not the order received.
constexpr Field<BeginEdit> kBeginEdit[] = {MapArray<&BeginEdit::blocks_info, &IdOfInfo>(L"blocks_info", kEditMissing)};
constexpr Field<BeginEditResult> kBeginEditResult[] = {
    MapArray<&BeginEditResult::block_results, &IdOfBeginResult>(L"block_results", kEditMissing),
};
// Two versions of one block in a single request do not overwrite each other; the first is kept and
// the later one dropped.
constexpr Field<EndEdit> kEndEdit[] = {MapArray<&EndEdit::blocks, &IdOfBlock>(L"blocks", kEditMissing)};
constexpr Field<EndEditResult> kEndEditResult[] = {MapArray<&EndEditResult::blocks, &IdOfEndResult>(L"blocks", kEditMissing)};
// A missing or unfitting id is not an error here. It leaves block_id at 0 in a fresh message, so
// whoever handles the request has to deal with 0.
constexpr Field<CancelEdit> kCancelEdit[] = {Member<&CancelEdit::block_id>(L"block_id")};
// The two rows differ in strictness: a request without "schedule_id" still reads, while one
// without "block_ids" fails. An empty "block_ids" array is accepted.
constexpr Field<Delete> kDelete[] = {
    Member<&Delete::schedule_id>(L"schedule_id"),
    Array<&Delete::block_ids>(L"block_ids", L"Deleted blocks not found"),
};
// Also serves JsonMsgSelectScheduleBlocksInfo, which inherits the Description, so a change here
// alters both requests.
constexpr Field<Select> kSelect[] = {Inline<&Select::filter>()};
constexpr Field<ByIds> kByIds[] = {
    Member<&ByIds::schedule_id>(L"schedule_id"),
    Array<&ByIds::block_ids>(L"block_ids", kSelectedMissing),
};
// Also the table of JsonMsgSelectScheduleBlocksInfoResult, through inheritance.
constexpr Field<SelectResult> kSelectResult[] = {Array<&SelectResult::blocks>(L"blocks", kSelectedMissing)};
// The key must be present, but an empty object is enough: its filter members then keep their
// defaults.
constexpr Field<Ddb> kDdb[] = {Nested<&Ddb::block_filter>(L"block_filter", L"filter not found")};
constexpr Field<DdbResult> kDdbResult[] = {Nested<&DdbResult::block>(L"block", L"Block not found")};
constexpr Field<Unique> kUnique[] = {Inline<&Unique::filter>()};
// Reading into a set drops repeats and sorts, so ["b","a","b"] is written back as ["a","b"].
constexpr Field<UniqueResult> kUniqueResult[] = {Array<&UniqueResult::unique_elems>(L"unique_elems", L"Elems not found")};
constexpr Field<JsonMsgSubscribe> kSubscribe[] = {Inline<&JsonMsgSubscribe::filter>()};
constexpr Field<JsonMsgSubscribeResult> kSubscribeResult[] = {Member<&JsonMsgSubscribeResult::handle_id>(L"handle_id")};
constexpr Field<JsonMsgUnSubscribe> kUnSubscribe[] = {Member<&JsonMsgUnSubscribe::handle_id>(L"handle_id")};
constexpr Field<JsonMsgBlockChange> kBlockChange[] = {Inline<&JsonMsgBlockChange::event>()};

}  // namespace

// constinit makes the compiler reject a description that would need run-time initialization, so
// static initializers in other source files can already use these messages.
constinit const MsgDescription<Create> Create::Description{true, kCreate};
constinit const MsgDescription<CreateResult> CreateResult::Description{false, kCreateResult};
constinit const MsgDescription<CreateMany> CreateMany::Description{false, kCreateMany};
constinit const MsgDescription<BeginEdit> BeginEdit::Description{true, kBeginEdit};
constinit const MsgDescription<BeginEditResult> BeginEditResult::Description{true, kBeginEditResult};
constinit const MsgDescription<EndEdit> EndEdit::Description{true, kEndEdit};
constinit const MsgDescription<EndEditResult> EndEditResult::Description{true, kEndEditResult};
constinit const MsgDescription<CancelEdit> CancelEdit::Description{true, kCancelEdit};
constinit const MsgDescription<Delete> Delete::Description{true, kDelete};
constinit const MsgDescription<Select> Select::Description{true, kSelect};
constinit const MsgDescription<ByIds> ByIds::Description{true, kByIds};
constinit const MsgDescription<SelectResult> SelectResult::Description{true, kSelectResult};
constinit const MsgDescription<Ddb> Ddb::Description{true, kDdb};
constinit const MsgDescription<DdbResult> DdbResult::Description{true, kDdbResult};
constinit const MsgDescription<Unique> Unique::Description{true, kUnique};
constinit const MsgDescription<UniqueResult> UniqueResult::Description{true, kUniqueResult};
constinit const MsgDescription<JsonMsgSubscribe> JsonMsgSubscribe::Description{true, kSubscribe};
constinit const MsgDescription<JsonMsgSubscribeResult> JsonMsgSubscribeResult::Description{true, kSubscribeResult};
constinit const MsgDescription<JsonMsgUnSubscribe> JsonMsgUnSubscribe::Description{true, kUnSubscribe};
constinit const MsgDescription<JsonMsgBlockChange> JsonMsgBlockChange::Description{true, kBlockChange};

}  // namespace Network
