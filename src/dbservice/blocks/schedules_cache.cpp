#include "dbservice/blocks/schedules_cache.h"

#include <malloc.h>

#include <algorithm>
#include <bit>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <tuple>
#include <unordered_set>

namespace VelmarDbService {

using VelmarDbServiceCommon::BlockFilter;
using VelmarDbServiceCommon::ChangeType;
using VelmarDbServiceCommon::PlistBlockType;
using VelmarDbServiceCommon::ScheduleBlock;

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

int64_t SatAdd(int64_t a, int64_t b) {
  int64_t sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? kMax : kMin;
}

// The times whose day is `day`, as [first, end): day 0 spans both sides of 1970 (truncation).
int64_t DayFirstMs(int64_t day) { return day > 0 ? day : SatAdd(day, 1 - kDayMs); }
int64_t DayEndMs(int64_t day) { return day < 0 ? day + 1 : SatAdd(day, kDayMs); }

// The UTC days [from, to) touches (from < to). Unsigned: the distance between two days can
// exceed INT64_MAX.
uint64_t DayCount(int64_t from, int64_t to) {
  const int64_t firstDay = GetDateUtcInMs(from), lastDay = GetDateUtcInMs(to - 1);
  return (static_cast<uint64_t>(lastDay) - static_cast<uint64_t>(firstDay)) / kDayMs + 1;
}

uint32_t TypeBit(PlistBlockType type) { return 1u << (static_cast<uint32_t>(type) & 31); }

// UTF-8 gives characters past the basic plane back as surrogate pairs: a text holding them as
// single characters keeps its wide form too.
bool KeepsWideForm(const std::wstring& text) {
  return std::any_of(text.begin(), text.end(), [](wchar_t ch) { return static_cast<uint32_t>(ch) > 0xFFFF; });
}

// A block as the cache holds it: the fields, and the content inside the block's reply text,
// UTF-8, a quarter of the wide text for plain text; the wide content only where UTF-8 would not
// give it back as it was.
struct Stored {
  ScheduleBlock header;  // block_json empty unless it must be kept
  BlockText text;        // null: no content held, or none that can be written

  explicit Stored(ScheduleBlock block) : header(std::move(block)) {
    if (header.ContentExists()) text = MakeBlockText(header);
    if (text && !KeepsWideForm(header.block_json)) std::wstring().swap(header.block_json);
  }
  bool HasContent() const { return text || header.ContentExists(); }
  bool IsEmpty() const { return header.IsEmpty() && !text; }
};

struct BlockCache {
  ScheduleBlock block;     // without content: see `text`
  BlockText text;          // null: the content is not cached
  int64_t lastAccess = 0;  // UTC seconds
  int64_t bytes = 0;       // what the schedule's size counts for it

  bool HasContent() const { return text || block.ContentExists(); }
  void Take(const Stored& stored) {
    block = stored.header;
    text = stored.text;
  }
};
using BlockPtr = std::shared_ptr<BlockCache>;

// A heap block's size as heaps hand them out: 16-byte steps up to 256 bytes, then four sizes
// to each doubling. What malloc_usable_size tells can be less (a sanitizer's heap tells the
// size asked for).
constexpr int64_t Granule(size_t bytes) {
  if (bytes <= 256) return static_cast<int64_t>((bytes + 15) / 16 * 16);
  const size_t step = std::bit_floor(bytes) / 4;
  return static_cast<int64_t>((bytes + step - 1) / step * step);
}

// Held by every cached block besides its texts: the entry with its shared count, the id map's
// node and the day list's node.
constexpr int64_t kEntryBytes = Granule(sizeof(BlockCache) + 2 * sizeof(void*)) +
                                Granule(4 * sizeof(void*) + sizeof(std::pair<const uint32_t, BlockPtr>)) +
                                Granule(2 * sizeof(void*) + sizeof(BlockPtr));

// The heap block of a text's characters; none for a short text kept in place.
template <class Ch>
int64_t HeapBytes(const std::basic_string<Ch>& text) {
  static const size_t kInPlace = std::basic_string<Ch>().capacity();
  if (text.capacity() <= kInPlace) return 0;
  return Granule(malloc_usable_size(const_cast<Ch*>(text.data())));
}

// The reply text's object with its shared count, and its characters.
int64_t HeapBytes(const BlockText& text) {
  if (!text) return 0;
  return Granule(sizeof(std::string) + 2 * sizeof(void*) + 2 * sizeof(int)) + HeapBytes(*text);
}

int64_t Bytes(const ScheduleBlock& header, const BlockText& text) {
  return kEntryBytes + HeapBytes(text) + HeapBytes(header.block_json) +
         (header.ddb_owner ? HeapBytes(*header.ddb_owner) : 0);
}

// The block with its content back in wide form.
ScheduleBlock Restored(const Stored& stored) {
  ScheduleBlock block = stored.header;
  if (stored.text && !block.ContentExists()) {
    JSON::Value value;
    JSON::Value::Parse(*stored.text, value);
    if (const JSON::Value* json = value.Find(L"block_json")) block.block_json = static_cast<const std::wstring&>(*json);
  }
  return block;
}

struct DayCache {
  std::list<BlockPtr> blocks;  // by block_date_time, stable
  uint32_t loadedTypes = 0;    // one bit per plist type a period load covered whole
  uint64_t invalidated = 0;    // the change count when a stored block came into the day uncached
  uint64_t used = 0;           // the cache's use count when a request last touched the day
};

struct ScheduleCache {
  std::map<uint32_t, BlockPtr> _blocksById;
  std::map<int64_t, DayCache> _blocksByDay;
  int64_t _size = 0;

