// Persisting key-store values on the real disk, beside the same bytes written the plain way.
// "x_plain" is our time / plain write+fsync+rename of one file per value (goal: batch <= 1.0,
// one value <= 4.0 although every value is written twice); "x_sqlite" is our time / SQLite
// upserts in one WAL transaction with synchronous=FULL (reported only). The start-up read of
// 1,000 values (2,000 files) is set against read(2) of the same files ("x_read", goal <= 2).
// Rounds of ours and of the anchors are interleaved, so a busy machine hits both alike.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/testing/recording_debug_log.h"
#include "storage/key_storage_filer.h"
#include "storage/storage_files.h"
#include "storage/testing/test_values.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace stdfs = std::filesystem;

// A temporary directory deleted with its contents. The benchmarks declare it before the rigs, so
// it is destroyed after they have let go of their files.
class Folder {
 public:
  Folder() {
    std::string pattern = (stdfs::temp_directory_path() / "velmar_storage_bench_XXXXXX").string();
    path = mkdtemp(pattern.data()) ? pattern : "";
  }
  ~Folder() {
    // With an error code, a failed removal is not thrown out of the destructor.
    std::error_code ec;
    stdfs::remove_all(path, ec);
  }
  std::string path;
};

// A filer on its own folder; Persist returns once the batch is on disk, copies included.
class FilerRig {
 public:
  explicit FilerRig(const std::string& dir) : _dir(dir.begin(), dir.end()) {
    stdfs::create_directories(dir);
    Storage::KeyStorageFilerHooks hooks;
    hooks.debugLog = std::make_shared<testing_log::RecordingDebugLog>();
    hooks.idlePeriod = std::chrono::hours(1);
    // Persist waits on this count, so the hook must be set before the filer is built from the
    // hooks.
    hooks.afterBatch = [this] {
      std::lock_guard<std::mutex> lock(_mutex);
      ++_batches;
      _cv.notify_all();
    };
    filer = std::make_shared<Storage::KeyStorageFiler>(hooks);
    // For a folder /x/storage the other two paths are /x/storage/backup and /x/storage-edit, all
    // inside the Folder that removes them.
    filer->AddKeyStorage(store, _dir.c_str(), (_dir + L"/backup").c_str(), (_dir + L"-edit").c_str(), store);
  }
  ~FilerRig() { filer->RemoveKeyStorage(0); }

