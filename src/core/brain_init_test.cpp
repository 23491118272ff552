// The brain's key-store half: folders, first read, its configuration, watchdog and operation
// log switched by it, the delete-all flag and initial values; and stopping under load.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/testing/wait_until.h"
#include "core/base_brain.h"
#include "core/testing/brain_fixture.h"
#include "diag/testing/log_test_util.h"
#include "storage/testing/test_values.h"

namespace {

using core_test::BrainTest;
using core_test::CountRecords;
using storage_test::ConfigValue;
using testing_wait::WaitUntil;

// Both paths are relative to the storage root and follow the store's naming, type, dash, key: a
// BaseBrainConfig stored under the key "BaseBrainConfig" gives this doubled name, as a TestConfig
// under "k1" gives TestConfig-k1.json.
const char kConfigFile[] = "storage/BaseBrainConfig-BaseBrainConfig.json";
const char kConfigCopy[] = "storage/copy/BaseBrainConfig-BaseBrainConfig.json";

// Permission bits of a path, or 0 when stat fails, so that a missing file or folder shows up as a
// failed comparison with 0700 or 0600.
unsigned Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Stores a configuration through a first brain, so that the next Init reads it.
void StoreConfig(const testing_fs::TempFolder& tmp, const Core::BaseBrainConfig& config) {
  Core::BaseBrain first(core_test::InfoAt(tmp));
  ASSERT_TRUE(first.Init().IsOk());
  auto value = std::make_shared<Core::BaseBrainConfigValue>();
  // Assigns only the configuration part of the stored value; whatever the value type adds for the
  // store keeps its own state.
  static_cast<Core::BaseBrainConfig&>(*value) = config;
  first.GetStorage()->SetAnyTypeValue(L"BaseBrainConfig", value, nullptr);
  ASSERT_TRUE(first.SyncStorage());
  first.Deinit();
}

TEST_F(BrainTest, FreshRootGetsFoldersConfigurationAndOperationLog) {
  MakeAndInit();
  // The copy appears some time after Init has returned, so the test polls for it before it looks
  // at modes and contents.
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(tmp.Path(kConfigCopy)); }));
  ASSERT_TRUE(brain->SyncStorage());
  for (const char* folder : {"storage", "storage/backup", "storage/copy", "operation_log"}) {
    EXPECT_EQ(Mode(tmp.Path(folder)), 0700u) << folder;
  }
  brain->GetStorage()->SetAnyTypeValue(L"logged", std::make_shared<ConfigValue>(),
                                       Storage::OperationInfo::CreateSystem(L"Test"));
  ASSERT_TRUE(WaitUntil([&] { return !std::filesystem::is_empty(tmp.Path("operation_log")); }));
  for (const auto& e : std::filesystem::directory_iterator(tmp.Path("operation_log")))
    EXPECT_EQ(Mode(e.path().string()), 0600u) << e.path();  // changes name values that may be secrets
  const std::string file = testing_log::ReadFile(tmp.Path(kConfigFile));
  // The whole text is compared, so a changed default, member order or spacing fails here. These
  // are the values a root without a stored configuration starts with.
  EXPECT_EQ(file,
            "{\"key\":\"BaseBrainConfig\",\"type\":\"BaseBrainConfig\",\"value\":{\"OperationLogEnabled\":true,"
            "\"OperationLogRetentionDays\":365,\"OperationLogTotalBytesLimit\":0,\"WatchDogTimeoutSec\":0}}");
  EXPECT_EQ(testing_log::ReadFile(tmp.Path(kConfigCopy)), file);
  // The default WatchDogTimeoutSec of 0 means no watchdog at all. It is not raised to the floor as
  // a small positive value is.
  EXPECT_EQ(CountRecords(L"CoreWatchDog: Disabled"), 1u);
  EXPECT_FALSE(brain->HasWatchDog());
  EXPECT_EQ(brain->GetStoragePath(), tmp.PathW("storage"));
}