  // Into its day's list after every block of the same or an earlier time: the list stays
  // sorted and stable. Searched from the end, where new blocks mostly go.
  void Place(const BlockPtr& entry) {
    auto& list = _blocksByDay[GetDateUtcInMs(entry->block.block_date_time)].blocks;
    auto it = list.end();
    while (it != list.begin() && (*std::prev(it))->block.block_date_time > entry->block.block_date_time) --it;
    list.insert(it, entry);
  }

  void TakeOutOfDay(const BlockPtr& entry) {
    auto day = _blocksByDay.find(GetDateUtcInMs(entry->block.block_date_time));
    if (day == _blocksByDay.end()) return;
    auto& list = day->second.blocks;
    if (auto it = std::find(list.begin(), list.end(), entry); it != list.end()) list.erase(it);
  }

  void Account(BlockCache& entry) {
    const int64_t bytes = Bytes(entry.block, entry.text);
    _size += bytes - entry.bytes;
    entry.bytes = bytes;
  }

  // A block not cached yet joins its day.
  BlockPtr AddNew(const Stored& stored, int64_t now) {
    auto entry = std::make_shared<BlockCache>(BlockCache{stored.header, stored.text, now, 0});
    Place(entry);
    _blocksById.emplace(stored.header.block_id, entry);
    Account(*entry);
    return entry;
  }

  // A copy of a stored block: joins when not cached; a cached entry takes it only when it is a
  // newer version, or its content when it is the same version without content.
  BlockPtr Merge(const Stored& stored, int64_t now) {
    const ScheduleBlock& block = stored.header;
    auto it = _blocksById.find(block.block_id);
    if (it == _blocksById.end()) return AddNew(stored, now);
    BlockPtr entry = it->second;
    if (block.time_stamp > entry->block.time_stamp) {
      Replace(entry, stored, now);
    } else if (block.time_stamp == entry->block.time_stamp && !entry->HasContent() && stored.HasContent()) {
      entry->text = stored.text;
      entry->block.block_json = stored.header.block_json;
      Account(*entry);
    }
    entry->lastAccess = now;
    return entry;
  }

  void Replace(const BlockPtr& entry, const Stored& stored, int64_t now) {
    const bool moves = entry->block.block_date_time != stored.header.block_date_time;
    if (moves) TakeOutOfDay(entry);
    entry->Take(stored);
    if (moves) Place(entry);
    entry->lastAccess = now;
    Account(*entry);
  }

  void ClearContent(BlockCache& entry) {
    entry.text.reset();
    std::wstring().swap(entry.block.block_json);  // clear() would keep the memory
    Account(entry);
  }

