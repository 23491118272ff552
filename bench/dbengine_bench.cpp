// Database engine against plain libpq on the same throwaway cluster, side by side:
//  - SelectBlocks of 24 blocks × 2 KB through the engine (a pooled session per call) against
//    libpq on one persistent connection (the same SQL through PQexecParams, the same records);
//  - the same read on an open session (the engine's row reading alone) against PQexecParams on
//    an open connection;
//  - InsertBlock with 2 KB of JSON from 1 and 8 threads against libpq inserting on one
//    persistent connection per thread.
// Counter "ratio" = libpq time / engine time: 1 is as fast as libpq.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <list>
#include <memory>
#include <thread>
#include <vector>

#include "base/utfconv.h"
#include "dbengine/db_schedule.h"
#include "dbengine/internal/block_rows.h"
#include "dbengine/internal/db_call.h"
#include "dbengine/testing/engine_fixture.h"

namespace {

using namespace VelmarDbServiceCommon;
using Clock = std::chrono::steady_clock;

// steady_clock never goes backwards, so a change of the system time during a run cannot distort or
// negate the result.
double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// One database shared by the benchmarks here. The constructor's order matters: the schema must
// exist before the schedule inserts its rows, and the engine must exist before its connection
// string and SQL text can be taken for the libpq side.
struct Setup {
  Setup() {
    db = pg.CreateDatabase();
    pg.ExecFile(db, testing_db::SqlFolder() + "/schema.sql");
    DbEngine::DbSettings settings;
    settings.server_type = DbServerType::Postgresql;
    settings.connection_string = pg.ConnectionString(db);
    schedule = std::make_shared<DbEngine::DbSchedule>(std::make_shared<DbEngine::DbEngineBase>(settings, nullptr),
                                                      nullptr);
    // The block times run from 0 to 23 * 60000 = 1380000, well inside the range 0 to 86400000 that
    // the selects ask for. The select benchmarks expect exactly these 24 rows in schedule 1.
    for (int i = 0; i < 24; ++i) {
      ScheduleBlock b = Block();
      b.block_date_time = i * 60000;
      schedule->InsertBlock(b);
    }
    conn = schedule->Engine()->SessionSettings().connection_string;  // the same time-outs as the engine's
    std::wstring sql;
    // libpq gets the engine's own SQL text instead of a copy kept here. These arguments must
    // describe the same selection as the SelectBlocks call in BM_SelectBlocks; change both
    // together, or the two sides read different rows.
    schedule->Engine()->Requests()._GetSqlRequest(sql, L"Query_SelectBlocks", std::vector<std::wstring>{L"1", L"1", L"0", L"86400000"});
    selectSql = text::UTF16_UTF8(sql);
  }
  static ScheduleBlock Block() {
    ScheduleBlock b;
    b.schedule_id = 1;
    // 18 characters before the filler, 2000 of filler and 4 after it make 2022, all ASCII and so
    // one byte each in UTF-8. The throughput figures count a block as a round 2048.
    b.block_json = L"{\"root\":{\"ELEM\":[\"" + std::wstring(2000, L'e') + L"\"]}}";
    b.ddb_owner = L"owner";
    return b;
  }