TEST_F(BrainTest, SmallWatchDogTimeoutIsRaisedToTheFloor) {
  Core::BaseBrainConfig config;
  // 3 lies below the floor of 10, so the start record must name 10 seconds.
  config.WatchDogTimeoutSec = 3;
  StoreConfig(tmp, config);
  // Drops what the first brain logged while storing the configuration, so the counts below belong
  // to the brain under test.
  core_test::ProcessLog()->Clear();
  MakeAndInit();
  EXPECT_TRUE(brain->HasWatchDog());
  StartBrain();
  ASSERT_TRUE(WaitUntil([] { return CountRecords(L"CoreWatchDog: Started. TimeoutSec = 10") == 1; }));
  StopBrain();
  // Counted without polling: the record has to be there by the time StopBrain returns.
  EXPECT_EQ(CountRecords(L"CoreWatchDog: Stopped"), 1u);
}

TEST_F(BrainTest, OperationLogSwitchedOff) {
  Core::BaseBrainConfig config;
  config.OperationLogEnabled = false;
  StoreConfig(tmp, config);
  // The first brain ran on the default configuration, which has the operation log on, and so may
  // have made this folder. Removing it makes the last check speak for the second brain alone.
  std::filesystem::remove_all(tmp.Path("operation_log"));
  MakeAndInit();
  brain->GetStorage()->SetAnyTypeValue(L"k", std::make_shared<ConfigValue>(), nullptr);
  // The folder is looked for only after a change and a full Deinit, when a log that was still on
  // would have had its occasion to create it.
  brain->Deinit();
  EXPECT_FALSE(std::filesystem::exists(tmp.Path("operation_log")));
}

TEST_F(BrainTest, UnreadableStorageFailsInitEveryTime) {
  StoreConfig(tmp, Core::BaseBrainConfig());
  std::ofstream(tmp.Path(kConfigFile), std::ios::trunc) << "{broken";
  std::ofstream(tmp.Path(kConfigCopy), std::ios::trunc) << "{broken too";
  // The second round opens the same files with a new brain: a failed Init must leave them as they
  // were, or this attempt would end differently.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::vector<std::wstring> log;
    Core::BaseBrain failing(core_test::InfoAt(tmp));
    int handled = 0;
    // Added before Init, so the event fired after the failure shows whether the failed Init
    // removed it.
    failing.AddEventHandler(800, [&](const Sync::Event&) { ++handled; });
    ErrInfo err = failing.Init();
    EXPECT_EQ(err.GetErrorStr(), L"CANNOT READ STORAGE - JSON FILE(S) CORRUPTED") << attempt;
    err.Silent();
    failing.FireSyncEvent(800);
    EXPECT_EQ(handled, 0) << "handlers are dropped";
    EXPECT_EQ(failing.GetControllerCount(), 0u);
  }
  EXPECT_EQ(testing_log::ReadFile(tmp.Path(kConfigFile)), "{broken");  // nothing overwritten
}

TEST_F(BrainTest, DeleteAllFlagDeletesTheReadValuesBeforeTheInitialValues) {
  {
    // The first brain leaves k1 and k2 on disk. The block ends its life before the second brain
    // opens the same root.
    Core::BaseBrain first(core_test::InfoAt(tmp));
    ASSERT_TRUE(first.Init().IsOk());
    first.GetStorage()->SetAnyTypeValue(L"k1", std::make_shared<ConfigValue>(), nullptr);
    first.GetStorage()->SetAnyTypeValue(L"k2", std::make_shared<ConfigValue>(), nullptr);
    ASSERT_TRUE(first.SyncStorage());
    first.Deinit();
  }
  Core::BaseBrainInfo info = core_test::InfoAt(tmp);
  info.deleteAllValues = true;
  auto initial = std::make_shared<ConfigValue>();
  initial->name = L"initial";
  info.initialValues.push_back({L"k3", initial});
  brain = std::make_unique<Core::BaseBrain>(info);
  ASSERT_TRUE(brain->Init().IsOk());
  auto store = brain->GetStorage();
  // Only k3 may remain. Deleting after the initial values were set would give 0, and not deleting
  // at all would also count k1 and k2.
  EXPECT_EQ(store->GetSize(), 1u);
  ASSERT_NE(store->GetValue<ConfigValue>(L"k3"), nullptr);
  // Deinit writes what is queued.
  brain->Deinit();
  EXPECT_FALSE(std::filesystem::exists(tmp.Path("storage/TestConfig-k1.json")));
  EXPECT_FALSE(std::filesystem::exists(tmp.Path("storage/TestConfig-k2.json")));
  EXPECT_TRUE(std::filesystem::exists(tmp.Path("storage/TestConfig-k3.json")));
}