  void Remove(const BlockPtr& entry) {
    TakeOutOfDay(entry);
    _blocksById.erase(entry->block.block_id);
    _size -= entry->bytes;
    entry->bytes = 0;
  }
};
using SchedulePtr = std::shared_ptr<ScheduleCache>;

class SchedulesCache : public ISchedulesCache {
 public:
  SchedulesCache(const CacheConfig& config, CacheClock clock) : _config(config), _clock(std::move(clock)) {
    if (!_clock) _clock = [] { return std::chrono::system_clock::now(); };
  }

  void Init(const BlockList& blocks) override {
    const std::vector<Stored> stored = Prepared(blocks);
    std::lock_guard lock(_mutex);
    const int64_t now = _NowS();
    for (const auto& block : stored)
      if (!_Stale(block.header)) _SchedulePtr(block.header.schedule_id)->Merge(block, now);
  }

  WriteGuard BeginWrite() override {
    std::lock_guard lock(_mutex);
    return _Begin();
  }

  void InsertBlock(const ScheduleBlock& block) override {
    const Stored stored(block);
    std::lock_guard lock(_mutex);
    if (_Stale(block)) return;  // deleted meanwhile: it must not come back
    _Record(block);
    // A load that raced the insert in leaves one entry; the creation is still announced.
    ScheduleCache& schedule = *_SchedulePtr(block.schedule_id);
    schedule.Merge(stored, _NowS());
    _Use(schedule, block.block_date_time, ++_uses);
    _Announce(block, ChangeType::Created);
  }

  bool UpdateBlock(const ScheduleBlock& block) override {
    const Stored stored(block);
    std::lock_guard lock(_mutex);
    if (_Stale(block)) return false;  // a later store or a deletion came first
    _Record(block);
    auto [holder, entry] = _Holder(block.block_id, block.schedule_id);
    if (entry && entry->block.time_stamp > block.time_stamp) return true;
    const int64_t now = _NowS();
    if (entry && holder->first == block.schedule_id) {
      holder->second->Replace(entry, stored, now);
      _Use(*holder->second, block.block_date_time, ++_uses);
    } else if (entry) {
      // Moved to another schedule: the old one must not serve it any more.
      holder->second->Remove(entry);
      ScheduleCache& to = *_SchedulePtr(block.schedule_id);
      to.AddNew(stored, now);
      _Use(to, block.block_date_time, ++_uses);
    } else if (auto it = _schedules.find(block.schedule_id); it != _schedules.end()) {
      _NotWhole(*it->second, block);
    }
    _Announce(block, ChangeType::Changed);
    return entry != nullptr;
  }

  ScheduleBlock GetBlock(uint32_t scheduleId, uint32_t blockId, const IdsLoader& loader, ErrInfo* err) override {
    std::list<ScheduleBlock> found = SelectScheduleBlocks(scheduleId, {blockId}, loader, err);
    return found.empty() ? ScheduleBlock() : found.front();
  }

  BlockList SelectScheduleBlocks(uint32_t scheduleId, const std::vector<uint32_t>& ids, const IdsLoader& loader,
                                 ErrInfo* err) override {
    return Blocks(_Select(scheduleId, ids, loader, err, true));
  }

  BlockList SelectScheduleBlocks(const BlockFilter& filter, const PeriodLoader& periodLoader,
                                 const IdsLoader& idsLoader, ErrInfo* err) override {
    return Blocks(_Select(filter, periodLoader, idsLoader, err, true));
  }

  std::vector<BlockText> SelectBlockTexts(uint32_t scheduleId, const std::vector<uint32_t>& ids,
                                          const IdsLoader& loader, ErrInfo* err) override {
    return Texts(_Select(scheduleId, ids, loader, err, false));
  }

  std::vector<BlockText> SelectBlockTexts(const BlockFilter& filter, const PeriodLoader& periodLoader,
                                          const IdsLoader& idsLoader, ErrInfo* err) override {
    return Texts(_Select(filter, periodLoader, idsLoader, err, false));
  }

  void DeleteBlocks(uint32_t scheduleId, const std::vector<uint32_t>& ids) override {
    std::lock_guard lock(_mutex);
    for (uint32_t id : ids) _Record(id, 0, scheduleId);
    auto it = _schedules.find(scheduleId);
    if (it == _schedules.end()) return;
    ScheduleCache& schedule = *it->second;
    for (uint32_t id : ids) {
      auto found = schedule._blocksById.find(id);
      if (found == schedule._blocksById.end()) continue;
      BlockPtr entry = found->second;
      schedule.Remove(entry);
      _Announce(entry->block, ChangeType::Deleted);
    }
  }

