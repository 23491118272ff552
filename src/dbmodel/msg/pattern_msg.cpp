/*
 * Ties the C++ members of the schedule-pattern messages to their JSON keys. Each message has a
 * constexpr field table, and its static Description joins that table to a flag telling whether
 * "client_id" is written. The tables use member pointers, so a renamed member stops compiling
 * while a renamed key changes the protocol.
 */
#include "dbmodel/msg/pattern_msg.h"

namespace Network {
namespace {

using namespace VelmarDbServiceCommon::Fields;

using Create = JsonMsgSchedulePatternCreate;
using CreateResult = JsonMsgSchedulePatternCreateResult;
using Update = JsonMsgSchedulePatternUpdate;
using UpdateResult = JsonMsgSchedulePatternUpdateResult;
using Delete = JsonMsgSchedulePatternDelete;
using Select = JsonMsgSelectSchedulePatterns;
using SelectResult = JsonMsgSchedulePatternSelectResult;

constexpr Field<Create> kCreate[] = {Inline<&Create::pattern>()};
constexpr Field<CreateResult> kCreateResult[] = {
    Member<&CreateResult::pattern_id>(L"pattern_id"),
    Member<&CreateResult::time_stamp>(L"time_stamp"),
};
constexpr Field<Update> kUpdate[] = {Inline<&Update::pattern>()};
constexpr Field<UpdateResult> kUpdateResult[] = {Member<&UpdateResult::time_stamp>(L"time_stamp")};
constexpr Field<Delete> kDelete[] = {Member<&Delete::pattern_id>(L"pattern_id")};
constexpr Field<Select> kSelect[] = {Member<&Select::schedule_id>(L"schedule_id")};
// The second text is the error when "patterns" is absent; an empty array is valid and gives an
// empty list.
constexpr Field<SelectResult> kSelectResult[] = {
    Array<&SelectResult::patterns>(L"patterns", L"Selected patterns not found"),
};

}  // namespace

// constinit forces constant initialization, so the descriptions are ready before any dynamic
// initializer in another source file runs.
constinit const MsgDescription<Create> Create::Description{true, kCreate};
constinit const MsgDescription<CreateResult> CreateResult::Description{false, kCreateResult};
constinit const MsgDescription<Update> Update::Description{true, kUpdate};
constinit const MsgDescription<UpdateResult> UpdateResult::Description{false, kUpdateResult};
constinit const MsgDescription<Delete> Delete::Description{true, kDelete};
constinit const MsgDescription<Select> Select::Description{true, kSelect};
constinit const MsgDescription<SelectResult> SelectResult::Description{true, kSelectResult};

}  // namespace Network
