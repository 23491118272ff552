// The block JSON reader (the three fields a block repeats from its text) in MB/s of text, beside
// rapidjson's own reader with an empty handler on the same wide text; "vs_rapidjson" is our
// speed over the anchor's, the anchor handing texts over in UTF-8 as the reader used to have
// them; "vs_rapidjson_utf32" over the anchor handing them over as code points, as the reader
// now takes them.
#include <benchmark/benchmark.h>
#include <rapidjson/reader.h>

#include <chrono>
#include <string>

#include "dbservice/blocks/block_json_reader.h"

namespace {

// A block of `elements` elements, about 200 characters each, then the two outside fields.
std::wstring BlockText(int elements) {
  std::wstring text = L"{\"root\":{\"ELEM\":[";
  for (int i = 0; i < elements; ++i) {
    if (i) text += L',';
    text += L"{\"id\":" + std::to_wstring(i) +
            L",\"name\":\"Element n\u00b0" + std::to_wstring(i) + L" \u2014 some title\",\"start\":1700000000123,"
            L"\"length\":215.25,\"flags\":[true,false,null],\"file\":\"/media/library/folder/file_" +
            std::to_wstring(i) + L".wav\",\"gain\":-3.5}";
  }
  return text + L"],\"DDB_Owner\":\"Owner\",\"DDB_ID\":42}}";
}

void BM_FillBlockFromJsonData(benchmark::State& state) {
  VelmarDbServiceCommon::ScheduleBlock block;
  block.block_json = BlockText(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    VelmarDbService::FillBlockFromJsonData(block);
    benchmark::DoNotOptimize(block.ddb_id);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(block.block_json.size()));
}

// rapidjson's reader of the wide text with an empty handler, texts handed over in Target.
template <class Target>
void RapidjsonRead(const std::wstring& text) {
  rapidjson::GenericReader<rapidjson::UTF32<wchar_t>, Target> reader;
  rapidjson::GenericStringStream<rapidjson::UTF32<wchar_t>> stream(text.c_str());
  rapidjson::BaseReaderHandler<Target> handler;
  benchmark::DoNotOptimize(reader.template Parse<rapidjson::kParseIterativeFlag>(stream, handler));
}

void BM_RapidjsonEmptyHandler(benchmark::State& state) {
  const std::wstring text = BlockText(static_cast<int>(state.range(0)));
  for (auto _ : state) RapidjsonRead<rapidjson::UTF8<>>(text);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void BM_RapidjsonEmptyHandlerUtf32(benchmark::State& state) {
  const std::wstring text = BlockText(static_cast<int>(state.range(0)));
  for (auto _ : state) RapidjsonRead<rapidjson::UTF32<char32_t>>(text);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

// Both on one input, so a single run prints the ratio.
void BM_ReaderVsRapidjson(benchmark::State& state) {
  VelmarDbServiceCommon::ScheduleBlock block;
  block.block_json = BlockText(static_cast<int>(state.range(0)));
  double ours = 0, anchor = 0, anchor32 = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    VelmarDbService::FillBlockFromJsonData(block);
    auto t1 = std::chrono::steady_clock::now();
    RapidjsonRead<rapidjson::UTF8<>>(block.block_json);
    auto t2 = std::chrono::steady_clock::now();
    RapidjsonRead<rapidjson::UTF32<char32_t>>(block.block_json);
    auto t3 = std::chrono::steady_clock::now();
    ours += std::chrono::duration<double>(t1 - t0).count();
    anchor += std::chrono::duration<double>(t2 - t1).count();
    anchor32 += std::chrono::duration<double>(t3 - t2).count();
  }
  state.counters["vs_rapidjson"] = ours > 0 ? anchor / ours : 0;
  state.counters["vs_rapidjson_utf32"] = ours > 0 ? anchor32 / ours : 0;
}

}  // namespace

BENCHMARK(BM_FillBlockFromJsonData)->Arg(10)->Arg(5000);
BENCHMARK(BM_RapidjsonEmptyHandler)->Arg(10)->Arg(5000);
BENCHMARK(BM_RapidjsonEmptyHandlerUtf32)->Arg(10)->Arg(5000);
BENCHMARK(BM_ReaderVsRapidjson)->Arg(10)->Arg(5000);
