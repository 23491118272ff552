// A schedule block with 2 KB of content and every optional member set, through Serialize and
// Deserialize, beside a hand-written conversion of the same struct. "time_vs_hand" is our time
// per record over the hand-written one's, measured in the same run (goal: at most 1.1).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <limits>

#include "dbmodel/schedule_block.h"

namespace {

using namespace VelmarDbServiceCommon;

// Every optional is set, so neither conversion gains time by skipping a member.
ScheduleBlock SampleBlock() {
  ScheduleBlock b;
  b.schedule_id = 12;
  b.block_date_time = 1'718'978'833'123;
  b.plist_type = PlistBlockType::Pattern;
  b.pattern_id = 77;
  b.block_id = 345'678;
  // This value needs more than 32 bits, so it goes through the 64-bit conversion on both sides.
  b.time_stamp = 9'876'543'210;
  b.deleted = false;
  b.total_elems = 24;
  b.ddb_owner = L"Редакция новостей";
  b.ddb_id = 4242;
  b.block_json = L"{\"root\":{\"elements\":[";
  // Stops at the first size of 2048 characters or more, so the content runs over by less than one
  // element.
  for (int i = 0; b.block_json.size() < 2048; ++i) {
    b.block_json += L"{\"id\":" + std::to_wstring(i) + L",\"title\":\"Песня о главном " +
                    std::to_wstring(i) + L"\",\"artist\":\"Kino\"},";
  }
  // The empty object takes up the comma left by the last element, without which the text would not
  // be valid JSON.
  b.block_json += L"{}]}}";
  return b;
}

// The conversion as one would write it without the member tables.
void HandSerialize(const ScheduleBlock& b, JSON::Value& out) {
  out[L"schedule_id"] = static_cast<unsigned int>(b.schedule_id);
  out[L"block_date_time"] = static_cast<long>(b.block_date_time);
  out[L"block_json"] = b.block_json;
  out[L"plist_type"] = PlistBlockTypeToStr(b.plist_type);
  // The key is written only when the optional holds a value; the reader below takes a missing key
  // as unset.
  if (b.pattern_id) out[L"pattern_id"] = static_cast<unsigned int>(*b.pattern_id);
  out[L"block_id"] = static_cast<unsigned int>(b.block_id);
  out[L"time_stamp"] = static_cast<unsigned long>(b.time_stamp);
  out[L"deleted"] = b.deleted;
  if (b.total_elems) out[L"total_elems"] = static_cast<unsigned int>(*b.total_elems);
  if (b.ddb_owner) out[L"ddb_owner"] = *b.ddb_owner;
  if (b.ddb_id) out[L"ddb_id"] = static_cast<unsigned int>(*b.ddb_id);
}

uint32_t HandU32(const JSON::Value& in, const wchar_t* key) {
  const JSON::Value* v = in.Find(key);
  // Anything but an integer from 0 to 4294967295 becomes 0: 345678 is kept, while -1, a string or
  // a missing key gives 0.
  if (!v || v->Type() != JSON::Integer) return 0;
  const long n = *v;
  return n < 0 || n > static_cast<long>(std::numeric_limits<uint32_t>::max()) ? 0 : static_cast<uint32_t>(n);
}

bool HandDeserialize(ScheduleBlock& b, const JSON::Value& in) {
  // Required fields fall back to defaults, so false is returned only when a conversion throws a
  // JSON::Exception. The fields read before that keep their new values.
  try {
    b.schedule_id = HandU32(in, L"schedule_id");
    const JSON::Value* v = in.Find(L"block_date_time");
    b.block_date_time = v && v->Type() == JSON::Integer ? static_cast<long>(*v) : 0;
    v = in.Find(L"block_json");
    b.block_json = v && v->Type() == JSON::String ? static_cast<const std::wstring&>(*v) : std::wstring();
    v = in.Find(L"plist_type");
    b.plist_type = v && v->Type() == JSON::String ? StrToPlistBlockType(static_cast<std::wstring_view>(*v))
                                                  : PlistBlockType::Block;
    v = in.Find(L"pattern_id");
    // No type test here: a present key is handed straight to the conversion, and only a missing
    // one clears the member. The reset matters when the target struct already holds a value.
    if (v) b.pattern_id = static_cast<unsigned int>(*v);
    else b.pattern_id.reset();
    b.block_id = HandU32(in, L"block_id");
    v = in.Find(L"time_stamp");
    b.time_stamp = v && v->Type() == JSON::Integer ? static_cast<unsigned long>(*v) : 0;
    v = in.Find(L"deleted");
    // Numbers are accepted beside literals; a string or any other type reads as false.
    b.deleted = v && (v->Type() == JSON::Literal || v->Type() == JSON::Integer || v->Type() == JSON::Double)
                    ? static_cast<bool>(*v)
                    : false;
    v = in.Find(L"total_elems");
    if (v) b.total_elems = static_cast<unsigned int>(*v);
    else b.total_elems.reset();
    v = in.Find(L"ddb_owner");
    if (v) b.ddb_owner = static_cast<const std::wstring&>(*v);
    else b.ddb_owner.reset();
    v = in.Find(L"ddb_id");
    if (v) b.ddb_id = static_cast<unsigned int>(*v);
    else b.ddb_id.reset();
    return true;
  } catch (const JSON::Exception&) {
    return false;
  }
}

// One call is a full round trip, into a JSON tree and back into a new struct, so the figures cover
// both directions and the cost of the temporary objects. HandOnce has the same shape, which leaves
// the conversions as the difference.
void OursOnce(const ScheduleBlock& block) {
  JSON::Value json;
  if (!block.Serialize(json).IsOk()) std::abort();
  ScheduleBlock back;
  if (!back.Deserialize(json).IsOk()) std::abort();
  benchmark::DoNotOptimize(back.block_json.data());
}

void HandOnce(const ScheduleBlock& block) {
  JSON::Value json;
  HandSerialize(block, json);
  ScheduleBlock back;
  if (!HandDeserialize(back, json)) std::abort();
  // Using the text's address keeps the compiler from dropping the work as unused.
  benchmark::DoNotOptimize(back.block_json.data());
}

// Records per second of fn over about a tenth of a second.
double Rate(const std::function<void()>& fn) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  double seconds = 0;
  long n = 0;
  do {
    // The clock is read once per 64 round trips, which keeps its cost out of the rate. With 100
    // batches in 0.1 s the result is 6400 / 0.1 = 64000 records a second.
    for (int i = 0; i < 64; ++i) fn();
    n += 64;
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  } while (seconds < 0.1);
  return static_cast<double>(n) / seconds;
}