TEST_F(BrainTest, StopAndDeinitUnderLoadLeaveNoThreadWaiting) {
  MakeAndInit();
  StartBrain();
  auto proxy = brain->GetStorageProxy();
  std::atomic<bool> quit{false};
  std::atomic<int> calls{0};
  std::atomic<int> waiting{0};  // callers inside a proxy call
  std::vector<std::thread> callers;
  // The callers keep calling the proxy through Stop and Deinit. Each raises waiting just before
  // its two calls and lowers it after them, so a caller stuck in either call keeps the counter
  // above 0.
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      while (!quit.load()) {
        ++waiting;
        proxy->GetSize();
        proxy->SetAnyTypeValue(L"load", std::make_shared<ConfigValue>(), nullptr);
        --waiting;
        ++calls;
      }
    });
  }
  // One finished round proves that the brain thread is answering calls before it is blocked below.
  ASSERT_TRUE(WaitUntil([&] { return calls.load() > 0; }));
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  // Occupies the brain thread until the promise is fulfilled. The shared future is captured by
  // value, which keeps the lambda copyable and gives it its own hold on the state.
  brain->DoVoidFuncAsync([opened] { opened.wait(); });
  std::atomic<bool> pendingDone{false};
  // A synchronous call made straight on the brain, next to the proxy calls, so both ways of
  // waiting for the brain thread are covered.
  std::thread pending([&] {
    brain->DoVoidFuncSync([] {});
    pendingDone = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return observed->posted.load() > 0; }));
  // The brain thread is held until Stop has begun, so Stop meets a queue full of callers.
  std::thread releaser([&] {
    // This needs a thread of its own, because StopBrain keeps the test thread busy until the brain
    // thread ends. A timed-out wait is only an EXPECT, so the promise is still fulfilled and the
    // brain thread is let go.
    EXPECT_TRUE(WaitUntil([&] { return observed->stopping.load(); }));
    open.set_value();
  });
  const auto before = std::chrono::steady_clock::now();
  StopBrain();
  brain->Deinit();
  // Set only after Deinit, so callers also meet a brain that is already stopped and taken down;
  // those calls must return as well.
  quit = true;
  // Stop and Deinit woke every waiting caller: none waits for the 1000 s reply time-out.
  EXPECT_TRUE(WaitUntil([&] { return pendingDone.load() && waiting.load() == 0; }))
      << waiting.load() << " callers still waiting after Deinit";
  std::printf("stop and deinit under load: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - before)
                                         .count()));
  // The threads use this function's locals by reference, so they are joined before those go out of
  // scope.
  for (auto& t : callers) t.join();
  pending.join();
  releaser.join();
}

// A value whose batch failed waits for the next change; a clean stop writes it instead of
// dropping it.
TEST_F(BrainTest, CleanStopWritesWhatAFailedBatchLeft) {
  std::atomic<bool> full{false};
  std::atomic<int> batches{0};
  Storage::KeyStorageFilerHooks hooks;
  // While full is set, each file the filer stages meets a "no space left" error. The flag is
  // atomic because the test changes it while the filer may be reading it.
  hooks.stageError = [&](const std::wstring&, unsigned long) { return full.load() ? ENOSPC : 0; };
  hooks.afterBatch = [&] { ++batches; };
  Make({}, hooks);
  ASSERT_TRUE(brain->Init().IsOk());
  // The configuration's batch has to be over before full is set; otherwise it could fail too, or
  // share a batch with K and upset the count of 2 expected below.
  ASSERT_TRUE(WaitUntil([&] { return batches.load() == 1; }));  // "BaseBrainConfig"
  StartBrain();
  full = true;
  // Storing succeeds although the disk is "full": the value is taken at once and its file is
  // written later, in a batch.
  EXPECT_TRUE(brain->GetStorageProxy()->SetAnyTypeValue(L"K", std::make_shared<ConfigValue>(), nullptr));
  ASSERT_TRUE(WaitUntil([&] { return batches.load() == 2; }));
  EXPECT_FALSE(std::filesystem::exists(tmp.Path("storage/TestConfig-K.json")));
  // Space is back but no value changes any more, so the file found at the end is owed to the stop
  // and Deinit.
  full = false;
  StopBrain();
  brain->Deinit();
  EXPECT_TRUE(std::filesystem::exists(tmp.Path("storage/TestConfig-K.json")));
  EXPECT_TRUE(std::filesystem::exists(tmp.Path("storage/copy/TestConfig-K.json")));
}

