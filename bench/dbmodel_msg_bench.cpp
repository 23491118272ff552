// A "select_schedule_block_result" of 24 blocks, each with 2 KB of content (Cyrillic and ASCII)
// and every optional member set: Serialize against building the same JSON value by hand, and
// Deserialize against a hand-written read into the same structs. "time_vs_hand" is our time
// per message over the hand-written one's, measured in the same run (goal: at most 1.2).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <limits>

#include "dbmodel/msg/block_msg.h"

namespace {

using namespace VelmarDbServiceCommon;
using Network::JsonMsgScheduleBlockSelectResult;

// All values are fixed, so each run and both sides work on the same message.
JsonMsgScheduleBlockSelectResult SampleMessage() {
  JsonMsgScheduleBlockSelectResult msg;
  msg.ClientId = L"editor-7";
  msg.AckMsgId = 41;
  for (uint32_t i = 0; i < 24; ++i) {
    ScheduleBlock b;
    b.schedule_id = 12;
    // One hour in milliseconds between blocks. The product is computed in 32 bits before it is
    // widened; the largest, 23 * 3600000 = 82800000, fits easily.
    b.block_date_time = 1'718'978'833'123 + i * 3'600'000;
    b.plist_type = PlistBlockType::Pattern;
    b.pattern_id = 77;
    b.block_id = 345'678 + i;
    // Larger than 32 bits can hold, so a conversion that narrowed it would lose data.
    b.time_stamp = 9'876'543'210;
    b.total_elems = 24;
    b.ddb_owner = L"Редакция новостей";
    b.ddb_id = 4242;
    b.block_json = L"{\"root\":{\"elements\":[";
    // The size is tested before each append, so the text ends up to one element past 2048
    // characters.
    for (int e = 0; b.block_json.size() < 2048; ++e) {
      b.block_json += L"{\"id\":" + std::to_wstring(e) + L",\"title\":\"Песня о главном " + std::to_wstring(e) +
                      L"\",\"artist\":\"Kino\"},";
    }
    // Each element above ends with a comma; the empty object after the last one keeps the array
    // valid JSON.
    b.block_json += L"{}]}}";
    msg.blocks.push_back(std::move(b));
  }
  return msg;
}

// The message as one would write it without the description tables.
void HandBlock(const ScheduleBlock& b, JSON::Value& out) {
  out[L"schedule_id"] = static_cast<unsigned int>(b.schedule_id);
  out[L"block_date_time"] = static_cast<long>(b.block_date_time);
  out[L"block_json"] = b.block_json;
  out[L"plist_type"] = PlistBlockTypeToStr(b.plist_type);
  // An unset optional is expressed by leaving its key out, which HandOptional turns back into an
  // unset one.
  if (b.pattern_id) out[L"pattern_id"] = static_cast<unsigned int>(*b.pattern_id);
  out[L"block_id"] = static_cast<unsigned int>(b.block_id);
  out[L"time_stamp"] = static_cast<unsigned long>(b.time_stamp);
  out[L"deleted"] = b.deleted;
  if (b.total_elems) out[L"total_elems"] = static_cast<unsigned int>(*b.total_elems);
  if (b.ddb_owner) out[L"ddb_owner"] = *b.ddb_owner;
  if (b.ddb_id) out[L"ddb_id"] = static_cast<unsigned int>(*b.ddb_id);
}

void HandSerialize(const JsonMsgScheduleBlockSelectResult& m, JSON::Value& out) {
  out[L"msg"] = m.Name;
  out[L"msg_id"] = m.MsgId;
  // A zero id is left out, and HandU32 reads a missing key as 0, so the value survives the round
  // trip.
  if (m.AckMsgId != 0) out[L"ack_msg_id"] = m.AckMsgId;
  out[L"client_id"] = m.ClientId;
  JSON::Value& blocks = out[L"blocks"];
  // Sized once up front, so each block is filled in place through its index.
  blocks.SetArraySize(m.blocks.size(), JSON::Object);
  size_t i = 0;
  for (const auto& b : m.blocks) HandBlock(b, blocks[i++]);
}

uint32_t HandU32(const JSON::Value& in, const wchar_t* key) {
  const JSON::Value* v = in.Find(key);
  if (!v || v->Type() != JSON::Integer) return 0;
  const long n = *v;
  // The range is tested before the narrowing cast, because 4294967297 would otherwise turn into 1.
  // Negative and too large numbers give 0, as do a missing key and a value of another type.
  return n < 0 || n > static_cast<long>(std::numeric_limits<uint32_t>::max()) ? 0 : static_cast<uint32_t>(n);
}

template <class T>
void HandOptional(const JSON::Value& in, const wchar_t* key, std::optional<T>& out) {
  // Unlike the required fields, a present value is converted without a type test; a
  // JSON::Exception thrown by the conversion ends up in HandDeserialize. The choice by type is
  // made at compile time, so only the conversion that suits T is built.
  const JSON::Value* v = in.Find(key);
  if (!v) out.reset();
  else if constexpr (std::is_same_v<T, std::wstring>) out = static_cast<const std::wstring&>(*v);
  else out = static_cast<unsigned int>(*v);
}

// A missing or wrongly typed required field takes a default and does not fail the message: 0 for
// numbers, empty text, PlistBlockType::Block, and false for deleted.
void HandBlockRead(ScheduleBlock& b, const JSON::Value& in) {
  b.schedule_id = HandU32(in, L"schedule_id");
  const JSON::Value* v = in.Find(L"block_date_time");
  b.block_date_time = v && v->Type() == JSON::Integer ? static_cast<long>(*v) : 0;
  v = in.Find(L"block_json");
  b.block_json = v && v->Type() == JSON::String ? static_cast<const std::wstring&>(*v) : std::wstring();
  v = in.Find(L"plist_type");
  b.plist_type = v && v->Type() == JSON::String ? StrToPlistBlockType(static_cast<std::wstring_view>(*v))
                                                : PlistBlockType::Block;
  HandOptional(in, L"pattern_id", b.pattern_id);
  b.block_id = HandU32(in, L"block_id");
  v = in.Find(L"time_stamp");
  b.time_stamp = v && v->Type() == JSON::Integer ? static_cast<unsigned long>(*v) : 0;
  v = in.Find(L"deleted");
  b.deleted = v && (v->Type() == JSON::Literal || v->Type() == JSON::Integer || v->Type() == JSON::Double)
                  ? static_cast<bool>(*v)
                  : false;
  HandOptional(in, L"total_elems", b.total_elems);
  HandOptional(in, L"ddb_owner", b.ddb_owner);
  HandOptional(in, L"ddb_id", b.ddb_id);
}

bool HandDeserialize(JsonMsgScheduleBlockSelectResult& m, const JSON::Value& in) {
  try {
    m.MsgId = HandU32(in, L"msg_id");
    m.AckMsgId = HandU32(in, L"ack_msg_id");
    const JSON::Value* id = in.Find(L"client_id");
    m.ClientId = id && id->Type() == JSON::String ? static_cast<const std::wstring&>(*id) : std::wstring();
    // Clearing first keeps blocks from an earlier read out of a reused message.
    m.blocks.clear();
    const JSON::Value* blocks = in.Find(L"blocks");
    // The list is the one key whose absence fails the read. After a false result the message may
    // be partly filled, since the ids and earlier blocks are already stored.
    if (!blocks) return false;
    const size_t n = blocks->ArraySize();
    for (size_t i = 0; i < n; ++i) {
      ScheduleBlock b;
      HandBlockRead(b, (*blocks)[i]);
      m.blocks.push_back(std::move(b));
    }
    return true;
  } catch (const JSON::Exception&) {
    return false;
  }
}

// Each call starts from a fresh JSON value, so building and destroying the tree are both in the
// time, as in HandWrite. A failure aborts the program, so no speed is reported for a conversion
// that did not work.
void OursWrite(const JsonMsgScheduleBlockSelectResult& m) {
  JSON::Value json;
  if (!m.Serialize(json).IsOk()) std::abort();
  benchmark::DoNotOptimize(&json);
}

void HandWrite(const JsonMsgScheduleBlockSelectResult& m) {
  JSON::Value json;
  HandSerialize(m, json);
  benchmark::DoNotOptimize(&json);
}

// Takes a ready JSON tree, so parsing text is not part of the measurement.
void OursRead(const JSON::Value& json) {
  JsonMsgScheduleBlockSelectResult m;
  if (!m.Deserialize(json).IsOk()) std::abort();
  benchmark::DoNotOptimize(m.blocks.size());
}

void HandRead(const JSON::Value& json) {
  JsonMsgScheduleBlockSelectResult m;
  if (!HandDeserialize(m, json)) std::abort();
  benchmark::DoNotOptimize(m.blocks.size());
}

// Messages per second of fn over about a tenth of a second.
double Rate(const std::function<void()>& fn) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  double seconds = 0;
  long n = 0;
  do {
    // Calls run in batches of 16 so that reading the clock adds little to each one. At least one
    // batch runs, and the count includes the whole last batch even if it passes the time limit.
    for (int i = 0; i < 16; ++i) fn();
    n += 16;
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  } while (seconds < 0.1);
  return static_cast<double>(n) / seconds;
}

