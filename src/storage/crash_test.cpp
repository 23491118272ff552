// Kills a writing process at every file operation, and the recovery after it at every one of
// its operations, then checks that a start-up finds each batch wholly present or absent.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "base/testing/recording_debug_log.h"
#include "base/testing/temp_folder.h"
#include "storage/key_storage_filer.h"
#include "storage/storage_files.h"
#include "storage/testing/crash_script.h"
#include "storage/testing/small_disk.h"

extern char** environ;

namespace {

// Under ThreadSanitizer every process starts several times slower; the kills check files, not
// threads, so that run takes a sample of them.
#if defined(__SANITIZE_THREAD__)
constexpr long kWriterKillStride = 7;
constexpr bool kAllRecoveryKills = false;
constexpr int kRandomKills = 10;
constexpr int kFullDiskWriterKills = 5;
#else
constexpr int kFullDiskWriterKills = 30;
constexpr bool kAllRecoveryKills = true;
constexpr long kWriterKillStride = 1;
constexpr int kRandomKills = 200;
#endif

namespace stdfs = std::filesystem;
using namespace storage_test;

struct ChildResult {
  bool killed = false;
  int exitCode = -1;
  size_t done = 0;  // batches the child reported finished
};

class CrashTest : public ::testing::Test {
 protected:
  // A folder in memory when the machine has one: the exhaustive loops run thousands of batches.
  void UseFolderUnder(const std::string& parent) {
    std::string pattern = parent + "/velmar_crash_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    _root = pattern;
    dir = _root + "/storage";
    progress = _root + "/progress";
  }
  ~CrashTest() override {
    std::error_code ec;
    if (!_root.empty()) stdfs::remove_all(_root, ec);
  }