  void Doubt(const ScheduleBlock& block) override {
    std::lock_guard lock(_mutex);
    if (block.block_id != 0) _DoubtCopy(block.block_id, block.schedule_id);
    // Created there, or moved there, or neither.
    if (auto it = _schedules.find(block.schedule_id); it != _schedules.end()) _NotWhole(*it->second, block);
  }

  void Doubt(uint32_t scheduleId, const std::vector<uint32_t>& ids) override {
    std::lock_guard lock(_mutex);
    for (uint32_t id : ids) _DoubtCopy(id, scheduleId);
  }

  void CheckSizeAndClear(const DropPredicate& mayDrop) override;

  uint64_t HeldBytes() override {
    std::lock_guard lock(_mutex);
    return _HeldBytes();
  }

  void ResetCache() override {
    std::lock_guard lock(_mutex);
    _schedules.clear();
  }

  void SubscribeForChanges(ChangeHandler handler) override { _changeHandler = std::move(handler); }
  void SetCheckScheduleHandle(CheckScheduleHandle check) override { _checkScheduleHandle = std::move(check); }

 private:
  // A block a selection found, taken under the mutex: its shared text, and its fields only when
  // the selection hands out blocks.
  struct Hit {
    int64_t time = 0;
    BlockText text;
    std::unique_ptr<Stored> stored;
  };
  using Found = std::vector<Hit>;

  static std::vector<Stored> Prepared(const BlockList& blocks) {
    std::vector<Stored> stored;
    stored.reserve(blocks.size());
    for (const auto& block : blocks) stored.emplace_back(block);
    return stored;
  }

  static BlockList Blocks(const Found& found) {
    BlockList blocks;
    for (const auto& hit : found) blocks.push_back(Restored(*hit.stored));
    return blocks;
  }

  static std::vector<BlockText> Texts(const Found& found) {
    std::vector<BlockText> texts;
    texts.reserve(found.size());
    // Null for content no text can hold.
    for (const auto& hit : found) texts.push_back(hit.text);
    return texts;
  }

  static void Add(Found& found, const BlockCache& entry, bool withFields) {
    Hit& hit = found.emplace_back();
    hit.time = entry.block.block_date_time;
    // A header without content (no loader to fetch it) goes as it is, as a block would.
    hit.text = entry.text || entry.HasContent() ? entry.text : MakeBlockText(entry.block);
    if (withFields) {
      hit.stored = std::make_unique<Stored>(ScheduleBlock());
      hit.stored->header = entry.block;
      hit.stored->text = entry.text;
    }
  }

  Found _Select(uint32_t scheduleId, const std::vector<uint32_t>& named, const IdsLoader& loader, ErrInfo* err,
                bool withFields) {
    // Each block once, where it was first named: a repeated id must not multiply the reply.
    std::vector<uint32_t> ids;
    ids.reserve(named.size());
    std::unordered_set<uint32_t> seen;
    for (uint32_t id : named)
      if (seen.insert(id).second) ids.push_back(id);
    SchedulePtr schedule = _Find(scheduleId, err);
    if (!schedule) return {};
    WriteGuard running;  // declared before the lock: it ends after the lock is let go
    std::unique_lock lock(_mutex);
    std::vector<uint32_t> lacking;
    for (uint32_t id : ids) {
      auto it = schedule->_blocksById.find(id);
      if (it == schedule->_blocksById.end() || !it->second->HasContent()) lacking.push_back(id);
    }
    if (!lacking.empty() && loader) {
      running = _Begin();
      const uint64_t start = _seq;
      lock.unlock();
      ErrInfo loadErr(__func__, __FILE__, __LINE__);
      BlockList loaded = loader(lacking, &loadErr);
      if (!loadErr.IsOk()) return _Failed(loadErr, err);
      const std::vector<Stored> stored = Prepared(loaded);
      lock.lock();
      const int64_t now = _NowS();
      for (const auto& block : stored)
        if (block.header.schedule_id == scheduleId && !block.IsEmpty() && !_Stale(block.header, start))
          schedule->Merge(block, now);
    }
    const int64_t now = _NowS();
    const uint64_t use = ++_uses;
    Found result;
    for (uint32_t id : ids) {
      auto it = schedule->_blocksById.find(id);
      if (it == schedule->_blocksById.end()) continue;
      it->second->lastAccess = now;
      _Use(*schedule, it->second->block.block_date_time, use);
      // Without a loader there is nothing to reload from: the index entry is all there is.
      if (it->second->HasContent() || !loader) Add(result, *it->second, withFields);
    }
    return result;
  }