// A missing storage root is made with its parents, privately; one that cannot be made fails
// Init with its path instead of running without persistence.
TEST_F(BrainTest, StorageRootIsCreatedOrInitFails) {
  std::ofstream(tmp.Path("file")) << "x";
  struct Case {
    const char* root;
    bool ok;
  };
  // "a/b/c" lacks all its parents and can be made. "file/sub" would need a folder inside the
  // regular file written above, which the file system refuses.
  for (const Case& c : {Case{"a/b/c", true}, Case{"file/sub", false}}) {
    SCOPED_TRACE(c.root);
    Core::BaseBrainInfo info = core_test::InfoAt(tmp);
    const std::string root = tmp.Path(c.root);
    info.storageRootPath = std::wstring(root.begin(), root.end());
    Core::BaseBrain made(info);
    ErrInfo err = made.Init();
    EXPECT_EQ(err.IsOk(), c.ok);
    if (c.ok) {
      EXPECT_TRUE(made.SyncStorage());
      EXPECT_EQ(Mode(tmp.Path("a")), 0700u);
      EXPECT_EQ(Mode(root + "/storage"), 0700u);
      EXPECT_TRUE(WaitUntil([&] { return std::filesystem::exists(root + "/" + kConfigCopy); }));
    } else {
      EXPECT_NE(err.GetErrorStr().find(L"file/sub/storage"), std::wstring::npos) << err.GetErrorText();
      err.Silent();
    }
    // Runs in both cases, so Deinit must also cope with a brain whose Init failed.
    made.Deinit();
  }
}

TEST_F(BrainTest, EditDuringASlowInitIsAppliedAfterStart) {
  {
    Core::BaseBrain first(core_test::InfoAt(tmp));
    ASSERT_TRUE(first.Init().IsOk());
    first.GetStorage()->SetAnyTypeValue(L"K", std::make_shared<ConfigValue>(), nullptr);
    ASSERT_TRUE(first.SyncStorage());
    first.Deinit();
  }
  std::filesystem::create_directory(tmp.Path("storage-edit"));
  // The key and type come from the JSON text; the file name x.json names neither. The brain is not
  // running yet, so the edit is already waiting when Init begins.
  std::ofstream(tmp.Path("storage-edit/x.json"))
      << "{\"key\":\"K\",\"type\":\"TestConfig\",\"value\":{\"count\":0,\"name\":\"edited\"}}";
  Storage::KeyStorageFilerHooks hooks;
  hooks.idlePeriod = std::chrono::milliseconds(50);
  Make({}, hooks);
  std::atomic<bool> readerDone{false};
  std::shared_ptr<const Storage::ValueBase> read;
  ASSERT_TRUE(brain->Init().IsOk());
  std::thread reader([&] {
    read = brain->GetStorageProxy()->GetAnyTypeValue(L"K");  // waits for Start
    readerDone = true;
  });
  // The rest of a slow Init: the reader's call and the edit pass's change wait in the queue.
  ASSERT_TRUE(WaitUntil([&] { return observed->posted.load() >= 2; })) << "the calls were never queued";
  // The direct store is read past the queue. It still holds the old name because the edit is a
  // queued change that only the brain thread applies.
  EXPECT_EQ(brain->GetStorage()->GetValue<ConfigValue>(L"K")->name, L"default");
  EXPECT_FALSE(readerDone.load());
  StartBrain();
  reader.join();
  // The read and the edit may have been queued in either order, so the reader may get "default" or
  // "edited"; only a missing value is wrong.
  EXPECT_NE(read, nullptr);
  ASSERT_TRUE(WaitUntil([&] {
    auto v = brain->GetStorageProxy()->GetValue<ConfigValue>(L"K");
    return v && v->name == L"edited";
  }));
  // An edit file is removed once it has been taken over, and this can happen a little after the
  // new value becomes visible.
  ASSERT_TRUE(WaitUntil([&] { return !std::filesystem::exists(tmp.Path("storage-edit/x.json")); }));
}

}  // namespace
