// block_rows.h
//
// The block row layouts: 11 columns with the block's JSON, 10 without it.
//
//   ScheduleBlock block;
//   if (BlockFromRow(row, true, block)) blocks.push_back(std::move(block));
//
// Stateless: any thread.
#pragma once

#include "dbengine/soci_include.h"
#include "dbmodel/schedule_block.h"

namespace DbEngine::internal {

// False for a row with too few columns; throws on a NULL or a column of another kind.
bool BlockFromRow(const soci::row& row, bool withJson, VelmarDbServiceCommon::ScheduleBlock& block);

}  // namespace DbEngine::internal
