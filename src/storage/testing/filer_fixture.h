// filer_fixture.h
//
// Test fixture of the key-storage filer: a storage folder in a temporary folder, a store with a
// locking stand-in for the brain's proxy, an in-memory log, and seams that count batches, can
// hold the worker, and drive the wall and monotonic clocks.
//
//   TEST_F(FilerTest, X) { Start(); Set(L"K", MakeValue(L"v")); WaitBatches(1); Read("T-K.json"); }
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>

#include "base/testing/recording_debug_log.h"
#include "base/testing/temp_folder.h"
#include "storage/key_storage_filer.h"
#include "storage/testing/locked_storage.h"
#include "storage/testing/test_values.h"

namespace storage_test {

// An in-memory log whose settings may switch streams off.
class SwitchableLog : public testing_log::RecordingDebugLog {
 public:
  // Answers 1 for an id held in `off` and 0 for the rest. `off` is read without a lock, so fill it
  // before other threads start to log.
  int GetLogStreamState(const std::wstring& id) override { return off.count(id) ? 1 : 0; }
  std::set<std::wstring> off;
  // Counts matching records, not occurrences: a record that holds the text twice adds 1, and an
  // empty text matches every record.
  size_t Count(const std::wstring& text) const {
    size_t n = 0;
    for (const auto& r : Records()) n += r.find(text) != std::wstring::npos;
    return n;
  }
};

// Guards the pointer below: a thread may ask the provider for the log while the next fixture's
// constructor replaces it.
inline std::mutex g_fixtureLogMutex;
inline std::shared_ptr<SwitchableLog> g_fixtureLog;

// Error records log themselves to the process log: in these tests that is the fixture's log.
class FilerTest : public ::testing::Test {
 protected:
  FilerTest() {
    {
      std::lock_guard<std::mutex> lock(g_fixtureLogMutex);
      g_fixtureLog = log;
    }
    // The lambda captures nothing and finds the log through the global, so it holds no pointer to
    // a fixture that may be gone.
    _previousProvider = cmn::SetProcessDebugLogProvider([]() -> std::shared_ptr<IDebugLog> {
      std::lock_guard<std::mutex> lock(g_fixtureLogMutex);
      return g_fixtureLog;
    });
    std::filesystem::create_directory(dir);
    SetWall(2026, 3, 14, 9, 20, 0);
    hooks.debugLog = log;
    // The count changes under the mutex that WaitBatches holds while it tests its condition, so a
    // wake-up cannot be lost between test and wait.
    hooks.afterBatch = [this] {
      std::lock_guard<std::mutex> lock(_mutex);
      ++_batches;
      _cv.notify_all();
    };
    // Blocks the calling thread with no timeout while `_hold` is set; a test that calls Hold(true)
    // must call Hold(false) for the batch to go on.
    hooks.beforeBatch = [this] {
      std::unique_lock<std::mutex> lock(_mutex);
      _cv.wait(lock, [this] { return !_hold; });
    };
    hooks.utcNow = [this] {
      DateTime::UnpackedValue v;
      v.SetTotalMillisecondsFromInteger(wallMs.load());
      return v;
    };
    hooks.steadyNow = [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(steadyMs.load())); };
  }
  ~FilerTest() override {
    // Must come first: the hooks capture `this`, and `_mutex` and `_cv` are declared after
    // `filer`, so they would otherwise be destroyed before it. Resetting before the provider is
    // restored also keeps records logged during teardown in the fixture's log. A test that keeps
    // its own copy of `filer` defeats this.
    filer.reset();
    cmn::SetProcessDebugLogProvider(_previousProvider);
  }

