// block_msg.h
//
// The schedule-block messages: create, edit under the per-block lock, delete, the selections,
// the unique elements of a period, and the block-change subscription with its pushed event.
//
//   Network::JsonMsgScheduleBlockSelectResult result;
//   result.AckMsgId = request.MsgId;
//   result.blocks = cache.Select(request.filter);
//   connection->Post(result);
//
// Plain messages: one thread at a time.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dbmodel/msg/db_service_event.h"
#include "dbmodel/msg/json_msg_base.h"
#include "dbmodel/schedule_block.h"

namespace Network {

using VelmarDbServiceCommon::BaseScheduleBlock;
using VelmarDbServiceCommon::BeginEditBlockInfo;
using VelmarDbServiceCommon::BeginEditBlockResult;
using VelmarDbServiceCommon::BlockDdbFilter;
using VelmarDbServiceCommon::BlockFilter;
using VelmarDbServiceCommon::EndEditBlockResult;
using VelmarDbServiceCommon::ScheduleBlock;
using VelmarDbServiceCommon::UniqueElemsFilter;

class JsonMsgScheduleBlockCreate : public DescribedMsg<JsonMsgScheduleBlockCreate> {
 public:
  static constexpr wchar_t NameString[] = L"create_schedule_block";
  // Only declared here: the field table behind it takes pointers to members, which needs the
  // complete class.
  static const MsgDescription<JsonMsgScheduleBlockCreate> Description;
  BaseScheduleBlock block;  // inline
};

// The two numbers have different widths: 4294967296 is too large for block_id and reads as 0,
// while time_stamp takes values up to 18446744073709551615.
class JsonMsgScheduleBlockCreateResult : public DescribedMsg<JsonMsgScheduleBlockCreateResult> {
 public:
  static constexpr wchar_t NameString[] = L"create_schedule_block_result";
  static const MsgDescription<JsonMsgScheduleBlockCreateResult> Description;
  uint32_t block_id = 0;
  uint64_t time_stamp = 0;
};

// Several blocks in one request, kept in the order sent. An empty object counts as a block, but
// the "blocks" key itself must be there.
class JsonMsgScheduleBlocksCreate : public DescribedMsg<JsonMsgScheduleBlocksCreate> {
 public:
  static constexpr wchar_t NameString[] = L"create_schedule_blocks";
  static const MsgDescription<JsonMsgScheduleBlocksCreate> Description;
  std::vector<BaseScheduleBlock> blocks;
};

class JsonMsgScheduleBlockBeginEditRequest : public DescribedMsg<JsonMsgScheduleBlockBeginEditRequest> {
 public:
  // The wire name says "can_edit" where the class says BeginEdit. Clients see just this string, so
  // the class can be renamed freely and the string cannot.
  static constexpr wchar_t NameString[] = L"can_edit_schedule_block_request";
  static const MsgDescription<JsonMsgScheduleBlockBeginEditRequest> Description;
  // For ids 9, 3, 9 the map holds two entries, 9 with the data of its first record, and is written
  // as 3, 9.
  std::map<uint32_t, BeginEditBlockInfo> blocks_info;  // by block id
};

// Answers are matched to the request by block id, not by position, because both sides are maps and
// lose the order in which records were sent.
class JsonMsgScheduleBlockBeginEditResult : public DescribedMsg<JsonMsgScheduleBlockBeginEditResult> {
 public:
  static constexpr wchar_t NameString[] = L"can_edit_schedule_block_result";
  static const MsgDescription<JsonMsgScheduleBlockBeginEditResult> Description;
  std::map<uint32_t, BeginEditBlockResult> block_results;  // by the id of the record's block
};

class JsonMsgScheduleBlockEndEditRequest : public DescribedMsg<JsonMsgScheduleBlockEndEditRequest> {
 public:
  static constexpr wchar_t NameString[] = L"end_edit_schedule_block_request";
  static const MsgDescription<JsonMsgScheduleBlockEndEditRequest> Description;
  // Keyed by the block's own block_id. Code that fills the map by hand must use that same id as
  // the key, or a round trip through JSON will move the entry.
  std::map<uint32_t, ScheduleBlock> blocks;
};

class JsonMsgScheduleBlockEndEditResult : public DescribedMsg<JsonMsgScheduleBlockEndEditResult> {
 public:
  static constexpr wchar_t NameString[] = L"end_edit_schedule_block_result";
  static const MsgDescription<JsonMsgScheduleBlockEndEditResult> Description;
  // Uses the same "blocks" key as the request, but with result records instead of whole blocks.
  std::map<uint32_t, EndEditBlockResult> blocks;
};

class JsonMsgScheduleBlockCancelEditRequest : public DescribedMsg<JsonMsgScheduleBlockCancelEditRequest> {
 public:
  static constexpr wchar_t NameString[] = L"cancel_edit_schedule_block_request";
  static const MsgDescription<JsonMsgScheduleBlockCancelEditRequest> Description;
  // A single id, unlike the maps used to begin and end an edit. "7", -1, 7.5 and 4294967296 all
  // read as 0 without an error.
  uint32_t block_id = 0;
};

class JsonMsgScheduleBlockDelete : public DescribedMsg<JsonMsgScheduleBlockDelete> {
 public:
  static constexpr wchar_t NameString[] = L"delete_schedule_block";
  static const MsgDescription<JsonMsgScheduleBlockDelete> Description;
  uint32_t schedule_id = 0;
  // [5,5] stays two entries, so the code that deletes must cope with an id it has already handled.
  std::vector<uint32_t> block_ids;  // repeats kept
};

class JsonMsgSelectScheduleBlocks : public DescribedMsg<JsonMsgSelectScheduleBlocks> {
 public:
  static constexpr wchar_t NameString[] = L"select_schedule_blocks";
  static const MsgDescription<JsonMsgSelectScheduleBlocks> Description;
  JsonMsgSelectScheduleBlocks() = default;
  // Lets a derived message travel under its own name while it shares this filter and its field
  // table.
  explicit JsonMsgSelectScheduleBlocks(const std::wstring& name) : DescribedMsg(name) {}
  BlockFilter filter;  // inline
};

// The same request; the answer carries block headers without content.
class JsonMsgSelectScheduleBlocksInfo : public JsonMsgSelectScheduleBlocks {
 public:
  // Hides the base's string, but DescribedMsg is instantiated for the base class and cannot see
  // this one. That is why the constructor passes the name explicitly.
  static constexpr wchar_t NameString[] = L"select_schedule_blocks_info";
  JsonMsgSelectScheduleBlocksInfo() : JsonMsgSelectScheduleBlocks(NameString) {}
};

// Selects by explicit ids instead of a filter. A missing "block_ids" is an error, while an absent
// "schedule_id" just leaves 0.
class JsonMsgSelectScheduleBlockByIds : public DescribedMsg<JsonMsgSelectScheduleBlockByIds> {
 public:
  static constexpr wchar_t NameString[] = L"select_schedule_blocks_by_ids";
  static const MsgDescription<JsonMsgSelectScheduleBlockByIds> Description;
  JsonMsgSelectScheduleBlockByIds() = default;
  explicit JsonMsgSelectScheduleBlockByIds(const std::wstring& name) : DescribedMsg(name) {}
  uint32_t schedule_id = 0;
  std::vector<uint32_t> block_ids;
};

class JsonMsgScheduleBlockSelectResult : public DescribedMsg<JsonMsgScheduleBlockSelectResult> {
 public:
  static constexpr wchar_t NameString[] = L"select_schedule_block_result";
  static const MsgDescription<JsonMsgScheduleBlockSelectResult> Description;
  JsonMsgScheduleBlockSelectResult() = default;
  explicit JsonMsgScheduleBlockSelectResult(const std::wstring& name) : DescribedMsg(name) {}
  // Reading replaces the content: reading a two-block answer twice into the same message leaves
  // two blocks, not four.
  std::list<ScheduleBlock> blocks;
};

// Has the same fields and table as its base; the name alone tells the receiver that the blocks are
// headers.
class JsonMsgSelectScheduleBlocksInfoResult : public JsonMsgScheduleBlockSelectResult {
 public:
  static constexpr wchar_t NameString[] = L"select_schedule_blocks_info_result";
  JsonMsgSelectScheduleBlocksInfoResult() : JsonMsgScheduleBlockSelectResult(NameString) {}
};

class JsonMsgSelectScheduleDdbBlock : public DescribedMsg<JsonMsgSelectScheduleDdbBlock> {
 public:
  static constexpr wchar_t NameString[] = L"select_schedule_ddb_block";
  static const MsgDescription<JsonMsgSelectScheduleDdbBlock> Description;
  JsonMsgSelectScheduleDdbBlock() = default;
  explicit JsonMsgSelectScheduleDdbBlock(const std::wstring& name) : DescribedMsg(name) {}
  // Sits under its own "block_filter" key, unlike the inline filters of the other selections, and
  // the request fails without that key.
  BlockDdbFilter block_filter;  // nested object
};

class JsonMsgSelectScheduleDdbBlockResult : public DescribedMsg<JsonMsgSelectScheduleDdbBlockResult> {
 public:
  // Not the request name with "_result" added: the word "block" is left out, so the name cannot be
  // derived from the request.
  static constexpr wchar_t NameString[] = L"select_schedule_ddb_result";
  static const MsgDescription<JsonMsgSelectScheduleDdbBlockResult> Description;
  JsonMsgSelectScheduleDdbBlockResult() = default;
  explicit JsonMsgSelectScheduleDdbBlockResult(const std::wstring& name) : DescribedMsg(name) {}
  // An empty object reads as a block whose IsEmpty() is true, so an answer without a block can
  // still carry the required key.
  ScheduleBlock block;  // nested object
};

class JsonMsgSelectUniqueScheduleElems : public DescribedMsg<JsonMsgSelectUniqueScheduleElems> {
 public:
  static constexpr wchar_t NameString[] = L"select_unique_schedule_elems";
  static const MsgDescription<JsonMsgSelectUniqueScheduleElems> Description;
  JsonMsgSelectUniqueScheduleElems() = default;
  explicit JsonMsgSelectUniqueScheduleElems(const std::wstring& name) : DescribedMsg(name) {}
  UniqueElemsFilter filter;  // inline
};

class JsonMsgSelectUniqueScheduleElemsResult : public DescribedMsg<JsonMsgSelectUniqueScheduleElemsResult> {
 public:
  static constexpr wchar_t NameString[] = L"select_unique_schedule_elems_result";
  static const MsgDescription<JsonMsgSelectUniqueScheduleElemsResult> Description;
  JsonMsgSelectUniqueScheduleElemsResult() = default;
  explicit JsonMsgSelectUniqueScheduleElemsResult(const std::wstring& name) : DescribedMsg(name) {}
  // A set, so an element used many times in the period appears once.
  std::set<std::wstring> unique_elems;  // ascending by character code
};

class JsonMsgSubscribe : public DescribedMsg<JsonMsgSubscribe> {
 public:
  static constexpr wchar_t NameString[] = L"subscribe_request";
  static const MsgDescription<JsonMsgSubscribe> Description;
  // The same filter type as in JsonMsgSelectScheduleBlocks, so one set of criteria can both load
  // blocks and follow their changes.
  BlockFilter filter;  // inline
};

class JsonMsgSubscribeResult : public DescribedMsg<JsonMsgSubscribeResult> {
 public:
  static constexpr wchar_t NameString[] = L"subscribe_result";
  static const MsgDescription<JsonMsgSubscribeResult> Description;
  // The client keeps this number: pushed events repeat it as "subscriber_id", and
  // JsonMsgUnSubscribe sends it back to end the subscription.
  uint64_t handle_id = 0;
};

class JsonMsgUnSubscribe : public DescribedMsg<JsonMsgUnSubscribe> {
 public:
  static constexpr wchar_t NameString[] = L"unsubscribe_request";
  static const MsgDescription<JsonMsgUnSubscribe> Description;
  // All 64 bits count. A handle sent as -1 reads as 18446744073709551615, not as 0.
  uint64_t handle_id = 0;
};

class JsonMsgBlockChange : public DescribedMsg<JsonMsgBlockChange> {
 public:
  static constexpr wchar_t NameString[] = L"block_change_event";
  static const MsgDescription<JsonMsgBlockChange> Description;
  // ChangedBlockEvent::GetJsonMsg assigns to this member by name through a shared template, so it
  // must stay called event.
  VelmarDbServiceCommon::ChangedBlockEvent event;  // inline
};

}  // namespace Network
