// JSON parse and write throughput in MB/s of UTF-8 text, beside rapidjson's DOM and
// nlohmann::json (the same data model as ours: an ordered map of string keys, heap strings) on
// the same documents, from 2 KB to 100 MB. The "vs_rapidjson" and "vs_nlohmann" counters are our
// throughput divided by the anchor's, measured in the same run, each side making a new string as
// its API does; "vs_nlohmann_kept" has both writers append to a string kept between calls, so
// neither pays for growing its output. "vs_1MB" is our write rate on a document over the rate on
// the 1 MB one, so a writer that slows with size shows; and "slowest_vs_fastest" shows how steady
// a parse is.
#include <benchmark/benchmark.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/json_value.h"
#include "base/utfconv.h"

namespace {

const char* const kCyrillic[] = {"Утренний эфир", "Новости часа", "Песня о главном",
                                 "Группа Кино", "Прогноз погоды", "Реклама блок",
                                 "Вечерний концерт", "Звезда по имени Солнце"};

// A login-sized client request of about 2 KB.
std::string RequestMessage() {
  std::string text =
      "{\"msg\":\"select_schedule_blocks\",\"msg_id\":\"6F9619FF-8B86-D011-B42D-00C04FC964FF\","
      "\"client_id\":\"editor-workstation-07\",\"filter\":{\"network_ids\":[1,2,3,5,8,13],"
      "\"from\":1718000000000,\"to\":1718086400000,\"text\":\"Поиск по названию блока\","
      "\"types\":[\"music\",\"news\",\"ads\",\"jingle\"],\"only_locked\":false},\"columns\":[";
  for (int i = 0; text.size() < 1900; ++i) {
    if (i) text += ",";
    text += "{\"name\":\"column_" + std::to_string(i) + "\",\"title\":\"" + kCyrillic[i % 8] +
            "\",\"width\":" + std::to_string(80 + i * 7) + ",\"visible\":true}";
  }
  text += "],\"page\":{\"offset\":0,\"limit\":500}}";
  return text;
}

// Schedule-block-like objects: Cyrillic strings, integers, nested objects.
std::string ScheduleBlocks(size_t size) {
  std::string text = "[";
  std::mt19937 random(7);
  for (int block = 0; text.size() < size; ++block) {
    if (block) text += ",";
    long start = 1718000000000L + block * 3600000L;
    text += "{\"id\":" + std::to_string(100000 + block) + ",\"name\":\"" + kCyrillic[block % 8] +
            " " + std::to_string(block) + "\",\"start_time\":" + std::to_string(start) +
            ",\"duration\":3600000,\"network_id\":" + std::to_string(block % 5) +
            ",\"flags\":{\"locked\":false,\"template\":true},\"elements\":[";
    for (int e = 0; e < 6; ++e) {
      if (e) text += ",";
      text += "{\"id\":" + std::to_string(random() % 1000000) + ",\"title\":\"" +
              kCyrillic[(block + e) % 8] + " — трек " + std::to_string(e) + "\",\"artist\":\"" +
              kCyrillic[(block * 3 + e) % 8] + "\",\"duration\":" +
              std::to_string(120000 + random() % 200000) +
              ",\"markers\":{\"roll_in\":0,\"roll_out\":" + std::to_string(random() % 300000) +
              ",\"fade\":{\"in\":500,\"out\":1500}}}";
    }
    text += "],\"comment\":\"Блок создан автоматически\"}";
  }
  return text + "]";
}

// About 1 MB dominated by numbers: timestamps, integers and doubles of full precision.
std::string NumberHeavy() {
  std::string text = "[";
  std::mt19937_64 random(11);
  std::uniform_real_distribution<double> real(-1000.0, 1000.0);
  char buffer[64];
  for (int row = 0; text.size() < 1000000; ++row) {
    if (row) text += ",";
    text += "{\"t\":" + std::to_string(1718000000000L + row * 40) + ",\"v\":[";
    for (int i = 0; i < 12; ++i) {
      std::snprintf(buffer, sizeof(buffer), "%s%.17g", i ? "," : "", real(random));
      text += buffer;
    }
    text += "],\"i\":[";
    for (int i = 0; i < 12; ++i) {
      if (i) text += ",";
      text += std::to_string(random() % 100000);
    }
    text += "]}";
  }
  return text + "]";
}

// Many short objects: per-value costs dominate instead of long strings.
std::string ShortObjects(int count) {
  std::string text = "[";
  std::mt19937 random(13);
  for (int i = 0; i < count; ++i) {
    if (i) text += ",";
    text += "{\"id\":" + std::to_string(500000 + i) + ",\"name\":\"" + kCyrillic[random() % 8] + " " +
            std::to_string(random() % 1000) + "\",\"start\":" +
            std::to_string(1718000000000L + i * 60000L) + ",\"duration\":" +
            std::to_string(random() % 600000) + ",\"type\":\"music\",\"on_air\":true}";
  }
  return text + "]";
}

const char* const kNames[] = {"request_2KB",          "schedule_blocks_1MB",  "numbers_1MB",
                              "schedule_blocks_10MB", "short_objects_80000",  "schedule_blocks_100MB"};
constexpr int kOneMegabyte = 1;  // the document the other sizes are compared with

// Built on first use: a run that filters out the 100 MB document never makes it.
const std::string& Document(int which) {
  static const std::function<std::string()> makers[] = {
      RequestMessage, [] { return ScheduleBlocks(1000000); }, NumberHeavy,
      [] { return ScheduleBlocks(10000000); }, [] { return ShortObjects(80000); },
      [] { return ScheduleBlocks(100000000); }};
  static std::string docs[std::size(makers)];
  if (docs[which].empty()) docs[which] = makers[which]();
  return docs[which];
}

// CPU time of this thread: page faults count, time spent waiting for a core on a busy machine
// does not.
double ThreadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Bytes per second of one call of fn.
double Rate(const std::function<size_t()>& fn) {
  double start = ThreadSeconds();
  size_t bytes = fn();
  return static_cast<double>(bytes) / (ThreadSeconds() - start);
}

// Our rate over the anchor's, each the fastest of many calls (at least five, and for a second)
// taken in turn with the other's: a busy machine slows some calls, rarely the fastest of either.
double Ratio(const std::function<size_t()>& ours, const std::function<size_t()>& anchor) {
  double bestOurs = 0;
  double bestAnchor = 0;
  double start = ThreadSeconds();
  for (int pairs = 0; pairs < 5 || ThreadSeconds() - start < 1.0; ++pairs) {
    bestOurs = std::max(bestOurs, Rate(ours));
    bestAnchor = std::max(bestAnchor, Rate(anchor));
  }
  return bestOurs / bestAnchor;
}

size_t OurParse(const std::string& text) {
  JSON::Value value;
  if (!JSON::Value::Parse(text, value)) std::abort();
  return text.size();
}

size_t RapidParse(const std::string& text) {
  rapidjson::Document doc;
  doc.Parse(text.c_str(), text.size());
  if (doc.HasParseError()) std::abort();
  return text.size();
}

size_t NlohmannParse(const std::string& text) {
  nlohmann::json doc = nlohmann::json::parse(text);
  benchmark::DoNotOptimize(doc);
  return text.size();
}

// The UTF-8 entry: what the service sends.
size_t OurWrite(const JSON::Value& value) {
  std::string bytes = value.GetUtf8String();
  benchmark::DoNotOptimize(bytes.data());
  return bytes.size();
}

// The wide entry, for callers that keep wide text; counted in bytes of the same text as UTF-8.
size_t OurWriteWide(const JSON::Value& value, size_t utf8Bytes) {
  std::wstring text = value.GetString();
  benchmark::DoNotOptimize(text.data());
  return utf8Bytes;
}

// The wide text converted afterwards, as callers did before the UTF-8 entry.
size_t OurWriteConverted(const JSON::Value& value) {
  std::string bytes = text::UTF16_UTF8(value.GetString());
  benchmark::DoNotOptimize(bytes.data());
  return bytes.size();
}

size_t RapidWrite(const rapidjson::Document& doc) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  doc.Accept(writer);
  benchmark::DoNotOptimize(buffer.GetString());
  return buffer.GetSize();
}