  void Start() {
    filer = std::make_shared<Storage::KeyStorageFiler>(hooks);
    index = filer->AddKeyStorage(store, W(dir).c_str(), W(dir + "/backup").c_str(), W(editDir).c_str(), proxy);
    // A failed ASSERT returns from Start only; the test body goes on unless it checks for the
    // failure.
    ASSERT_EQ(index, 0);
  }
  bool Read() { return filer->ClearAndReadKeyStorage(static_cast<unsigned long>(index)); }
  void Hold(bool hold) {
    std::lock_guard<std::mutex> lock(_mutex);
    _hold = hold;
    _cv.notify_all();
  }
  int Batches() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _batches;
  }
  // `n` is the total since the fixture was built, not a number of further batches: after two
  // batches WaitBatches(2) returns at once, and Batches() + 1, read before the change, waits for
  // the next one.
  void WaitBatches(int n) {
    std::unique_lock<std::mutex> lock(_mutex);
    ASSERT_TRUE(_cv.wait_for(lock, std::chrono::seconds(30), [&] { return _batches >= n; }))
        << "batch " << n << " not written";
  }
  // Goes through the proxy to take its lock, and drops the result, so a refused change goes
  // unnoticed here.
  void Set(const std::wstring& key, std::shared_ptr<const Storage::ValueBase> value) {
    proxy->SetAnyTypeValue(key, std::move(value), nullptr);
  }

  // Widens byte by byte, which is right for ASCII paths only.
  static std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }
  std::string P(const std::string& rel) const { return dir + "/" + rel; }
  bool Exists(const std::string& rel) const { return std::filesystem::exists(P(rel)); }
  // A missing file reads as an empty string, just like an empty one; use Exists to tell them
  // apart.
  std::string ReadFile(const std::string& rel) const {
    std::ifstream in(P(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void WriteFile(const std::string& rel, const std::string& bytes) const {
    // The temporary stream closes at the end of the statement, so the bytes are handed to the
    // system before the method returns. A failed write is not reported.
    std::ofstream(P(rel), std::ios::binary) << bytes;
  }
  // Names of the plain files of a folder below the storage folder ("" or "copy").
  std::set<std::string> Files(const std::string& rel = "") const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(rel.empty() ? dir : P(rel)))
      if (e.is_regular_file()) names.insert(e.path().filename().string());
    return names;
  }
  // Permission bits only; 0 also stands for a file that cannot be examined.
  unsigned Mode(const std::string& rel) const {
    struct stat st;
    return ::stat(P(rel).c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
  }
  static std::string Text(const std::wstring& key, const std::wstring& name, long count = 0) {
    return MakeValue(name, count)->Serialize(&key);
  }

  testing_fs::TempFolder tmp;
  // Built from `tmp`, which therefore has to stay declared above both paths.
  std::string dir = tmp.Path("storage");
  std::string editDir = tmp.Path("storage-edit");
  std::shared_ptr<SwitchableLog> log = std::make_shared<SwitchableLog>();
  std::shared_ptr<Storage::IKeyStorage> store = Storage::CreateKeyStorage();
  std::shared_ptr<LockedStorage> proxy = std::make_shared<LockedStorage>(store);
  // The wall clock in the fields' own count of milliseconds.
  void SetWall(int y, int mo, int d, int h, int mi, int sec) {
    DateTime::UnpackedValue v;
    v.year = static_cast<uint16_t>(y);
    v.month = static_cast<uint16_t>(mo);
    v.day = static_cast<uint16_t>(d);
    v.hour = static_cast<uint16_t>(h);
    v.minute = static_cast<uint16_t>(mi);
    v.second = static_cast<uint16_t>(sec);
    wallMs = v.GetTotalMillisecondsAsInteger();
  }
  std::atomic<uint64_t> wallMs{0};
  // Separate from the wall clock, so a test can move either alone: adding 5000 here passes five
  // seconds of monotonic time while the date stands still.
  std::atomic<int64_t> steadyMs{1000000};
  Storage::KeyStorageFilerHooks hooks;
  std::shared_ptr<Storage::KeyStorageFiler> filer;
  long index = -1;

 private:
  cmn::ProcessDebugLogProvider _previousProvider = nullptr;
  std::mutex _mutex;
  std::condition_variable _cv;
  int _batches = 0;
  bool _hold = false;
};

}  // namespace storage_test