  // The default initializer binds this before the constructor body runs, and the body needs it at
  // once to create the database.
  testing_pg::PgCluster& pg = testing_pg::PgCluster::Instance();
  std::string db;
  std::string conn;
  std::string selectSql;
  std::shared_ptr<DbEngine::DbSchedule> schedule;
};

// The static is built on the first call and lives until the program ends, so rows inserted by one
// benchmark are still there for the next one.
Setup& TheSetup() {
  static Setup setup;
  return setup;
}

std::optional<uint32_t> OptionalInt(PGresult* r, int row, int col) {
  if (PQgetisnull(r, row, col)) return std::nullopt;
  // A stored 0 is treated like NULL: "42" gives 42, while "0" gives an empty optional.
  const auto v = static_cast<uint32_t>(std::atoi(PQgetvalue(r, row, col)));
  return v ? std::optional<uint32_t>(v) : std::nullopt;
}

// The anchor's reading: the same records from libpq's text results.
std::list<ScheduleBlock> ReadLibpq(PGconn* conn, const std::string& sql) {
  std::list<ScheduleBlock> out;
  // No parameters are bound, and the final 0 asks for text results, which is why the columns below
  // are parsed from strings. They are read by position, so the indexes must follow the select list
  // of the SQL.
  PGresult* r = PQexecParams(conn, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
  // A failed statement yields a result with no tuples, so the list then comes back empty.
  for (int i = 0; i < PQntuples(r); ++i) {
    ScheduleBlock b;
    b.block_id = static_cast<uint32_t>(std::atoi(PQgetvalue(r, i, 0)));
    b.schedule_id = static_cast<uint32_t>(std::atoi(PQgetvalue(r, i, 1)));
    b.block_date_time = std::atoll(PQgetvalue(r, i, 2));
    b.time_stamp = static_cast<uint64_t>(std::atoll(PQgetvalue(r, i, 3)));
    b.block_json = text::UTF8_UTF16(PQgetvalue(r, i, 4));
    b.plist_type = static_cast<PlistBlockType>(std::atoi(PQgetvalue(r, i, 5)));
    b.deleted = std::atoi(PQgetvalue(r, i, 6)) != 0;
    b.pattern_id = OptionalInt(r, i, 7);
    b.total_elems = OptionalInt(r, i, 8);
    // An empty owner string leaves the optional unset, just as NULL does.
    if (!PQgetisnull(r, i, 9) && *PQgetvalue(r, i, 9)) b.ddb_owner = text::UTF8_UTF16(PQgetvalue(r, i, 9));
    b.ddb_id = OptionalInt(r, i, 10);
    out.push_back(std::move(b));
  }
  // PQgetvalue returns pointers into the result, so it may be freed only after the last row has
  // been converted.
  PQclear(r);
  return out;
}

// Runs fn `calls` times on each of `threads` threads; the wall time.
template <class Fn>
double Timed(int threads, int calls, Fn fn) {
  const auto start = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      // The thread index is captured by value because the outer loop goes on changing it; fn uses
      // it to choose a connection of its own. The captures by reference hold because the threads
      // are joined before this function returns.
      for (int i = 0; i < calls; ++i) fn(t);
    });
  for (auto& th : pool) th.join();
  return Seconds(start);
}

// One thread: engine and anchor call by call in turn, so that the machine's load falls on both alike.
template <class Engine, class Anchor>
void Alternate(int calls, Engine engine, Anchor anchor, double& engineSeconds, double& anchorSeconds) {
  // Times are added to the caller's totals, not assigned, so the caller must start them at zero
  // and can carry them over many iterations.
  for (int i = 0; i < calls; ++i) {
    auto start = Clock::now();
    engine();
    engineSeconds += Seconds(start);
    start = Clock::now();
    anchor();
    anchorSeconds += Seconds(start);
  }
}

void Report(benchmark::State& state, double engine, double anchor, int64_t bytes) {
  state.counters["engine_ms"] = engine * 1000 / state.iterations();
  state.counters["libpq_ms"] = anchor * 1000 / state.iterations();
  // For example, 2 s in the engine against 1 s in libpq gives 0.5: the engine took twice as long.
  // Over 10 iterations the same 2 s show as 200 engine_ms, the time of a whole iteration and not
  // of one call.
  state.counters["ratio"] = anchor / engine;
  state.SetBytesProcessed(bytes);
}

