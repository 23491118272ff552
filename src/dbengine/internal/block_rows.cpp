/*
 * Fills a ScheduleBlock from a result row by column position, so the select list must keep this
 * order.
 */
#include "dbengine/internal/block_rows.h"

#include "dbengine/internal/db_call.h"

namespace DbEngine::internal {

bool BlockFromRow(const soci::row& row, bool withJson, VelmarDbServiceCommon::ScheduleBlock& block) {
  // Shifts the columns after the JSON: plist_type is column 5 with it, 4 without.
  const size_t json = withJson ? 1 : 0;
  // A short row leaves block untouched; a later throw leaves it partly filled.
  if (row.size() < 10 + json) return false;
  block.block_id = static_cast<uint32_t>(row.get<int>(0));
  block.schedule_id = static_cast<uint32_t>(row.get<int>(1));
  block.block_date_time = row.get<long long>(2);
  block.time_stamp = static_cast<uint64_t>(row.get<long long>(3));
  if (withJson) block.block_json = Text(row, 4);  // as stored: no apostrophe is folded back
  block.plist_type = static_cast<VelmarDbServiceCommon::PlistBlockType>(row.get<int>(4 + json));
  block.deleted = row.get<int>(5 + json) != 0;
  // From here on NULL is accepted, and it, 0 or empty text gives nullopt.
  block.pattern_id = OptionalInt(row, 6 + json);
  block.total_elems = OptionalInt(row, 7 + json);
  block.ddb_owner = OptionalText(row, 8 + json);
  block.ddb_id = OptionalInt(row, 9 + json);
  return true;
}

}  // namespace DbEngine::internal
