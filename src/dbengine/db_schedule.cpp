/*
 * Runs the schedule statements against the database, nearly all along one path: a DbCall is opened
 * under the method's name, values are added in the order of the statement's {%1}, {%2} and so on,
 * and Run takes a query id with a callback that reads the result on a session. An exception in the
 * callback makes Run report failure, so a callback throws to turn an unexpected result into an
 * error. Inserts read into locals first and write the new id and stamp to the caller's object only
 * once a row has come. The statement texts live in query files, so value order and column order
 * here must match those files.
 */
#include "dbengine/db_schedule.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/json_value.h"
#include "base/utfconv.h"
#include "dbengine/internal/block_rows.h"
#include "dbengine/internal/db_call.h"
#include "dbengine/sql_values.h"

namespace DbEngine {

using namespace VelmarDbServiceCommon;
using internal::DbCall;

namespace {

std::wstring Num(int64_t value) { return std::to_wstring(value); }
// Keeps large ids unsigned: 4294967295 goes out as that number, not as -1. A uint64_t argument
// fits neither overload better and does not compile, so cast it first.
std::wstring Num(uint32_t value) { return std::to_wstring(value); }

// Absent stays absent and is not turned into 0, because 0 is a real time, the start of 1970.
std::optional<int64_t> OptionalMs(const std::optional<uint64_t>& ms) {
  if (!ms) return std::nullopt;
  return static_cast<int64_t>(*ms);
}

// {%1} to {%8} of the block insert and update; the date-time is quoted by the query file.
void BlockValues(DbCall& call, const ScheduleBlock& block) {
  // The order is the contract with both statements; UpdateBlock adds the block id after these as
  // {%9}. Text takes the strings that come from a client and refuses those with U+0000 or without
  // a UTF-8 form; Value takes what is formatted here.
  call.Value(Num(block.schedule_id))
      .Value(text::UTF8_UTF16(block.GetDateTimeFormat()))
      .Text(block.block_json)
      .Value(Num(static_cast<uint32_t>(block.plist_type)))
      .Value(OptionalToString(block.pattern_id))
      .Value(OptionalToString(block.total_elems))
      .Text(block.ddb_owner)
      .Value(OptionalToString(block.ddb_id));
}

// Adds {%1} to {%8} for both the pattern insert and update, so a new field here shifts the id that
// UpdatePattern adds as {%9}.
void PatternValues(DbCall& call, const SchedulePattern& pattern) {
  call.Value(Num(pattern.schedule_id))
      .Text(pattern.name)
      .Value(OptionalDateTimeToString(OptionalMs(pattern.start_date)))
      .Value(OptionalDateTimeToString(OptionalMs(pattern.end_date)))
      .Value(Num(pattern.month_num))
      .Value(Num(pattern.week_num))
      .Value(Num(pattern.week_day))
      .Value(Num(pattern.day_or_month_num));
}

std::optional<uint64_t> OptionalMsColumn(const soci::row& row, size_t column) {
  // Has to come before the get, which throws on a NULL.
  if (row.get_indicator(column) == soci::i_null) return std::nullopt;
  const long long value = row.get<long long>(column);
  // A stored 0 counts as no date too, so a pattern date written as 0 does not come back as 0 but
  // as absent.
  if (value == 0) return std::nullopt;
  return static_cast<uint64_t>(value);
}

// The times a database timestamp holds, with a margin (about 4685 BC to 287,000 AD): past them
// a statement's interval arithmetic fails, and no block can lie there.
constexpr int64_t kFirstDbMs = -210'000'000'000'000;
constexpr int64_t kLastDbMs = 9'000'000'000'000'000;

// [from, to) cut to those times; nothing when none of it is left.
std::optional<std::pair<int64_t, int64_t>> DbPeriod(int64_t from, int64_t to) {
  // Clamping both ends keeps the part that overlaps: from the lowest int64 to 1001 becomes
  // kFirstDbMs to 1001.
  from = std::clamp(from, kFirstDbMs, kLastDbMs);
  to = std::clamp(to, kFirstDbMs, kLastDbMs);
  // One test covers three cases: an empty period, a reversed one, and one wholly outside the
  // limits, whose ends both land on the same limit.
  if (from >= to) return std::nullopt;
  return std::make_pair(from, to);
}

// Thrown inside a Run callback, this becomes a logged failure and a false result.
[[noreturn]] void NoRow() { throw std::runtime_error("the statement returned no row"); }

}  // namespace

DbSchedule::DbSchedule(std::shared_ptr<DbEngineBase> engine, std::shared_ptr<IDebugLog> log)
    : _engine(std::move(engine)), _log(std::move(log)) {}

std::vector<ScheduleNetwork> DbSchedule::SelectNetworks(ErrInfo* err) const {
  // The name given here stands at the front of the call's log lines, so keep it equal to the
  // method's name.
  DbCall call(*_engine, "DbSchedule::SelectNetworks", err);
  std::vector<ScheduleNetwork> out;
  call.Run(L"Query_SelectNetworks", [&](soci::session& s) {
    call.Rows(s, [&](const soci::row& row) {
      // A row with too few columns is skipped without an error, since reading a missing column
      // would fail the whole call.
      if (row.size() < 3) return;
      ScheduleNetwork n;
      n.id = static_cast<uint32_t>(row.get<int>(0));
      n.name = internal::Text(row, 1);
      n.stamp = static_cast<uint64_t>(row.get<long long>(2));
      out.push_back(std::move(n));
    });
  });
  // Rows read before a failure stay in the list, so only err tells a partial result from a full
  // one. The other list selects behave the same way.
  return out;
}

std::vector<Schedule> DbSchedule::SelectSchedules(uint32_t network_id, ErrInfo* err) const {
  DbCall call(*_engine, "DbSchedule::SelectSchedules", err);
  // Bound only for the statement that filters by network; the one for all networks takes no value.
  // This test and the choice of query id below must stay in step.
  if (network_id != 0) call.Value(Num(network_id));
  std::vector<Schedule> out;
  call.Run(network_id == 0 ? L"Query_SelectAllSchedules" : L"Query_SelectSchedules", [&](soci::session& s) {
    call.Rows(s, [&](const soci::row& row) {
      if (row.size() < 5) return;
      Schedule sch;
      sch.id = static_cast<uint32_t>(row.get<int>(0));
      sch.name = internal::Text(row, 1);
      sch.user_name = internal::Text(row, 2);
      sch.network_id = static_cast<uint32_t>(row.get<int>(3));
      sch.stamp = static_cast<uint64_t>(row.get<long long>(4));
      out.push_back(std::move(sch));
    });
  });
  return out;
}

bool DbSchedule::IsScheduleExists(uint32_t schedule_id, ErrInfo* err) const {
  DbCall call(*_engine, "DbSchedule::IsScheduleExists", err);
  call.Value(Num(schedule_id));
  int count = 0;
  const bool ok = call.Run(L"Query_CheckSchedule", [&](soci::session& s) { call.Once(s, soci::into(count)); });
  // Only a count of exactly 1 is a yes. A failure also gives false, so a caller who must tell the
  // two apart needs err.
  return ok && count == 1;
}

bool DbSchedule::InsertBlock(ScheduleBlock& block, ErrInfo* err) const {
  DbCall call(*_engine, "DbSchedule::InsertBlock", err);
  BlockValues(call, block);
  int id = 0;
  long long stamp = 0;
  return call.Run(L"Query_InsertBlock", [&](soci::session& s) {
    // An insert that runs but returns no row has no id to hand back, so it counts as a failure and
    // the block keeps its old id and stamp.
    if (!call.Once(s, soci::into(id), soci::into(stamp))) NoRow();
    block.block_id = static_cast<uint32_t>(id);
    block.time_stamp = static_cast<uint64_t>(stamp);
  });
}

bool DbSchedule::InsertBlocks(std::vector<ScheduleBlock>& blocks, ErrInfo* err) const {
  // Nothing to store is a success and opens no session, unlike DeleteBlocks, which refuses an
  // empty list.
  if (blocks.empty()) return true;
  // The rows go as one JSON text, a bound value like any client text: one round trip for all.
  JSON::Value rows;
  rows.SetArraySize(blocks.size(), JSON::Object);
  for (size_t i = 0; i < blocks.size(); ++i) {
    const ScheduleBlock& block = blocks[i];
    JSON::Value& row = rows[i];
    row[L"schedule_id"] = block.schedule_id;
    row[L"block_time"] = text::UTF8_UTF16(block.GetDateTimeFormat());
    row[L"block_json"] = block.block_json;
    row[L"plist_type"] = static_cast<uint32_t>(block.plist_type);
    // An absent optional leaves its key out of the row, so it cannot be mistaken for a real 0 or
    // an empty text.
    if (block.pattern_id) row[L"pattern_id"] = *block.pattern_id;
    if (block.total_elems) row[L"total_elems"] = *block.total_elems;
    if (block.ddb_owner) row[L"ddb_owner"] = *block.ddb_owner;
    if (block.ddb_id) row[L"ddb_id"] = *block.ddb_id;
  }
  DbCall call(*_engine, "DbSchedule::InsertBlocks", err);
  call.Text(rows.GetString());
  // Results are gathered apart from the blocks, because the transaction can still fail after some
  // rows were read.
  std::vector<std::pair<uint32_t, uint64_t>> stored;
  stored.reserve(blocks.size());
  const bool ok = call.Run(L"Query_InsertBlocks", [&](soci::session& s) {
    // Rolls back when it goes out of scope without a commit, which is what undoes the inserts when
    // anything below throws.
    soci::transaction tr(s);
    call.Rows(s, [&](const soci::row& row) {
      stored.emplace_back(static_cast<uint32_t>(row.get<int>(0)), static_cast<uint64_t>(row.get<long long>(1)));
    });
    // Must stand before the commit: with 3 blocks sent and 2 rows back it throws, nothing is
    // stored, and the loop at the end never meets a missing entry.
    if (stored.size() != blocks.size())
      throw std::runtime_error("the statement stored " + std::to_string(stored.size()) + " of " +
                               std::to_string(blocks.size()) + " blocks");
    tr.commit();
  });
  if (!ok) return false;
  // Pairs by position: row i is taken as the result for blocks[i], so the statement has to return
  // its rows in the order of the JSON array.
  for (size_t i = 0; i < blocks.size(); ++i) std::tie(blocks[i].block_id, blocks[i].time_stamp) = stored[i];
  return true;
}

uint64_t DbSchedule::UpdateBlock(const ScheduleBlock& block, ErrInfo* err) const {
  DbCall call(*_engine, "DbSchedule::UpdateBlock", err);
  BlockValues(call, block);
  call.Value(Num(block.block_id));
  long long stamp = 0;
  // An unknown block id is no error: no row comes, stamp keeps its 0 and err is not set. A failure
  // returns 0 as well, so err separates the two.
  const bool ok = call.Run(L"Query_UpdateBlock", [&](soci::session& s) { call.Once(s, soci::into(stamp)); });
  return ok ? static_cast<uint64_t>(stamp) : 0;
}

// Shared by the three block selects. The values become {%1}, {%2} and so on in the order given,
// and withJson must match whether the statement returns the JSON column, as the positions of the
// columns after it depend on that.
std::list<ScheduleBlock> DbSchedule::_ReadBlocks(const char* name, const wchar_t* queryId,
                                                 std::vector<std::wstring> values, bool withJson,
                                                 ErrInfo* err) const {
  DbCall call(*_engine, name, err);
  for (auto& v : values) call.Value(std::move(v));
  std::list<ScheduleBlock> out;
  call.Run(queryId, [&](soci::session& s) {
    call.Rows(s, [&](const soci::row& row) {
      ScheduleBlock block;
      // A false result skips just this row; an exception ends the read and leaves the blocks
      // before it in the list.
      if (internal::BlockFromRow(row, withJson, block)) out.push_back(std::move(block));
    });
  });
  return out;
}

std::list<ScheduleBlock> DbSchedule::SelectEmptyBlocks(int64_t from, int64_t to, ErrInfo* err) const {
  const auto period = DbPeriod(from, to);
  // A period with nothing left in it gives an empty list without a session and without an error.
  if (!period) return {};
  return _ReadBlocks("DbSchedule::SelectEmptyBlocks", L"Query_SelectEmptyBlocks",
                     {Num(period->first), Num(period->second)}, false, err);
}

std::list<ScheduleBlock> DbSchedule::SelectBlocks(uint32_t schedule_id, PlistBlockType plist_type, int64_t from,
                                                  int64_t to, uint32_t /*pattern_id*/, ErrInfo* err) const {
  const auto period = DbPeriod(from, to);
  if (!period) return {};
  return _ReadBlocks(
      "DbSchedule::SelectBlocks", L"Query_SelectBlocks",
      {Num(schedule_id), Num(static_cast<uint32_t>(plist_type)), Num(period->first), Num(period->second)}, true, err);
}

std::list<ScheduleBlock> DbSchedule::GetBlocksContent(const std::vector<uint32_t>& block_ids, ErrInfo* err) const {
  if (block_ids.empty()) return {};  // no session for nothing to read
  // The ids go in as one Value because they stand inside the parentheses of an SQL in (...) list;
  // as a Text they would be a single string.
  return _ReadBlocks("DbSchedule::GetBlocksContent", L"Query_GetBlocksContent",
                     {text::UTF8_UTF16(JoinIdsForQuery(block_ids))}, true, err);
}

bool DbSchedule::DeleteBlocks(uint32_t schedule_id, const std::vector<uint32_t>& block_ids, ErrInfo* err,
                              std::vector<uint32_t>* deleted) const {
  // An empty list is an error here, found before any session is opened, and *deleted keeps what it
  // held.
  if (block_ids.empty()) {
    if (err) err->SetErrorDirect(L"no block ids").Silent();
    return false;
  }
  DbCall call(*_engine, "DbSchedule::DeleteBlocks", err);
  call.Value(Num(schedule_id)).Value(text::UTF8_UTF16(JoinIdsForQuery(block_ids)));
  std::vector<uint32_t> gone;
  const bool ok = call.Run(L"Query_DeleteBlocks", [&](soci::session& s) {
    soci::transaction tr(s);  // all or none: a failure part-way deletes nothing
    call.Rows(s, [&](const soci::row& row) { gone.push_back(static_cast<uint32_t>(row.get<int>(0))); });
    tr.commit();
  });
  // Handed over only after the commit, so a failed call leaves *deleted as it was. Ids of other
  // schedules are not in it, though the call still returns true.
  if (ok && deleted) *deleted = std::move(gone);
  return ok;
}

uint32_t DbSchedule::GetBlockId(uint32_t schedule_id, uint32_t ddb_id, const std::wstring& ddb_owner,
                                ErrInfo* err) const {
  DbCall call(*_engine, "DbSchedule::GetBlockId", err);
  call.Value(Num(schedule_id)).Value(Num(ddb_id)).Text(ddb_owner);
  int id = 0;
  const bool ok = call.Run(L"Query_SelectDdbBlockId", [&](soci::session& s) { call.Once(s, soci::into(id)); });
  // No match leaves id at 0 and sets no error, so 0 with a clean err means that the block does not
  // exist.
  return ok ? static_cast<uint32_t>(id) : 0;
}

bool DbSchedule::InsertPattern(SchedulePattern& pattern, ErrInfo* err) const {
  DbCall call(*_engine, "DbSchedule::InsertPattern", err);
  PatternValues(call, pattern);
  int id = 0;
  long long stamp = 0;
  return call.Run(L"Query_InsertPattern", [&](soci::session& s) {
    // Same rule as for blocks: without a row the pattern keeps its old id and stamp.
    if (!call.Once(s, soci::into(id), soci::into(stamp))) NoRow();
    pattern.id = static_cast<uint32_t>(id);
    pattern.time_stamp = static_cast<uint64_t>(stamp);
  });
}

uint64_t DbSchedule::UpdatePattern(const SchedulePattern& pattern, ErrInfo* err) const {
  DbCall call(*_engine, "DbSchedule::UpdatePattern", err);
  PatternValues(call, pattern);
  call.Value(Num(pattern.id));
  long long stamp = 0;
  const bool ok = call.Run(L"Query_UpdatePattern", [&](soci::session& s) { call.Once(s, soci::into(stamp)); });
  return ok ? static_cast<uint64_t>(stamp) : 0;
}

std::list<SchedulePattern> DbSchedule::SelectPatterns(uint32_t schedule_id, ErrInfo* err) const {
  DbCall call(*_engine, "DbSchedule::SelectPatterns", err);
  // Schedule 0 picks the statement without a filter, which takes no value; the query choice below
  // tests the same condition.
  if (schedule_id != 0) call.Value(Num(schedule_id));
  std::list<SchedulePattern> out;
  call.Run(schedule_id == 0 ? L"Query_SelectPatterns" : L"Query_SelectPatternsBySchedule", [&](soci::session& s) {
    call.Rows(s, [&](const soci::row& row) {
      if (row.size() < 10) return;
      SchedulePattern p;
      p.id = static_cast<uint32_t>(row.get<int>(0));
      p.schedule_id = static_cast<uint32_t>(row.get<int>(1));
      p.name = internal::Text(row, 2);  // as stored: no apostrophe is folded back
      p.start_date = OptionalMsColumn(row, 3);
      p.end_date = OptionalMsColumn(row, 4);
      // The number columns are mandatory: a NULL in one throws and ends the read, where the two
      // dates before them may be NULL.
      p.month_num = static_cast<uint32_t>(row.get<int>(5));
      p.week_num = static_cast<uint32_t>(row.get<int>(6));
      p.week_day = static_cast<uint32_t>(row.get<int>(7));
      p.day_or_month_num = static_cast<uint32_t>(row.get<int>(8));
      p.time_stamp = static_cast<uint64_t>(row.get<long long>(9));
      out.push_back(std::move(p));
    });
  });
  return out;
}

bool DbSchedule::DeletePattern(uint32_t id, ErrInfo* err) const {
  DbCall call(*_engine, "DbSchedule::DeletePattern", err);
  // SOCI's use binds by reference, so the value needs a named variable that lives through the
  // call; the name "id" has to match the parameter in the statement. The result of Once is not
  // looked at, so an id that no pattern has also returns true.
  int value = static_cast<int>(id);
  return call.Run(L"Query_DeletePattern", [&](soci::session& s) { call.Once(s, soci::use(value, "id")); });
}

bool DbSchedule::InsertPlayLogInfo(ElemPlayLogInfo& info, ErrInfo* err) const {
  DbCall call(*_engine, "DbSchedule::InsertPlayLogInfo", err);
  // Sixteen values in statement order. play_time counts nanoseconds and is divided down to
  // milliseconds: 1'500'000'000'123'456'789 becomes 1500000000123, and the rest is dropped.
  // play_finished is not among the values, so it is not stored.
  call.Value(OptionalToString(info.ph_id))
      .Value(OptionalDateTimeToString(info.play_time.Utc() / 1'000'000))
      .Value(OptionalToString(info.schedule_id))
      .Value(OptionalToString(info.mediaplan_pos_id))
      .Value(OptionalToString(info.mag_paket_id))
      .Value(OptionalToString(info.booking_id))
      .Text(info.ras_guid)
      .Value(OptionalDateTimeToString(info.block_time))
      .Value(OptionalToString(info.ras_block_pos))
      .Value(OptionalToString(info.ras_pos_in_block))
      .Value(OptionalToString(info.play_size))
      .Text(info.block_id)
      .Value(OptionalToString(info.elem_in_block_id))
      .Value(OptionalToString(info.player_id))
      .Value(OptionalToString(info.play_block_id))
      .Value(info.is_background_video ? L"1" : L"0");
  int id = 0;
  return call.Run(L"Query_InsertPlayLogInfo", [&](soci::session& s) {
    if (!call.Once(s, soci::into(id))) NoRow();
    info.id = static_cast<uint32_t>(id);
  });
}

std::set<std::wstring> DbSchedule::GetUniqueScheduleElems(int64_t from, int64_t to, ErrInfo* err) const {
  DbCall call(*_engine, "DbSchedule::GetUniqueScheduleElems", err);
  // Tested before DbPeriod, which would take (0, 0) for an empty period and return nothing.
  const bool all = from == 0 && to == 0;
  std::set<std::wstring> out;
  if (!all) {
    const auto period = DbPeriod(from, to);
    if (!period) return out;
    call.Value(Num(period->first)).Value(Num(period->second));
  }
  call.Run(all ? L"Query_SelectAllUniqueElems" : L"Query_SelectUniqueElems", [&](soci::session& s) {
    call.Rows(s, [&](const soci::row& row) {
      if (row.size() < 1) return;
      // NULL elements are left out, and the set merges an element that several rows name.
      if (auto text = internal::OptionalText(row, 0)) out.insert(std::move(*text));
    });
  });
  return out;
}

}  // namespace DbEngine