// Best of interleaved rounds, so that a busy machine slows both sides alike.
double TimeRatio(const ScheduleBlock& block) {
  double ours = 0;
  double hand = 0;
  for (int round = 0; round < 7; ++round) {
    // Keeping the highest rate of the seven rounds discards those slowed by other load on the
    // machine.
    ours = std::max(ours, Rate([&] { OursOnce(block); }));
    hand = std::max(hand, Rate([&] { HandOnce(block); }));
  }
  // The hand rate is divided by ours because time is the inverse of rate: 66000 against 60000
  // gives 1.1, a tenth more time than by hand.
  return hand / ours;
}

void BM_ScheduleBlockRoundTrip(benchmark::State& state) {
  const ScheduleBlock block = SampleBlock();
  for (auto _ : state) OursOnce(block);
  // Counts the text in memory, characters times sizeof(wchar_t), and once per round trip although
  // it is converted both ways. Where wchar_t has 4 bytes, 2048 characters count as 8192 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block.block_json.size() * sizeof(wchar_t)));
  state.counters["records/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // Measured after the loop has ended, so the extra rounds do not lengthen the reported time per
  // record.
  state.counters["time_vs_hand"] = TimeRatio(block);
}

// Gives the hand-written conversion's absolute figures on the same block; the ratio is reported
// only by the round-trip benchmark.
void BM_ScheduleBlockHandWritten(benchmark::State& state) {
  const ScheduleBlock block = SampleBlock();
  for (auto _ : state) HandOnce(block);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block.block_json.size() * sizeof(wchar_t)));
  state.counters["records/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_ScheduleBlockRoundTrip)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScheduleBlockHandWritten)->Unit(benchmark::kMicrosecond);

}  // namespace
