// schedule.h
//
// Schedule networks, schedules and schedule patterns as the database engine reads them and
// the protocol carries them. The pattern's repeat rule is stored and returned, never read.
//
//   SchedulePattern pattern;
//   ErrInfo err = pattern.Deserialize(json);   // fails on a mistyped "start_date"/"end_date"
//
// Plain values: one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/err_info.h"
#include "base/json_value.h"

namespace VelmarDbServiceCommon {

struct ScheduleNetwork {
  uint32_t id = 0;
  std::wstring name;
  uint64_t stamp = 0;

  ErrInfo Serialize(JSON::Value& out) const;
  ErrInfo Deserialize(const JSON::Value& in);
};

struct Schedule {
  uint32_t id = 0;
  std::wstring name;
  std::wstring user_name;
  uint32_t network_id = 0;
  uint64_t stamp = 0;

  ErrInfo Serialize(JSON::Value& out) const;
  ErrInfo Deserialize(const JSON::Value& in);
};

struct SchedulePattern {
  uint32_t id = 0;
  uint32_t schedule_id = 0;
  std::wstring name;
  std::optional<uint64_t> start_date;  // UTC milliseconds
  std::optional<uint64_t> end_date;
  uint32_t month_num = 0;
  uint32_t week_num = 0;
  uint32_t week_day = 0;
  uint32_t day_or_month_num = 0;
  uint64_t time_stamp = 0;  // version stamp

  ErrInfo Serialize(JSON::Value& out) const;
  ErrInfo Deserialize(const JSON::Value& in);
};

}  // namespace VelmarDbServiceCommon
