// play_log.h
//
// The play-log record: one element a player reports as played. "play_time" and
// "play_finished" travel as milliseconds of the server's local wall clock written as if it
// were UTC; in memory they are UTC instants.
//
//   ElemPlayLogInfo info;
//   ErrInfo err = info.Deserialize(json);   // fails on a mistyped optional member
//
// A plain value: one thread at a time. Local conversions follow the process's TZ.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/date_time.h"
#include "base/err_info.h"
#include "base/json_value.h"

namespace VelmarDbServiceCommon {

struct ElemPlayLogInfo {
  uint32_t id = 0;
  std::optional<uint32_t> ph_id = 0;
  DateTime::Time play_time;
  DateTime::Time play_finished;
  std::optional<int64_t> elem_plan_start_time;
  std::optional<uint32_t> schedule_id;
  std::optional<uint32_t> mediaplan_pos_id;
  std::optional<uint32_t> mag_paket_id;
  std::optional<uint32_t> booking_id;
  std::optional<int64_t> block_time = 0;  // UTC milliseconds
  std::optional<std::wstring> ras_guid;
  std::optional<uint32_t> ras_block_pos;
  std::optional<uint32_t> ras_pos_in_block;
  std::optional<uint32_t> play_size = 0;
  std::optional<std::wstring> block_id;
  std::optional<uint32_t> elem_in_block_id = 0;
  std::optional<uint32_t> player_id = 0;
  std::optional<uint32_t> play_block_id = 0;
  bool is_background_video = false;

  ErrInfo Serialize(JSON::Value& out) const;
  // A time outside 0 to the last representable local millisecond reads as 0 ms.
  ErrInfo Deserialize(const JSON::Value& in);
};

}  // namespace VelmarDbServiceCommon