  Found _Select(const BlockFilter& filter, const PeriodLoader& periodLoader, const IdsLoader& idsLoader, ErrInfo* err,
                bool withFields) {
    const int64_t from = filter.datetime_from, to = filter.datetime_to;
    if (from >= to) return {};
    const int64_t firstDay = GetDateUtcInMs(from), lastDay = GetDateUtcInMs(to - 1);
    const uint64_t dayCount = DayCount(from, to);
    if (PeriodTooLong(from, to, _config.MaxSelectDays)) {
      ErrInfo tooLong(__func__, __FILE__, __LINE__);
      tooLong.StrError(L"Period too long").Silent();
      if (err) *err = tooLong;
      return {};
    }
    SchedulePtr schedule = _Find(filter.schedule_id, err);
    if (!schedule) return {};
    WriteGuard running;  // declared before the lock: it ends after the lock is let go
    uint64_t start = 0;  // when the first load began
    std::unique_lock lock(_mutex);
    if (periodLoader) {
      if (auto span = _UnloadedSpan(*schedule, filter.plist_type, firstDay, dayCount)) {
        running = _Begin();
        start = _seq;
        lock.unlock();
        ErrInfo loadErr(__func__, __FILE__, __LINE__);
        BlockList loaded = periodLoader(DayFirstMs(span->first), DayEndMs(span->second), &loadErr);
        if (!loadErr.IsOk()) return _Failed(loadErr, err);
        const std::vector<Stored> stored = Prepared(loaded);
        lock.lock();
        _TakePeriod(*schedule, filter, *span, stored, start);
      }
    }
    Found result;
    std::vector<uint32_t> missing;
    const int64_t now = _NowS();
    const uint64_t use = ++_uses;
    for (auto day = schedule->_blocksByDay.lower_bound(firstDay);
         day != schedule->_blocksByDay.end() && day->first <= lastDay; ++day) {
      day->second.used = use;
      for (const BlockPtr& entry : day->second.blocks) {
        entry->lastAccess = now;
        if (!_Matches(entry->block, filter)) continue;
        if (entry->HasContent()) Add(result, *entry, withFields);
        else missing.push_back(entry->block.block_id);
      }
    }
    if (!missing.empty() && idsLoader) {
      if (!running) {
        running = _Begin();
        start = _seq;
      }
      lock.unlock();
      ErrInfo loadErr(__func__, __FILE__, __LINE__);
      BlockList loaded = idsLoader(missing, &loadErr);
      if (!loadErr.IsOk()) return _Failed(loadErr, err);
      const std::vector<Stored> stored = Prepared(loaded);
      lock.lock();
      std::set<uint32_t> pending(missing.begin(), missing.end());
      for (const auto& block : stored) {
        auto it = schedule->_blocksById.find(block.header.block_id);
        if (block.header.schedule_id != filter.schedule_id || it == schedule->_blocksById.end() ||
            _Stale(block.header, start) || !pending.erase(block.header.block_id))
          continue;
        BlockPtr entry = schedule->Merge(block, _NowS());
        if (entry->HasContent() && _Matches(entry->block, filter)) Add(result, *entry, withFields);
      }
    }
    lock.unlock();
    std::stable_sort(result.begin(), result.end(), [](const Hit& a, const Hit& b) { return a.time < b.time; });
    return result;
  }

  // The last store or deletion of a block seen while some operation begun before it still runs.
  struct Seen {
    uint64_t seq = 0;
    uint64_t stamp = 0;
    uint32_t deletedFrom = 0;   // the schedule a deletion named; 0: none
    uint64_t doubtedAt = 0;     // when a write of unknown outcome was seen that may have replaced
    uint64_t doubtedStamp = 0;  // the version of this stamp, or any older one
  };

  int64_t _NowS() const {
    return std::chrono::duration_cast<std::chrono::seconds>(_clock().time_since_epoch()).count();
  }