// Best of interleaved rounds, so that a busy machine slows both sides alike.
double TimeRatio(const std::function<void()>& ours, const std::function<void()>& hand) {
  double oursRate = 0;
  double handRate = 0;
  for (int round = 0; round < 7; ++round) {
    oursRate = std::max(oursRate, Rate(ours));
    handRate = std::max(handRate, Rate(hand));
  }
  // Rates are the inverse of times, so the hand-written rate goes on top: 12000 messages a second
  // by hand against 10000 of ours gives 1.2, meaning we take 1.2 times as long.
  return handRate / oursRate;
}

void Counters(benchmark::State& state, double ratio) {
  // kIsRate makes the library divide the count by the elapsed time.
  state.counters["messages/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // The hand-written benchmarks pass 0 to say that they have no ratio to show.
  if (ratio > 0) state.counters["time_vs_hand"] = ratio;
}

void BM_SelectResultSerialize(benchmark::State& state) {
  const auto msg = SampleMessage();
  for (auto _ : state) OursWrite(msg);
  // Runs after the timed loop, so its seven rounds of two rates, about 1.4 s, do not enter the
  // benchmark's own time.
  Counters(state, TimeRatio([&] { OursWrite(msg); }, [&] { HandWrite(msg); }));
}

void BM_SelectResultSerializeByHand(benchmark::State& state) {
  const auto msg = SampleMessage();
  for (auto _ : state) HandWrite(msg);
  Counters(state, 0);
}

void BM_SelectResultDeserialize(benchmark::State& state) {
  JSON::Value json;
  // Both readers get a tree made by Serialize, so its keys must match those the hand-written
  // reader looks up.
  if (!SampleMessage().Serialize(json).IsOk()) std::abort();
  for (auto _ : state) OursRead(json);
  Counters(state, TimeRatio([&] { OursRead(json); }, [&] { HandRead(json); }));
}

void BM_SelectResultDeserializeByHand(benchmark::State& state) {
  JSON::Value json;
  if (!SampleMessage().Serialize(json).IsOk()) std::abort();
  for (auto _ : state) HandRead(json);
  Counters(state, 0);
}

BENCHMARK(BM_SelectResultSerialize)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SelectResultSerializeByHand)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SelectResultDeserialize)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SelectResultDeserializeByHand)->Unit(benchmark::kMicrosecond);

}  // namespace
