// The element block's JSON and column forms beside the JSON layer alone on the same data:
//   ReadBlock    text -> Parse -> SetFromJson of a 1000-element block, anchor Parse alone
//                (aim: at least half the anchor's throughput, x_anchor <= 2)
//   WriteBlock   GetToJson -> GetString, anchor GetString of the parsed document (x_anchor <= 2)
//   ValuesMap    GetValuesMap of an element with a 100 KB store, anchor GetString plus the MD5
//                of that store (aim: at least 0.8 of its throughput, x_anchor <= 1.25)
// Each element has a marking with a 20-point envelope, metadata with further texts, two user
// attributes and two remote-control commands. "x_anchor" is how many times longer ours takes.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "base/md5_hash.h"
#include "media/element/media_elems_block.h"
#include "media_bench_ratio.h"

namespace {

std::shared_ptr<media::MediaElem> RichElem(uint32_t id) {
  auto elem = media::CreateMediaElemObject();
  elem->SetElemType(media::MediaElemTypePhono);
  elem->SetInBlockId(id);
  elem->SetFilePath(L"/media/music/track" + std::to_wstring(id) + L".wav");
  elem->SetSize(180000 + id);
  auto marking = media::CreateMediaElemMarkingObject();
  marking->SetFreq(48000);
  marking->SetDuration(180.0);
  marking->SetFadeIn(1.5);
  marking->SetFadeOut(2.0);
  auto envelope = std::make_shared<media::RubberGainList>();
  for (int i = 0; i < 20; ++i) envelope->AddPoint(i * 9.0, 0.5 + (i % 5) * 0.1, media::FadeTypeLinear);
  marking->SetRubberGainList(envelope);
  elem->SetMarking(marking);
  auto meta = media::CreateMediaMetadataObject();
  meta->SetArtist(L"Artist " + std::to_wstring(id));
  meta->SetName(L"Title " + std::to_wstring(id));
  meta->Set(L"Mood", L"calm");
  meta->Set(L"Label", L"House");
  elem->SetMetadata(meta);
  for (const wchar_t* name : {L"Genre", L"Era"}) {
    auto attribute = media::CreateUserAttribute(id % 50, name);
    attribute->AddValue(L"Pop");
    attribute->AddValue(L"Rock");
    elem->AddUserAttribute(attribute);
  }
  media::RmtList commands;
  for (int i = 0; i < 2; ++i) {
    auto cmd = std::make_shared<media::RmtElem>();
    cmd->SetName(L"Start" + std::to_wstring(i));
    cmd->SetCmd({0x01, 0x02, static_cast<unsigned char>(i)});
    commands.push_back(cmd);
  }
  elem->SetRmtList(commands);
  return elem;
}

JSON::Value BlockJson() {
  media::MediaElemsBlock block;
  block.SetBlockType(media::MediaElemBlockTypeMusic);
  for (uint32_t i = 0; i < 1000; ++i) block.AddMediaElem(RichElem(i));
  JSON::Value json;
  block.GetToJson(json);
  return json;
}

void BM_ReadBlock(benchmark::State& state) {
  const std::wstring text = BlockJson().GetString();
  auto ours = [&] {
    JSON::Value doc;
    JSON::Value::Parse(text, doc);
    media::MediaElemsBlock block;
    benchmark::DoNotOptimize(block.SetFromJson(doc));
  };
  auto anchor = [&] {
    JSON::Value doc;
    benchmark::DoNotOptimize(JSON::Value::Parse(text, doc));
  };
  for (auto _ : state) ours();
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size() * sizeof(wchar_t)));
  state.counters["x_anchor"] = media_bench::Ratio(ours, anchor);
}

void BM_WriteBlock(benchmark::State& state) {
  const JSON::Value json = BlockJson();
  media::MediaElemsBlock block;
  block.SetFromJson(json);
  const size_t bytes = json.GetString().size() * sizeof(wchar_t);
  auto ours = [&] {
    JSON::Value out;
    block.GetToJson(out);
    benchmark::DoNotOptimize(out.GetString());
  };
  auto anchor = [&] { benchmark::DoNotOptimize(json.GetString()); };
  for (auto _ : state) ours();
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
  state.counters["x_anchor"] = media_bench::Ratio(ours, anchor);
}

void BM_ValuesMap(benchmark::State& state) {
  auto store = std::make_shared<JSON::Value>();
  for (int i = 0; i < 1000; ++i)
    (*store)[L"key" + std::to_wstring(i)] = std::wstring(90, static_cast<wchar_t>(L'a' + i % 26));
  auto elem = RichElem(1);
  elem->SetValStorage(store);
  const size_t bytes = store->GetString().size();
  auto ours = [&] { benchmark::DoNotOptimize(elem->GetValuesMap()); };
  auto anchor = [&] {
    const std::wstring text = store->GetString();
    benchmark::DoNotOptimize(cmn::CalculateMD5StringHash(text.c_str()));
  };
  for (auto _ : state) ours();
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
  state.counters["x_anchor"] = media_bench::Ratio(ours, anchor);
}

BENCHMARK(BM_ReadBlock)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteBlock)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ValuesMap)->Unit(benchmark::kMicrosecond);

}  // namespace