  static bool _Matches(const ScheduleBlock& block, const BlockFilter& filter) {
    return block.plist_type == filter.plist_type && block.block_date_time >= filter.datetime_from &&
           block.block_date_time < filter.datetime_to;
  }

  SchedulePtr _SchedulePtr(uint32_t scheduleId) {
    auto& slot = _schedules[scheduleId];
    if (!slot) slot = std::make_shared<ScheduleCache>();
    return slot;
  }

  // The schedule; one the cache does not hold yet is set up when the check finds it. The check
  // asks the database, so it runs without the mutex. A failed check is an error for the
  // selections (err), not an empty schedule.
  SchedulePtr _Find(uint32_t scheduleId, ErrInfo* err) {
    {
      std::lock_guard lock(_mutex);
      if (auto it = _schedules.find(scheduleId); it != _schedules.end()) return it->second;
    }
    if (!_checkScheduleHandle) return nullptr;
    ErrInfo checkErr(__func__, __FILE__, __LINE__);
    if (!_checkScheduleHandle(scheduleId, &checkErr)) {
      if (!checkErr.IsOk()) _Failed(checkErr, err);
      return nullptr;
    }
    std::lock_guard lock(_mutex);
    return _SchedulePtr(scheduleId);
  }

  // The schedule holding a cached block: the named one first, then the others.
  std::pair<std::map<uint32_t, SchedulePtr>::iterator, BlockPtr> _Holder(uint32_t blockId, uint32_t scheduleId) {
    const auto holds = [blockId](const SchedulePtr& s) -> BlockPtr {
      auto it = s->_blocksById.find(blockId);
      return it == s->_blocksById.end() ? nullptr : it->second;
    };
    if (auto it = _schedules.find(scheduleId); it != _schedules.end())
      if (BlockPtr entry = holds(it->second)) return {it, entry};
    for (auto it = _schedules.begin(); it != _schedules.end(); ++it)
      if (BlockPtr entry = holds(it->second)) return {it, entry};
    return {_schedules.end(), nullptr};
  }

  // Under the mutex: an operation that will hand the cache what the database gave it. Until it
  // ends, stores and deletions are remembered, so that an older copy it brings is dropped.
  WriteGuard _Begin() {
    const uint64_t start = ++_seq;
    _running.insert(start);
    // Not null, so that a caller can ask whether it already holds one.
    return WriteGuard(static_cast<void*>(this), [this, start](void*) {
      std::lock_guard lock(_mutex);
      _running.erase(_running.find(start));
      _Forget();
    });
  }

  void _Record(const ScheduleBlock& block) { _Record(block.block_id, block.time_stamp, 0); }
  void _Record(uint32_t blockId, uint64_t stamp, uint32_t deletedFrom) {
    if (_running.empty()) return;  // nothing is on its way that could be older
    Seen& seen = _seen[blockId];
    seen.seq = ++_seq;
    seen.stamp = std::max(seen.stamp, stamp);
    if (deletedFrom != 0) seen.deletedFrom = deletedFrom;
    _seenOrder.emplace_back(seen.seq, blockId);
  }

  // What no running operation can be older than is forgotten.
  void _Forget() {
    const uint64_t oldest = _running.empty() ? std::numeric_limits<uint64_t>::max() : *_running.begin();
    while (!_seenOrder.empty() && _seenOrder.front().first < oldest) {
      auto it = _seen.find(_seenOrder.front().second);
      if (it != _seen.end() && it->second.seq == _seenOrder.front().first) _seen.erase(it);
      _seenOrder.pop_front();
    }
  }

  // A copy older than a store seen meanwhile, or of a block deleted from its schedule meanwhile,
  // or one read by an operation begun at `start` before a write of unknown outcome that may have
  // replaced it.
  bool _Stale(const ScheduleBlock& block, uint64_t start = std::numeric_limits<uint64_t>::max()) const {
    auto it = _seen.find(block.block_id);
    if (it == _seen.end()) return false;
    const Seen& seen = it->second;
    return seen.stamp > block.time_stamp || seen.deletedFrom == block.schedule_id ||
           (seen.doubtedAt > start && block.time_stamp <= seen.doubtedStamp);
  }

