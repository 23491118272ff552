// patterns_manager.h
//
// The repeat patterns of schedule blocks, a thin layer over the database's schedule queries.
// Patterns are neither cached nor announced.
//
//   PatternsManager patterns(dbSchedule);
//   if (patterns.CreatePattern(pattern)) reply.pattern_id = pattern.id;
//
// Any number of worker threads at once: no state of its own, each query has its session.
#pragma once

#include <cstdint>
#include <list>
#include <memory>

#include "base/err_info.h"
#include "dbengine/db_schedule.h"

namespace VelmarDbService {

class PatternsManager {
 public:
  explicit PatternsManager(std::shared_ptr<DbEngine::DbSchedule> db) : _db(std::move(db)) {}

  // The new id and time stamp are written into the pattern.
  bool CreatePattern(VelmarDbServiceCommon::SchedulePattern& pattern) { return _db->InsertPattern(pattern); }
  // The pattern's new time stamp; 0 when nothing was updated (an unknown id too).
  uint64_t UpdatePattern(const VelmarDbServiceCommon::SchedulePattern& pattern) { return _db->UpdatePattern(pattern); }
  bool DeletePattern(uint32_t id) { return _db->DeletePattern(id); }
  // Schedule id 0: the patterns of every schedule. err, when given, tells a failed query
  // from a schedule without patterns.
  std::list<VelmarDbServiceCommon::SchedulePattern> SelectPatterns(uint32_t scheduleId, ErrInfo* err = nullptr) {
    return _db->SelectPatterns(scheduleId, err);
  }

 private:
  std::shared_ptr<DbEngine::DbSchedule> _db;
};

}  // namespace VelmarDbService
