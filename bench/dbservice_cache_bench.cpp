// The schedule block cache and bulk creates:
//  - memory per cached block: 10,000 blocks of 2 KB JSON text in a cache, the process's resident
//    growth per block beside what the cache counts for it against "MaxSize" (counters
//    "rss_per_block", "counted_per_block", "text_bytes_per_block": the block's reply text, UTF-8,
//    the one form in which the cache keeps the content);
//  - "create_schedule_blocks" with 1,000 blocks of 2 KB from a logged-in client to its "ok",
//    against the same 1,000 inserts as one libpq transaction on an open connection, in the same
//    run (counter "ratio" = libpq time / service time; 1 is as fast as libpq).
// The service runs in this process over a throwaway PostgreSQL cluster.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <fstream>
#include <memory>
#include <string>

#include "base/file_path.h"
#include "base/testing/process_memory.h"
#include "base/testing/recording_debug_log.h"
#include "base/testing/temp_folder.h"
#include "dbengine/testing/pg_cluster.h"
#include "dbservice/blocks/schedules_cache.h"
#include "dbservice/db_service_brain.h"
#include "dbservice/service_config.h"
#include "dbservice/testing/in_process_service.h"
#include "dbservice/testing/wire_client.h"
#include "diag/environment.h"

namespace {

using Clock = std::chrono::steady_clock;
using dbservice_testing::WireClient;
using VelmarDbServiceCommon::ScheduleBlock;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A 2 KB block text of element names, as JSON text and as the escaped JSON string member.
std::string BlockText() {
  std::string json = R"({"root":{"ELEM":[)";
  for (int i = 0; json.size() < 2000; ++i) json += (i ? "," : "") + std::string(R"("element-)") + std::to_string(i) + "\"";
  return json + "]}}";
}
std::string Escaped(const std::string& json) {
  std::string out;
  for (char ch : json) out += ch == '"' ? std::string("\\\"") : std::string(1, ch);
  return out;
}

void BM_CachedBlockMemory(benchmark::State& state) {
  const std::string text = BlockText();
  constexpr int kBlocks = 10000;
  double rss = 0, counted = 0;
  for (auto _ : state) {
    auto cache = VelmarDbService::CreateSchedulesCache(VelmarDbService::CacheConfig());
    const long before = testing_memory::ResidentKiB();
    for (int i = 1; i <= kBlocks; ++i) {
      ScheduleBlock b;
      b.block_id = static_cast<uint32_t>(i);
      b.schedule_id = 1;
      b.block_date_time = i * 1000LL;
      b.time_stamp = static_cast<uint64_t>(i);
      b.block_json.assign(text.begin(), text.end());
      cache->InsertBlock(b);
      counted += static_cast<double>(VelmarDbService::CachedBlockBytes(b));
    }
    rss = static_cast<double>(testing_memory::ResidentKiB() - before) * 1024 / kBlocks;
    counted /= kBlocks;
  }
  state.counters["rss_per_block"] = rss;
  state.counters["counted_per_block"] = counted;
  ScheduleBlock sample;
  sample.block_json.assign(text.begin(), text.end());
  state.counters["text_bytes_per_block"] = static_cast<double>(VelmarDbService::MakeBlockText(sample)->size());
}
BENCHMARK(BM_CachedBlockMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

struct Service : dbservice_testing::InProcessService {
  Service() {
    dbservice_testing::QuietBenchLog();
    pg.Exec(db, "insert into networks (name) values ('North'); insert into schedules (name, network_id) values ('N1', 1)");
    if (!Start(Config()).Silent().IsOk()) std::abort();
  }
};

constexpr int kBulk = 1000;

// The service: one request of 1,000 blocks, timed from sending to the "ok".
double ServiceBulk(Service& service, int round) {
  static const std::string item = R"({"schedule_id":1,"plist_type":"Block","block_json":")" + Escaped(BlockText()) + "\",";
  std::string request = R"({"msg":"create_schedule_blocks","msg_id":)" + std::to_string(10 + round) + R"(,"blocks":[)";
  for (int i = 0; i < kBulk; ++i)
    request += (i ? "," : "") + item + R"("block_date_time":)" + std::to_string((round * kBulk + i) * 1000LL) + "}";
  request += "]}";
  WireClient c(service.port);
  c.Send(c.Login("bulk" + std::to_string(round)));
  std::string reply;
  c.Next(reply);
  const auto start = Clock::now();
  c.Send(request);
  c.Next(reply);
  const double took = Seconds(start);
  if (reply.find("\"ok\"") == std::string::npos) std::abort();
  return took;
}

// The anchor: the same rows as one transaction of 1,000 inserts on an open libpq connection.
double LibpqBulk(Service& service, int round) {
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(service.pg.ConnectionString(service.db).c_str()), &PQfinish);
  const std::string text = BlockText();
  const auto exec = [&](const char* sql) { PQclear(PQexec(conn.get(), sql)); };
  const auto start = Clock::now();
  exec("begin");
  for (int i = 0; i < kBulk; ++i) {
    const std::string time = std::to_string((round * kBulk + i) * 1000LL);
    const char* values[] = {"1", time.c_str(), text.c_str(), "1"};
    PGresult* r = PQexecParams(conn.get(),
                               "insert into blocks (schedule_id, block_time, block_json, plist_type, stamp) values "
                               "($1, timestamp '1970-01-01' + $2::int8 * interval '1 millisecond', $3, $4, "
                               "nextval('stamp_seq')) returning id, stamp",
                               4, nullptr, values, nullptr, nullptr, 0);
    if (PQresultStatus(r) != PGRES_TUPLES_OK) std::abort();
    PQclear(r);
  }
  exec("commit");
  return Seconds(start);
}

void BM_BulkCreate1000(benchmark::State& state) {
  static Service service;
  double ours = 0, anchor = 0;
  int round = 0;
  for (auto _ : state) {
    ours += ServiceBulk(service, ++round);
    anchor += LibpqBulk(service, ++round);
  }
  state.counters["service_ms"] = ours * 1000 / static_cast<double>(state.iterations());
  state.counters["libpq_ms"] = anchor * 1000 / static_cast<double>(state.iterations());
  state.counters["ratio"] = anchor / ours;
}
BENCHMARK(BM_BulkCreate1000)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
