// db_schedule.h
//
// The schedule queries on one engine: networks and schedules, schedule blocks (store, update,
// select by period or ids, delete, look up by outside identity), patterns, the play log and
// the unique elements used in a period.
//
//   DbSchedule db(engine, log);
//   auto blocks = db.SelectBlocks(7, PlistBlockType::Block, from_ms, to_ms, 0);
//   if (!db.InsertBlock(block, &err)) reply_error(err);
//
// Holds no mutable state: calls run on any number of threads at once, each on its own
// session. Failures follow DbEngineBase: logged, failure value, optional ErrInfo set.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/debug_log.h"
#include "base/err_info.h"
#include "dbengine/db_engine_base.h"
#include "dbmodel/play_log.h"
#include "dbmodel/schedule.h"
#include "dbmodel/schedule_block.h"

namespace DbEngine {

class DbSchedule {
 public:
  DbSchedule(std::shared_ptr<DbEngineBase> engine, std::shared_ptr<IDebugLog> log);
  virtual ~DbSchedule() = default;

  std::vector<VelmarDbServiceCommon::ScheduleNetwork> SelectNetworks(ErrInfo* err = nullptr) const;
  // 0: the schedules of every network.
  std::vector<VelmarDbServiceCommon::Schedule> SelectSchedules(uint32_t network_id, ErrInfo* err = nullptr) const;
  bool IsScheduleExists(uint32_t schedule_id, ErrInfo* err = nullptr) const;

  // On success the block's block_id and time_stamp are the new ones; else it is unchanged.
  bool InsertBlock(VelmarDbServiceCommon::ScheduleBlock& block, ErrInfo* err = nullptr) const;
  // One statement in one transaction, all or none: on success each block carries its new
  // block_id and time_stamp; else none is stored and the blocks are unchanged.
  bool InsertBlocks(std::vector<VelmarDbServiceCommon::ScheduleBlock>& blocks, ErrInfo* err = nullptr) const;
  // The new stamp; 0 on failure or for an unknown block id.
  uint64_t UpdateBlock(const VelmarDbServiceCommon::ScheduleBlock& block, ErrInfo* err = nullptr) const;
  // Blocks of every schedule starting in [from, to), without their JSON.
  std::list<VelmarDbServiceCommon::ScheduleBlock> SelectEmptyBlocks(int64_t from, int64_t to,
                                                                    ErrInfo* err = nullptr) const;
  // pattern_id takes no part in the selection.
  std::list<VelmarDbServiceCommon::ScheduleBlock> SelectBlocks(uint32_t schedule_id,
                                                               VelmarDbServiceCommon::PlistBlockType plist_type,
                                                               int64_t from, int64_t to, uint32_t pattern_id,
                                                               ErrInfo* err = nullptr) const;
  std::list<VelmarDbServiceCommon::ScheduleBlock> GetBlocksContent(const std::vector<uint32_t>& block_ids,
                                                                   ErrInfo* err = nullptr) const;
  // Deletes the schedule's blocks of these ids in one statement: all or none. *deleted: the ids
  // that were the schedule's and are gone.
  bool DeleteBlocks(uint32_t schedule_id, const std::vector<uint32_t>& block_ids, ErrInfo* err = nullptr,
                    std::vector<uint32_t>* deleted = nullptr) const;
  // 0: no block has this outside identity (or failure).
  uint32_t GetBlockId(uint32_t schedule_id, uint32_t ddb_id, const std::wstring& ddb_owner,
                      ErrInfo* err = nullptr) const;

  bool InsertPattern(VelmarDbServiceCommon::SchedulePattern& pattern, ErrInfo* err = nullptr) const;
  uint64_t UpdatePattern(const VelmarDbServiceCommon::SchedulePattern& pattern, ErrInfo* err = nullptr) const;
  // 0: the patterns of every schedule.
  std::list<VelmarDbServiceCommon::SchedulePattern> SelectPatterns(uint32_t schedule_id, ErrInfo* err = nullptr) const;
  bool DeletePattern(uint32_t id, ErrInfo* err = nullptr) const;

  // On success the record's id is the new one.
  bool InsertPlayLogInfo(VelmarDbServiceCommon::ElemPlayLogInfo& info, ErrInfo* err = nullptr) const;
  // Element identifiers of the blocks starting in [from, to); (0, 0): of all time.
  std::set<std::wstring> GetUniqueScheduleElems(int64_t from, int64_t to, ErrInfo* err = nullptr) const;

  const std::shared_ptr<DbEngineBase>& Engine() const { return _engine; }

 private:
  std::list<VelmarDbServiceCommon::ScheduleBlock> _ReadBlocks(const char* name, const wchar_t* queryId,
                                                              std::vector<std::wstring> values, bool withJson,
                                                              ErrInfo* err) const;

  std::shared_ptr<DbEngineBase> _engine;
  std::shared_ptr<IDebugLog> _log;
};

}  // namespace DbEngine