size_t NlohmannWrite(const nlohmann::json& doc) {
  std::string bytes = doc.dump();
  benchmark::DoNotOptimize(bytes.data());
  return bytes.size();
}

// Both writers append to one string kept from call to call, so neither pays for growing or
// faulting in its output: what is left is the walk over the tree and the text.
size_t OurWriteInto(const JSON::Value& value, std::string& out) {
  out.clear();
  value.GetUtf8String(out);
  benchmark::DoNotOptimize(out.data());
  return out.size();
}

size_t NlohmannWriteInto(const nlohmann::json& doc, std::string& out) {
  out.clear();
  nlohmann::detail::serializer<nlohmann::json> writer(nlohmann::detail::output_adapter<char>(out), ' ');
  writer.dump(doc, false, false, 0);  // what dump() does, into the kept string
  benchmark::DoNotOptimize(out.data());
  return out.size();
}

void BM_Parse(benchmark::State& state) {
  const std::string& text = Document(static_cast<int>(state.range(0)));
  state.SetLabel(kNames[state.range(0)]);
  for (auto _ : state) OurParse(text);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["vs_rapidjson"] =
      Ratio([&] { return OurParse(text); }, [&] { return RapidParse(text); });
  state.counters["vs_nlohmann"] =
      Ratio([&] { return OurParse(text); }, [&] { return NlohmannParse(text); });
}