  // The round number goes into every value, so a repeated call with a higher round stores changed
  // content under the same keys. The items are built before the clock starts.
  double Persist(int values, long round) {
    std::vector<Storage::SetValuesArgItem> items;
    for (int i = 0; i < values; ++i)
      items.push_back({L"Key" + std::to_wstring(i), storage_test::MakeValue(L"value of a setting", round)});
    const auto start = Clock::now();
    int target;
    {
      std::lock_guard<std::mutex> lock(_mutex);
      // Read before SetValues: with 4 batches done the target is 5. Read afterwards, the count
      // might already include this batch and the wait would be for one that never comes.
      target = _batches + 1;
    }
    store->SetValues(std::move(items), nullptr);
    std::unique_lock<std::mutex> lock(_mutex);
    // The predicate is tested before sleeping, so a batch that finished before this line is not
    // missed.
    _cv.wait(lock, [&] { return _batches >= target; });
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

  std::shared_ptr<Storage::IKeyStorage> store = Storage::CreateKeyStorage();
  std::shared_ptr<Storage::KeyStorageFiler> filer;

 private:
  std::wstring _dir;
  std::mutex _mutex;
  std::condition_variable _cv;
  int _batches = 0;
};

// Both anchors take their text from here, built from the same key and value as in Persist, so all
// three sides store the same settings.
std::string Content(int i, long round) {
  const std::wstring key = L"Key" + std::to_wstring(i);
  return storage_test::MakeValue(L"value of a setting", round)->Serialize(&key);
}

// Serializing each value is inside the measured time, as it is in Upsert.
double PlainWrite(const std::string& dir, int values, long round) {
  const auto start = Clock::now();
  for (int i = 0; i < values; ++i) {
    const std::string content = Content(i, round);
    const std::string path = dir + "/TestConfig-Key" + std::to_string(i) + ".json";
    // The content is written and synced under a temporary name, then renamed over the old file, so
    // the final name refers to a complete old or new file.
    const std::string temp = path + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // A short write counts as a failure too; the run aborts, since an anchor that wrote less would
    // distort the ratio.
    if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()) ||
        ::fsync(fd) != 0)
      std::abort();
    ::close(fd);
    ::rename(temp.c_str(), path.c_str());
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// One connection and one prepared statement serve all rounds, so opening and preparing stay out of
// the timing.
class SqliteRig {
 public:
  explicit SqliteRig(const std::string& path) {
    sqlite3_open(path.c_str(), &_db);
    // In WAL mode with synchronous=FULL the log is synced at each commit, so a batch of 100 values
    // pays for one commit, not 100.
    sqlite3_exec(_db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                      "CREATE TABLE IF NOT EXISTS kv(k TEXT PRIMARY KEY, v TEXT);", nullptr, nullptr, nullptr);
    // The first round inserts the keys and later ones update them. ?2 appears twice but is bound
    // once.
    sqlite3_prepare_v2(_db, "INSERT INTO kv(k, v) VALUES(?1, ?2) ON CONFLICT(k) DO UPDATE SET v = ?2", -1, &_upsert, nullptr);
  }
  ~SqliteRig() {
    // The statement goes first, because sqlite3_close refuses to close a connection that still has
    // unfinalized statements.
    sqlite3_finalize(_upsert);
    sqlite3_close(_db);
  }
  double Upsert(int values, long round) {
    const auto start = Clock::now();
    sqlite3_exec(_db, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < values; ++i) {
      const std::string key = "Key" + std::to_string(i);
      const std::string content = Content(i, round);
      // SQLITE_TRANSIENT makes SQLite copy the text.
      sqlite3_bind_text(_upsert, 1, key.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(_upsert, 2, content.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(_upsert);
      // A stepped statement must be reset before it can be bound again for the next value.
      sqlite3_reset(_upsert);
    }
    sqlite3_exec(_db, "COMMIT", nullptr, nullptr, nullptr);
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

 private:
  sqlite3* _db = nullptr;
  sqlite3_stmt* _upsert = nullptr;
};

void BM_PersistValues(benchmark::State& state) {
  const int values = static_cast<int>(state.range(0));
  Folder folder;
  FilerRig filer(folder.path + "/storage");
  const std::string plainDir = folder.path + "/plain";
  // PlainWrite creates files but no directories, so its folder must exist first.
  stdfs::create_directories(plainDir);
  SqliteRig sqlite(folder.path + "/kv.db");
  double ours = 0, plain = 0, lite = 0;
  long round = 0;
  for (auto _ : state) {
    // All three sides write the same values of the same round within one iteration; only this time
    // is reported as the iteration's.
    const double o = filer.Persist(values, ++round);
    plain += PlainWrite(plainDir, values, round);
    lite += sqlite.Upsert(values, round);
    ours += o;
    state.SetIterationTime(o);
  }
  // A ratio of sums, not a mean of ratios: 60 ms of ours over 30 ms of plain writes gives 2.0.
  state.counters["x_plain"] = ours / plain;
  state.counters["x_sqlite"] = ours / lite;
}
BENCHMARK(BM_PersistValues)->Arg(1)->Arg(100)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

double ReadAllPosix(const std::string& dir) {
  const auto start = Clock::now();
  std::vector<char> buffer(4096);
  for (const char* sub : {"", "/copy"}) {
    for (const auto& e : stdfs::directory_iterator(dir + sub)) {
      // The iterator does not descend, and a subfolder appears as an entry of its parent; such
      // entries are skipped.
      if (!e.is_regular_file()) continue;
      const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
      while (fd >= 0 && ::read(fd, buffer.data(), buffer.size()) > 0) benchmark::DoNotOptimize(buffer.data());
      if (fd >= 0) ::close(fd);
    }
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_StartupRead1000(benchmark::State& state) {
  Folder folder;
  const std::string dir = folder.path + "/storage";
  {
    // The inner scope removes the writer's storage from its filer before any reader opens the same
    // folder. Persist has already waited for the batch.
    FilerRig writer(dir);
    writer.Persist(1000, 1);
  }
  double ours = 0, posix = 0;
  for (auto _ : state) {
    FilerRig reader(dir);  // a fresh store: reading one that holds values deletes their files
    const auto start = Clock::now();
    // The size check rejects a partial read, which would look faster than it is.
    if (!reader.filer->ClearAndReadKeyStorage(0) || reader.store->GetSize() != 1000) {
      state.SkipWithError("read failed");
      return;
    }
    const double o = std::chrono::duration<double>(Clock::now() - start).count();
    posix += ReadAllPosix(dir);
    ours += o;
    state.SetIterationTime(o);
  }
  state.counters["x_read"] = ours / posix;
}
BENCHMARK(BM_StartupRead1000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