  // A write of the block whose outcome is unknown: the cached copy, wherever it is, gives its
  // content back, so that the next read loads it; a copy on its way from before counts no more.
  void _DoubtCopy(uint32_t blockId, uint32_t scheduleId) {
    auto [holder, entry] = _Holder(blockId, scheduleId);
    if (!entry) return;
    holder->second->ClearContent(*entry);
    if (_running.empty()) return;
    Seen& seen = _seen[blockId];
    seen.seq = seen.doubtedAt = ++_seq;
    seen.doubtedStamp = std::max(seen.doubtedStamp, entry->block.time_stamp);
    _seenOrder.emplace_back(seen.seq, blockId);
  }

  // A stored block may now be on its day uncached: the day is whole no more for its type, also
  // for a load of it running now.
  void _NotWhole(ScheduleCache& schedule, const ScheduleBlock& block) {
    DayCache& day = schedule._blocksByDay[GetDateUtcInMs(block.block_date_time)];
    day.loadedTypes &= ~TypeBit(block.plist_type);
    day.invalidated = ++_seq;
  }

  // Marks the day of a time as used now, for the size pass's least-recently-used order.
  static void _Use(ScheduleCache& schedule, int64_t timeMs, uint64_t use) {
    if (auto day = schedule._blocksByDay.find(GetDateUtcInMs(timeMs)); day != schedule._blocksByDay.end())
      day->second.used = use;
  }

  // Under the mutex.
  uint64_t _HeldBytes() const {
    uint64_t total = 0;
    for (const auto& [id, schedule] : _schedules) total += static_cast<uint64_t>(schedule->_size);
    return total;
  }

  // Still over "MaxSize" after the idle rule: whole days go, the least recently used first,
  // until the cache is under it; a block the predicate keeps stays, its day no longer whole.
  void _DropLeastUsedDays(const DropPredicate& mayDrop) {
    uint64_t held = _HeldBytes();
    if (held < _config.MaxSize) return;
    std::vector<std::tuple<uint64_t, uint32_t, int64_t>> days;  // (used, schedule, day)
    for (const auto& [id, schedule] : _schedules)
      for (const auto& [day, dayCache] : schedule->_blocksByDay)
        if (!dayCache.blocks.empty()) days.emplace_back(dayCache.used, id, day);
    std::sort(days.begin(), days.end());
    for (const auto& [used, id, day] : days) {
      if (held < _config.MaxSize) break;
      ScheduleCache& schedule = *_schedules[id];
      DayCache& dayCache = schedule._blocksByDay[day];
      const std::list<BlockPtr> blocks = dayCache.blocks;
      for (const BlockPtr& entry : blocks) {
        if (mayDrop && !mayDrop(entry->block)) continue;
        held -= static_cast<uint64_t>(entry->bytes);
        schedule.Remove(entry);
        dayCache.loadedTypes = 0;
      }
    }
  }

  void _Announce(const ScheduleBlock& block, ChangeType type) {
    if (_changeHandler) _changeHandler(block, type);
  }

  static Found _Failed(ErrInfo& loadErr, ErrInfo* err) {
    loadErr.Silent();  // the loader's owner logged it
    if (err) *err = loadErr;
    return {};
  }

  // The days from the first to the last not yet loaded for the type; none when all are.
  static std::optional<std::pair<int64_t, int64_t>> _UnloadedSpan(ScheduleCache& schedule, PlistBlockType type,
                                                                  int64_t firstDay, uint64_t dayCount) {
    const uint32_t bit = TypeBit(type);
    std::optional<std::pair<int64_t, int64_t>> span;
    for (uint64_t i = 0; i < dayCount; ++i) {
      const int64_t day = firstDay + static_cast<int64_t>(i) * kDayMs;  // never past the last day
      auto it = schedule._blocksByDay.find(day);
      if (it != schedule._blocksByDay.end() && (it->second.loadedTypes & bit)) continue;
      if (!span) span.emplace(day, day);
      span->second = day;
    }
    return span;
  }