// Ten parses of one document in a row: the slowest over the fastest, in CPU time of the thread.
// A heap that hands freed pages back to the kernel makes every later parse fault them in again.
void BM_ParseSteady(benchmark::State& state) {
  const std::string& text = Document(static_cast<int>(state.range(0)));
  state.SetLabel(kNames[state.range(0)]);
  double fastest = 0;
  double slowest = 0;
  for (auto _ : state) {
    std::vector<double> seconds;
    for (int i = 0; i < 10; ++i) {
      double start = ThreadSeconds();
      OurParse(text);
      seconds.push_back(ThreadSeconds() - start);
    }
    fastest = *std::min_element(seconds.begin(), seconds.end());
    slowest = *std::max_element(seconds.begin(), seconds.end());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 10 * text.size()));
  state.counters["slowest_vs_fastest"] = slowest / fastest;
}

void BM_RapidjsonParse(benchmark::State& state) {
  const std::string& text = Document(static_cast<int>(state.range(0)));
  state.SetLabel(kNames[state.range(0)]);
  for (auto _ : state) RapidParse(text);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

JSON::Value ParsedDocument(int which) {
  JSON::Value value;
  if (!JSON::Value::Parse(Document(which), value)) std::abort();
  return value;
}

// Writing UTF-8, beside both anchors on the same document. "vs_1MB" is our rate on this document
// over our rate on the 1 MB one: a writer whose cost is linear in its output keeps it near 1.
void BM_Write(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const std::string& text = Document(which);
  state.SetLabel(kNames[which]);
  const JSON::Value value = ParsedDocument(which);
  size_t bytes = 0;
  for (auto _ : state) bytes += OurWrite(value);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  {
    rapidjson::Document doc;
    doc.Parse(text.c_str(), text.size());
    state.counters["vs_rapidjson"] =
        Ratio([&] { return OurWrite(value); }, [&] { return RapidWrite(doc); });
  }
  {
    const nlohmann::json other = nlohmann::json::parse(text);
    state.counters["vs_nlohmann"] =
        Ratio([&] { return OurWrite(value); }, [&] { return NlohmannWrite(other); });
    std::string ours;
    std::string theirs;
    state.counters["vs_nlohmann_kept"] = Ratio([&] { return OurWriteInto(value, ours); },
                                               [&] { return NlohmannWriteInto(other, theirs); });
  }
  if (which != kOneMegabyte) {
    const JSON::Value small = ParsedDocument(kOneMegabyte);
    state.counters["vs_1MB"] =
        Ratio([&] { return OurWrite(value); }, [&] { return OurWrite(small); });
  }
}

// Writing wide text, the entry the rest of the system has used so far.
void BM_WriteWide(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  state.SetLabel(kNames[which]);
  const JSON::Value value = ParsedDocument(which);
  const size_t utf8Bytes = value.GetUtf8String().size();
  size_t bytes = 0;
  for (auto _ : state) bytes += OurWriteWide(value, utf8Bytes);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  if (which != kOneMegabyte) {
    const JSON::Value small = ParsedDocument(kOneMegabyte);
    const size_t smallBytes = small.GetUtf8String().size();
    state.counters["vs_1MB"] = Ratio([&] { return OurWriteWide(value, utf8Bytes); },
                                     [&] { return OurWriteWide(small, smallBytes); });
  }
}

void BM_WriteConverted(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  state.SetLabel(kNames[which]);
  const JSON::Value value = ParsedDocument(which);
  size_t bytes = 0;
  for (auto _ : state) bytes += OurWriteConverted(value);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_RapidjsonWrite(benchmark::State& state) {
  const std::string& text = Document(static_cast<int>(state.range(0)));
  state.SetLabel(kNames[state.range(0)]);
  rapidjson::Document doc;
  doc.Parse(text.c_str(), text.size());
  size_t bytes = 0;
  for (auto _ : state) bytes += RapidWrite(doc);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

BENCHMARK(BM_Parse)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseSteady)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidjsonParse)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Write)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteWide)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteConverted)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidjsonWrite)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

}  // namespace
