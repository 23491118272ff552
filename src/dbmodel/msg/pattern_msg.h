// pattern_msg.h
//
// The schedule-pattern messages: create, update, delete and list the repeat patterns of a
// schedule, with their results.
//
//   Network::JsonMsgSchedulePatternCreateResult result;   // no "client_id" on the wire
//   result.pattern_id = stored.id; result.time_stamp = stored.time_stamp;
//
// Plain messages: one thread at a time.
#pragma once

#include <cstdint>
#include <list>

#include "dbmodel/msg/json_msg_base.h"
#include "dbmodel/schedule.h"

namespace Network {

using VelmarDbServiceCommon::SchedulePattern;

// The pattern has no key of its own: its keys stand beside "msg" and "msg_id". For example
// "name":"n","start_date":5 at the top level fills pattern.name and pattern.start_date, and leaves
// end_date without a value.
class JsonMsgSchedulePatternCreate : public DescribedMsg<JsonMsgSchedulePatternCreate> {
 public:
  static constexpr wchar_t NameString[] = L"create_schedule_pattern";
  // Defined in pattern_msg.cpp next to the field table. A member added to this class is neither
  // read nor written until a row there names it.
  static const MsgDescription<JsonMsgSchedulePatternCreate> Description;
  SchedulePattern pattern;  // inline
};

class JsonMsgSchedulePatternCreateResult : public DescribedMsg<JsonMsgSchedulePatternCreateResult> {
 public:
  static constexpr wchar_t NameString[] = L"create_schedule_pattern_result";
  static const MsgDescription<JsonMsgSchedulePatternCreateResult> Description;
  uint32_t pattern_id = 0;
  uint64_t time_stamp = 0;
};

class JsonMsgSchedulePatternUpdate : public DescribedMsg<JsonMsgSchedulePatternUpdate> {
 public:
  static constexpr wchar_t NameString[] = L"update_schedule_pattern";
  static const MsgDescription<JsonMsgSchedulePatternUpdate> Description;
  SchedulePattern pattern;  // inline
};

// Like the create result, this answer is described with false and leaves "client_id" out, whereas
// the select result below writes it.
class JsonMsgSchedulePatternUpdateResult : public DescribedMsg<JsonMsgSchedulePatternUpdateResult> {
 public:
  static constexpr wchar_t NameString[] = L"update_schedule_pattern_result";
  static const MsgDescription<JsonMsgSchedulePatternUpdateResult> Description;
  uint64_t time_stamp = 0;
};

class JsonMsgSchedulePatternDelete : public DescribedMsg<JsonMsgSchedulePatternDelete> {
 public:
  static constexpr wchar_t NameString[] = L"delete_schedule_pattern";
  static const MsgDescription<JsonMsgSchedulePatternDelete> Description;
  // Read leniently: an absent key, a string such as "3" or the too large 4294967296 leaves 0 here
  // and the read still succeeds, so a handler can't tell these from a 0 that was sent.
  uint32_t pattern_id = 0;
};

class JsonMsgSelectSchedulePatterns : public DescribedMsg<JsonMsgSelectSchedulePatterns> {
 public:
  static constexpr wchar_t NameString[] = L"select_schedule_patterns";
  static const MsgDescription<JsonMsgSelectSchedulePatterns> Description;
  uint32_t schedule_id = 0;
};

class JsonMsgSchedulePatternSelectResult : public DescribedMsg<JsonMsgSchedulePatternSelectResult> {
 public:
  static constexpr wchar_t NameString[] = L"select_schedule_patterns_result";
  static const MsgDescription<JsonMsgSchedulePatternSelectResult> Description;
  // Stricter than the single ids: a missing "patterns" key or an element with "start_date":"x"
  // fails the read of the whole message.
  std::list<SchedulePattern> patterns;
};

}  // namespace Network
