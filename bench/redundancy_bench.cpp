// The whole copy of 1,000 stored values of about 200 bytes each, from the Active's items to the
// Standby's values: the "storage" message written, turned into text, parsed and read (values
// built through their builders), against writing and parsing the same JSON text alone in the
// same run (counter "ratio" = time of the copy / time of the anchor).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/json_value.h"
#include "base/utfconv.h"
#include "redundancy/redundancy_msg.h"
#include "storage/testing/test_values.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<Storage::NotifyStruct> Items() {
  std::vector<Storage::NotifyStruct> items;
  for (int i = 0; i < 1000; ++i) {
    Storage::NotifyStruct item;
    item.typeId = storage_test::ConfigTypeId;
    item.key = L"settings/item" + std::to_wstring(i);
    item.newValue = storage_test::MakeValue(std::wstring(150, static_cast<wchar_t>(L'a' + i % 26)), i);
    items.push_back(std::move(item));
  }
  return items;
}

double CopyOnce(const std::vector<Storage::NotifyStruct>& items, size_t& bytes) {
  const auto start = Clock::now();
  Network::RedundancyMsg::JsonMsgStorage msg;
  msg.SetStorageData(items);
  msg.SetWholeStorageFlag(true);
  JSON::Value out;
  msg.Serialize(out).Silent();
  const std::string text = text::UTF16_UTF8(out.GetString());
  JSON::Value in;
  JSON::Value::Parse(text, in);
  Network::RedundancyMsg::JsonMsgStorage back;
  back.Deserialize(in).Silent();
  benchmark::DoNotOptimize(back.GetStorageData().size());
  bytes = text.size();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double AnchorOnce(const JSON::Value& document) {
  const auto start = Clock::now();
  const std::string text = text::UTF16_UTF8(document.GetString());
  JSON::Value in;
  JSON::Value::Parse(text, in);
  benchmark::DoNotOptimize(in.Type());
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_WholeCopy(benchmark::State& state) {
  const auto items = Items();
  Network::RedundancyMsg::JsonMsgStorage msg;
  msg.SetStorageData(items);
  JSON::Value document;
  msg.Serialize(document).Silent();
  double copy = 0, anchor = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    copy += CopyOnce(items, bytes);
    state.PauseTiming();
    anchor += AnchorOnce(document);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
  state.counters["ratio"] = anchor > 0 ? copy / anchor : 0;
}
BENCHMARK(BM_WholeCopy)->Unit(benchmark::kMillisecond);

}  // namespace
