// The schedule block cache under random operations, kept in step with a std::map "database" the
// way the schedule manager keeps it (store first, then tell the cache): every selection must
// equal the same question asked of the map, content included, whatever was evicted before.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "dbservice/blocks/schedules_cache.h"

using VelmarDbServiceCommon::BlockFilter;
using VelmarDbServiceCommon::PlistBlockType;
using VelmarDbServiceCommon::ScheduleBlock;
using namespace VelmarDbService;

namespace {

// A cursor over the fuzzer's input, which it does not own. Once the input is used up it yields 0,
// so an operation begun near the end still completes.
struct Bytes {
  const uint8_t* p;
  size_t n;
  uint8_t Next() { return n ? (--n, *p++) : 0; }
};

constexpr uint32_t kSchedule = 1;

using Key = std::tuple<int64_t, uint32_t, std::wstring>;  // time, id, text: one order for both sides
// Sorting makes the comparison independent of order, while duplicates are kept, so a block
// returned twice still differs from the map.
std::vector<Key> Keys(const BlockList& blocks) {
  std::vector<Key> keys;
  for (const auto& b : blocks) keys.emplace_back(b.block_date_time, b.block_id, b.block_json);
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes in{data, size};
  std::map<uint32_t, ScheduleBlock> db;
  // The cache's clock reads this variable by reference and only operation 5 advances it, so an
  // input replays with the same times.
  int64_t nowS = 1'700'000'000;
  CacheConfig config;
  // The first four bytes choose the limits: size 0 to 255, hold time 0 to 2, active periods 0 to
  // 3.
  config.MaxSize = in.Next();
  config.MaxTimeHold = in.Next() % 3;
  config.ActivePeriodBack = in.Next() % 4;
  config.ActivePeriodFront = in.Next() % 4;
  config.MaxSelectDays = 12;
  auto cache = CreateSchedulesCache(config, [&] { return std::chrono::system_clock::time_point(std::chrono::seconds(nowS)); });
  cache->SetCheckScheduleHandle([](uint32_t id, ErrInfo*) { return id == kSchedule; });
  // The division rounds the start time down to a multiple of kDayMs, then goes back four of them.
  // Blocks land from 0 to 4.5 kDayMs after base, so on both sides of the current time.
  const int64_t base = nowS * 1000 / kDayMs * kDayMs - 4 * kDayMs;
  // Builds the loader for one block type. Its range is half-open, from included and to excluded,
  // and the expected result in case 3 must use the same bounds.
  auto period = [&](PlistBlockType type) {
    return [&db, type](int64_t from, int64_t to, ErrInfo*) {
      BlockList out;
      for (const auto& [id, b] : db)
        if (b.plist_type == type && b.block_date_time >= from && b.block_date_time < to) out.push_back(b);
      return out;
    };
  };
  // Ids without a row are left out of the result rather than reported.
  IdsLoader byIds = [&](const std::vector<uint32_t>& ids, ErrInfo*) {
    BlockList out;
    for (uint32_t id : ids)
      if (db.count(id)) out.push_back(db[id]);
    return out;
  };
  // Rises with each create and update, so a newer version of a block has a larger stamp.
  uint64_t stamp = 1;

  while (in.n) {
    const uint8_t op = in.Next() % 7;
    ScheduleBlock b;
    b.schedule_id = kSchedule;
    // Only 16 ids, so creates, updates and deletes often meet the same block.
    b.block_id = 1 + in.Next() % 16;
    b.block_date_time = base + static_cast<int64_t>(in.Next() % 10) * kDayMs / 2 + in.Next();
    b.plist_type = in.Next() % 2 ? PlistBlockType::Block : PlistBlockType::Pattern;
    // Id 3 with length 2 gives "dd". The length can change on update, which exposes stale content
    // in a selection.
    b.block_json = std::wstring(1 + in.Next() % 4, L'a' + static_cast<wchar_t>(b.block_id % 26));
    switch (op) {
      case 0:  // create
        if (db.count(b.block_id)) break;
        b.time_stamp = stamp++;
        db[b.block_id] = b;
        cache->InsertBlock(b);
        break;
      case 1:  // update
        if (!db.count(b.block_id)) break;
        b.time_stamp = stamp++;
        db[b.block_id] = b;
        cache->UpdateBlock(b);
        break;
      case 2:  // delete
        db.erase(b.block_id);
        // The cache is told even if the map had no such block, so deleting an unknown id is
        // exercised too.
        cache->DeleteBlocks(kSchedule, {b.block_id});
        break;
      case 3: {  // select a period
        BlockFilter f;
        f.schedule_id = kSchedule;
        f.plist_type = b.plist_type;
        // The window starts at or before b's time. Bytes 10 and 20 give a start 10,000,000 ms
        // before it and an end 30,000,000 ms after it; a second byte of 0 gives an empty window.
        f.datetime_from = b.block_date_time - in.Next() * 1'000'000LL;
        f.datetime_to = f.datetime_from + in.Next() * 2'000'000LL;
        ErrInfo err(__func__, __FILE__, __LINE__);
        const BlockList got = cache->SelectScheduleBlocks(f, period(f.plist_type), byIds, &err);
        // A selection that reports an error is not compared with the map.
        if (!err.IsOk()) break;
        BlockList want;
        for (const auto& [id, row] : db)
          if (row.plist_type == f.plist_type && row.block_date_time >= f.datetime_from && row.block_date_time < f.datetime_to)
            want.push_back(row);
        if (Keys(got) != Keys(want)) std::abort();
        // Keys sorted its own copy, so the order of the result is checked here: times must not
        // decrease, equal ones are allowed.
        for (auto it = got.begin(); it != got.end() && std::next(it) != got.end(); ++it)
          if (it->block_date_time > std::next(it)->block_date_time) std::abort();
        break;
      }
      case 4: {  // select by ids
        const BlockList got = cache->SelectScheduleBlocks(kSchedule, {b.block_id}, byIds);
        BlockList want;
        if (db.count(b.block_id)) want.push_back(db[b.block_id]);
        if (Keys(got) != Keys(want)) std::abort();
        break;
      }
      case 5:  // time passes, the size pass runs
        nowS += in.Next() * 3600;
        // The answer is fixed per id: nowS starts with remainder 2 modulo 3 and moves in steps of
        // 3600, so it is false for ids 1, 4, 7, 10, 13 and 16.
        cache->CheckSizeAndClear([&](const ScheduleBlock& x) { return (x.block_id + nowS) % 3 != 0; });
        break;
      case 6:
        // Resets on one byte value in eight. The map keeps its rows, so later selections must
        // still return them.
        if (in.Next() % 8 == 0) cache->ResetCache();
        break;
    }
  }
  return 0;
}