  // With fullSeam the child's staging fails as on a full disk.
  ChildResult RunChild(const char* mode, long killAt, bool fullSeam = false) {
    const std::string kill = std::to_string(killAt);
    const std::string size = std::to_string(batchSize);
    stdfs::remove(progress);
    const char* argv[] = {VELMAR_STORAGE_CRASH_CHILD, mode, dir.c_str(), progress.c_str(), kill.c_str(), size.c_str(),
                          fullSeam ? "full" : nullptr, nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    ChildResult result;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      ADD_FAILURE() << "cannot start the crash child";
      return result;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream in(progress);
    for (size_t n; in >> n;) result.done = n;
    return result;
  }

  struct Outcome {
    bool read = false;
    std::map<std::wstring, std::wstring> state;
  };
  // A start-up in this process: recovery, then the values it found.
  Outcome Recover() {
    Storage::KeyStorageFilerHooks hooks;
    hooks.debugLog = std::make_shared<testing_log::RecordingDebugLog>();
    hooks.idlePeriod = std::chrono::hours(1);
    auto store = Storage::CreateKeyStorage();
    Storage::KeyStorageFiler filer(hooks);
    const std::wstring w(dir.begin(), dir.end());
    filer.AddKeyStorage(store, w.c_str(), (w + L"/backup").c_str(), (w + L"-edit").c_str(), store);
    Outcome outcome;
    outcome.read = filer.ClearAndReadKeyStorage(0);
    filer.RemoveKeyStorage(0);
    store->ForEach([&](const std::wstring& key, std::shared_ptr<const Storage::ValueBase> value) {
      outcome.state[key] = static_cast<const ConfigValue&>(*value).name;
      return true;
    });
    return outcome;
  }

  static std::string Bytes(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // After a start-up: copies equal the value files, the marker is clear, no leftovers.
  void CheckSettled() {
    std::map<std::string, std::string> values, copies;
    for (const auto& e : stdfs::directory_iterator(dir))
      if (e.is_regular_file()) values[e.path().filename().string()] = Bytes(e.path());
    for (const auto& e : stdfs::directory_iterator(dir + "/copy"))
      if (e.is_regular_file()) copies[e.path().filename().string()] = Bytes(e.path());
    EXPECT_EQ(copies["_transaction.state"], Storage::kMarkerClearText);
    copies.erase("_transaction.state");
    EXPECT_EQ(values, copies);
    for (const auto& [name, bytes] : values) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
  }

  void Snapshot() {
    stdfs::remove_all(_root + "/snapshot");
    stdfs::copy(dir, _root + "/snapshot", stdfs::copy_options::recursive);
  }
  void Restore() {
    stdfs::remove_all(dir);
    stdfs::copy(_root + "/snapshot", dir, stdfs::copy_options::recursive);
  }

  // Kills the writer before its operation n; then the recovery before each of its operations
  // (every one when allRecoveryKills, else one chosen by rng). False once the writer finished.
  bool KillAt(long n, bool allRecoveryKills, std::mt19937* rng) {
    stdfs::remove_all(dir);
    stdfs::create_directories(dir);
    const ChildResult writer = RunChild("write", n);
    if (!writer.killed) {
      EXPECT_EQ(writer.exitCode, 0);
      EXPECT_EQ(Recover().state, CrashState(kCrashBatches, batchSize));
      return false;
    }
    Snapshot();
    const Outcome expected = Recover();
    EXPECT_TRUE(expected.read) << "kill at " << n;
    EXPECT_TRUE(expected.state == CrashState(writer.done, batchSize) || expected.state == CrashState(writer.done + 1, batchSize))
        << "kill at " << n << " after batch " << writer.done;
    CheckSettled();
    for (long m = allRecoveryKills ? 1 : std::uniform_int_distribution<long>(1, 300)(*rng);; ++m) {
      Restore();
      const ChildResult recovery = RunChild("recover", m);
      if (!recovery.killed) break;
      const Outcome after = Recover();
      EXPECT_TRUE(after.read) << "kill at " << n << ", recovery killed at " << m;
      EXPECT_EQ(after.state, expected.state) << "kill at " << n << ", recovery killed at " << m;
      CheckSettled();
      if (!allRecoveryKills || ::testing::Test::HasFailure()) break;
    }
    return true;
  }

  std::string dir, progress;
  int batchSize = 100;

 private:
  std::string _root;
};

// Start-ups on a full disk killed at each of their file operations, each followed by a restart
// with space back: every restart finds what a start-up with space finds, the last or the
// previous committed batch, and settles the folder.
TEST_F(CrashTest, KillsDuringStartUpOnAFullDisk) {
  testing_fs::TempFolder tmp;
  storage_test::SmallDisk::Run(tmp.Path("disk"), 4 << 20, [&](storage_test::SmallDisk& disk) {
    UseFolderUnder(disk.Root());
    batchSize = 10;
    std::mt19937 rng(20261217);
    long restarts = 0;
    for (int i = 0; i < kFullDiskWriterKills && !HasFailure(); ++i) {
      const long n = std::uniform_int_distribution<long>(1, 129)(rng);
      stdfs::remove_all(dir);
      stdfs::create_directories(dir);
      const ChildResult writer = RunChild("write", n);
      if (!writer.killed) continue;
      Snapshot();
      const Outcome expected = Recover();
      ASSERT_TRUE(expected.state == CrashState(writer.done, batchSize) ||
                  expected.state == CrashState(writer.done + 1, batchSize))
          << "kill at " << n;
      for (long m = 1;; ++m) {
        Restore();
        disk.Fill(0);
        const ChildResult startUp = RunChild("recover", m, !disk.Real());
        disk.Unfill();
        const Outcome after = Recover();
        ++restarts;
        EXPECT_TRUE(after.read) << "kill at " << n << ", full-disk start-up killed at " << m;
        EXPECT_EQ(after.state, expected.state) << "kill at " << n << ", full-disk start-up killed at " << m;
        CheckSettled();
        if (!startUp.killed) {
          EXPECT_EQ(startUp.exitCode, 0) << "a full-disk start-up failed; kill at " << n;
          break;
        }
        if (HasFailure()) break;
      }
    }
    EXPECT_GT(restarts, kFullDiskWriterKills) << "too few kills reached a start-up";
    std::printf("%ld restarts after full-disk start-ups\n", restarts);
  });
}

std::string MemoryFolder() {
  return stdfs::is_directory("/dev/shm") ? "/dev/shm" : stdfs::temp_directory_path().string();
}

// Batches of 10 values keep the loop over every pair of kills short; the random kills below
// use batches of 100.
TEST_F(CrashTest, EveryKillOfWriterAndRecoveryLeavesWholeBatches) {
  UseFolderUnder(MemoryFolder());
  batchSize = 10;
  std::mt19937 rng(1);
  long n = 1;
  while (KillAt(n, kAllRecoveryKills, &rng) && !HasFailure()) n += kWriterKillStride;
  EXPECT_GT(n, 100) << "fewer file operations than the script needs";
  std::printf("writer killed before file operations 1 to %ld\n", n - 1);
}

TEST_F(CrashTest, RandomKills) {
  UseFolderUnder(MemoryFolder());
  std::mt19937 rng(20261216);
  for (int i = 0; i < kRandomKills && !HasFailure(); ++i) KillAt(std::uniform_int_distribution<long>(1, 900)(rng), false, &rng);
}

// The same on the real disk, where syncs and renames take their real course.
TEST_F(CrashTest, RandomKillsOnDisk) {
  UseFolderUnder(stdfs::temp_directory_path().string());
  std::mt19937 rng(7);
  for (int i = 0; i < 4 && !HasFailure(); ++i) KillAt(std::uniform_int_distribution<long>(1, 900)(rng), false, &rng);
}

// A tiny file system of its own (a private mount namespace), filled to the last byte or inode.
TEST_F(CrashTest, FullDiskKeepsTheLastCompleteBatch) {
  UseFolderUnder(stdfs::temp_directory_path().string());
  if (::geteuid() != 0) {  // no mount: the child's staging seam plays the full disk
    for (const char* mode : {"fullspace", "fullinodes"}) {
      stdfs::remove_all(dir);
      stdfs::create_directories(dir);
      const ChildResult child = RunChild(mode, 0);
      EXPECT_EQ(child.exitCode, 0) << mode;
    }
    return;
  }
  const std::string mountPoint = stdfs::path(dir).parent_path().string() + "/fs";
  for (const char* mode : {"fullspace", "fullinodes"}) {
    stdfs::create_directories(mountPoint);
    const std::string options = std::string(mode) == "fullspace" ? "size=64k" : "size=1m,nr_inodes=40";
    const std::string command = "unshare -m sh -c 'mount -t tmpfs -o " + options + " tmpfs \"$1\" && mkdir \"$1/storage\" && exec \"$2\" " +
                                mode + " \"$1/storage\" \"$1/progress\" 0 1' sh " + mountPoint + " " +
                                VELMAR_STORAGE_CRASH_CHILD + " 2>&1";
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    char buffer[1024];
    for (size_t n; p && (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
    const int status = p ? ::pclose(p) : -1;
    EXPECT_EQ(status, 0) << mode << ": " << out;
  }
}

}  // namespace