void BM_SelectBlocks(benchmark::State& state) {
  Setup& s = TheSetup();
  constexpr int kCalls = 200;
  PGconn* c = PQconnectdb(s.conn.c_str());
  double engine = 0, anchor = 0;
  size_t rows = 0;
  for (auto _ : state) {
    // The total grows over the whole run, so the difference from this snapshot is the engine time
    // of the current iteration alone.
    const double before = engine;
    Alternate(
        kCalls, [&] { rows = s.schedule->SelectBlocks(1, PlistBlockType::Block, 0, 86400000, 0).size(); },
        [&] { benchmark::DoNotOptimize(ReadLibpq(c, s.selectSql)); }, engine, anchor);
    state.SetIterationTime(engine - before);
  }
  PQfinish(c);
  // rows keeps the count of the last engine call only.
  if (rows != 24) state.SkipWithError("SelectBlocks did not read the 24 blocks");
  Report(state, engine, anchor, static_cast<int64_t>(state.iterations()) * kCalls * 24 * 2048);
}
// Manual time is needed because the loop body also runs the libpq side, which must not count as
// engine time. Ten iterations of 200 calls make 2000 calls a side.
BENCHMARK(BM_SelectBlocks)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SelectBlocksOpenSession(benchmark::State& state) {
  Setup& s = TheSetup();
  constexpr int kCalls = 200;
  // Opened once before the loop, from the same settings the engine uses, so connecting stays out
  // of the measured time.
  soci::session session(DbEngine::GetConnectionParameters(s.schedule->Engine()->SessionSettings()));
  PGconn* c = PQconnectdb(s.conn.c_str());
  double engine = 0, anchor = 0;
  size_t rows = 0;
  for (auto _ : state) {
    const double before = engine;
    Alternate(
        kCalls,
        [&] {
          DbEngine::internal::DbCall call(*s.schedule->Engine(), "bench", nullptr);
          call.SetStatement(s.selectSql);
          std::list<ScheduleBlock> out;
          call.Rows(session, [&](const soci::row& row) {
            ScheduleBlock b;
            // A row that BlockFromRow rejects is left out of the list, which the check for 24 rows
            // after the loop then reveals.
            if (DbEngine::internal::BlockFromRow(row, true, b)) out.push_back(std::move(b));
          });
          rows = out.size();
        },
        [&] { benchmark::DoNotOptimize(ReadLibpq(c, s.selectSql)); }, engine, anchor);
    state.SetIterationTime(engine - before);
  }
  PQfinish(c);
  if (rows != 24) state.SkipWithError("the rows were not read");
  Report(state, engine, anchor, static_cast<int64_t>(state.iterations()) * kCalls * 24 * 2048);
}
BENCHMARK(BM_SelectBlocksOpenSession)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_InsertBlock(benchmark::State& state) {
  Setup& s = TheSetup();
  const int threads = static_cast<int>(state.range(0));
  constexpr int kCalls = 50;
  const ScheduleBlock block = Setup::Block();
  const std::string json = text::UTF16_UTF8(block.block_json);
  // The returning clause makes a successful insert produce a row, so success is PGRES_TUPLES_OK
  // below and not PGRES_COMMAND_OK.
  const std::string sql =
      "insert into blocks (schedule_id, block_time, block_json, plist_type, pattern_id, total_elems, ddb_owner, "
      "ddb_id, stamp) values (2, '1970-01-01 00:00:00.000', $1, 1, NULL, NULL, $2, NULL, nextval('stamp_seq')) "
      "returning id, stamp";
  // Atomic because the worker threads add to it at the same time.
  std::atomic<int> failures{0};
  std::vector<PGconn*> conns;
  // A PGconn must not be used by two threads at once, hence one for each thread index.
  for (int t = 0; t < threads; ++t) conns.push_back(PQconnectdb(s.conn.c_str()));
  double engine = 0, anchor = 0;
  for (auto _ : state) {
    const double e = Timed(threads, kCalls, [&](int) {
      ScheduleBlock b = block;
      // Inserts go to schedule 2 so that schedule 1 keeps the 24 rows the select benchmarks count.
      b.schedule_id = 2;
      failures += !s.schedule->InsertBlock(b);
    });
    const double a = Timed(threads, kCalls, [&](int t) {
      const char* values[] = {json.c_str(), "owner"};
      PGresult* r = PQexecParams(conns[t], sql.c_str(), 2, nullptr, values, nullptr, nullptr, 0);
      failures += PQresultStatus(r) != PGRES_TUPLES_OK;
      PQclear(r);
    });
    engine += e;
    anchor += a;
    state.SetIterationTime(e);
  }
  for (PGconn* c : conns) PQfinish(c);
  if (failures) state.SkipWithError("inserts failed");
  // With 8 threads an iteration makes 8 * 50 = 400 inserts a side, counted as 819200 bytes.
  Report(state, engine, anchor, static_cast<int64_t>(state.iterations()) * threads * kCalls * 2048);
}
BENCHMARK(BM_InsertBlock)->Arg(1)->Arg(8)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