  // One period load's blocks join; every day of its span is then loaded, also one that held
  // nothing, unless a stored block came into it uncached while the load ran.
  void _TakePeriod(ScheduleCache& schedule, const BlockFilter& filter, std::pair<int64_t, int64_t> span,
                   const std::vector<Stored>& loaded, uint64_t start) {
    const int64_t now = _NowS();
    for (const auto& block : loaded)
      if (block.header.schedule_id == filter.schedule_id && !block.IsEmpty() && !_Stale(block.header, start))
        schedule.Merge(block, now);
    for (int64_t d = span.first;; d += kDayMs) {
      DayCache& day = schedule._blocksByDay[d];
      if (day.invalidated <= start) day.loadedTypes |= TypeBit(filter.plist_type);
      if (d == span.second) break;
    }
  }

  std::mutex _mutex;
  std::map<uint32_t, SchedulePtr> _schedules;
  const CacheConfig _config;
  CacheClock _clock;
  ChangeHandler _changeHandler;
  CheckScheduleHandle _checkScheduleHandle;
  uint64_t _seq = 0;                                     // counts operations begun and changes seen
  uint64_t _uses = 0;                                    // counts the requests that touched days
  std::multiset<uint64_t> _running;                      // the start of each running operation
  std::map<uint32_t, Seen> _seen;                        // by block id
  std::deque<std::pair<uint64_t, uint32_t>> _seenOrder;  // (seq, block id), oldest first
};

void SchedulesCache::CheckSizeAndClear(const DropPredicate& mayDrop) {
  {
    std::lock_guard lock(_mutex);
    if (_HeldBytes() < _config.MaxSize) return;
  }
  const int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(_clock().time_since_epoch()).count();
  const int64_t periodStart = SatAdd(nowMs, -static_cast<int64_t>(_config.ActivePeriodBack) * kDayMs);
  const int64_t periodEnd = SatAdd(nowMs, static_cast<int64_t>(_config.ActivePeriodFront) * kDayMs);
  const int64_t hold = static_cast<int64_t>(_config.MaxTimeHold) * 86400;

  std::lock_guard lock(_mutex);
  for (auto& [id, schedule] : _schedules) {
    const int64_t now = _NowS();
    for (auto& [day, dayCache] : schedule->_blocksByDay) {
      for (auto it = dayCache.blocks.begin(); it != dayCache.blocks.end();) {
        BlockPtr entry = *it++;
        if (now - entry->lastAccess <= hold) continue;
        entry->lastAccess = now;  // kept or not, not looked at again for a hold time
        if (mayDrop && !mayDrop(entry->block)) continue;
        const int64_t time = entry->block.block_date_time;
        if (time >= periodStart && time <= periodEnd) {
          schedule->ClearContent(*entry);
        } else {
          schedule->Remove(entry);
          dayCache.loadedTypes = 0;  // the day is no longer whole: the next selection loads it
        }
      }
    }
  }
  _DropLeastUsedDays(mayDrop);
  // An emptied day goes, unless a running load must still learn that it is not whole.
  const uint64_t oldest = _running.empty() ? std::numeric_limits<uint64_t>::max() : *_running.begin();
  for (auto& [id, schedule] : _schedules) {
    std::erase_if(schedule->_blocksByDay,
                  [oldest](const auto& day) { return day.second.blocks.empty() && day.second.invalidated < oldest; });
  }
}

}  // namespace

int64_t CachedBlockBytes(const ScheduleBlock& block) {
  const Stored stored(block);
  return Bytes(stored.header, stored.text);
}

BlockText MakeBlockText(const ScheduleBlock& block) {
  JSON::Value value;
  block.Serialize(value).Silent();
  try {
    return std::make_shared<const std::string>(value.GetUtf8String());
  } catch (const std::range_error&) {
    return nullptr;  // a character past Unicode: the reply holding it cannot be written either
  }
}

int64_t GetDateUtcInMs(int64_t timeMs) { return timeMs / kDayMs * kDayMs; }

int64_t GetNextDateUtcInMs(int64_t timeMs) { return SatAdd(GetDateUtcInMs(timeMs), kDayMs); }

bool PeriodTooLong(int64_t fromMs, int64_t toMs, uint32_t maxDays) {
  return fromMs < toMs && DayCount(fromMs, toMs) > maxDays;
}

std::shared_ptr<ISchedulesCache> CreateSchedulesCache(const CacheConfig& config, CacheClock clock) {
  return std::make_shared<SchedulesCache>(config, std::move(clock));
}

}  // namespace VelmarDbService
