// The filer when a batch cannot be written whole: syncing waits for it and reports it, and a
// failed batch changes nothing on disk.
#include "storage/key_storage_filer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "base/testing/wait_until.h"
#include "storage/storage_files.h"
#include "storage/testing/filer_fixture.h"

namespace {

using namespace storage_test;

// WaitSync means "on disk": it waits out the batch the worker has already taken, and a batch
// that failed is no success. (It once returned as soon as the queue was taken, and a value a
// caller had synced was lost to a kill -9 that followed.)
TEST_F(FilerTest, WaitSyncWaitsForTheBatchUnderWayAndReportsAFailedOne) {
  std::mutex mutex;
  std::condition_variable cv;
  bool inBatch = false, release = false;
  hooks.fileOperation = [&] {
    std::unique_lock<std::mutex> lock(mutex);
    inBatch = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  Start();
  Set(L"K", MakeValue(L"v"));
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return inBatch; })) << "no batch began";
  }
  std::atomic<bool> returned{false};
  bool synced = false, onDisk = false;
  std::thread waiter([&] {
    synced = filer->WaitSync();
    onDisk = ReadFile("TestConfig-K.json") == Text(L"K", L"v") &&
             ReadFile("copy/_transaction.state") == Storage::kMarkerClearText;
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // room for an early return
  EXPECT_FALSE(returned.load()) << "WaitSync returned while the batch was being written";
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
    cv.notify_all();
  }
  waiter.join();
  EXPECT_TRUE(synced);
  EXPECT_TRUE(onDisk) << "WaitSync returned before the batch was on disk";

  // A batch that cannot be written waits for the next change: not synced.
  std::filesystem::remove_all(P("copy"));
  WriteFile("copy", "not a folder");
  Set(L"K", MakeValue(L"v", 2));
  EXPECT_FALSE(filer->WaitSync());
  std::filesystem::remove(P("copy"));
  std::filesystem::create_directory(P("copy"));
  WriteFile("copy/TestConfig-K.json", Text(L"K", L"v"));
  Set(L"L", MakeValue(L"l"));
  EXPECT_TRUE(filer->WaitSync());
  EXPECT_EQ(ReadFile("TestConfig-K.json"), Text(L"K", L"v", 2));
}

// A file where the copy folder belongs makes every write fail, whatever the process may do.
TEST_F(FilerTest, FailedBatchChangesNothingAndIsWrittenWithTheNextChange) {
  Start();
  Set(L"A", MakeValue(L"a1"));
  WaitBatches(1);
  std::filesystem::remove_all(P("copy"));
  WriteFile("copy", "not a folder");
  Set(L"A", MakeValue(L"a2"));
  Set(L"B", MakeValue(L"b"));
  WaitBatches(2);
  EXPECT_GE(log->Count(L"Error writing Storage item"), 1u);
  EXPECT_EQ(ReadFile("TestConfig-A.json"), Text(L"A", L"a1"));  // all or nothing
  EXPECT_FALSE(Exists("TestConfig-B.json"));
  std::filesystem::remove(P("copy"));
  std::filesystem::create_directory(P("copy"));
  WriteFile("copy/TestConfig-A.json", Text(L"A", L"a1"));
  Set(L"C", MakeValue(L"c"));
  // The failed changes may have gone out as one batch or as two: wait for the one that writes C.
  auto written = [&] {
    return ReadFile("copy/TestConfig-C.json") == Text(L"C", L"c") &&
           ReadFile("copy/_transaction.state") == Storage::kMarkerClearText;
  };
  for (int n = 3; !written() && n < 10; ++n) WaitBatches(n);
  EXPECT_EQ(ReadFile("TestConfig-A.json"), Text(L"A", L"a2"));
  EXPECT_EQ(ReadFile("copy/TestConfig-B.json"), Text(L"B", L"b"));
  EXPECT_EQ(ReadFile("copy/TestConfig-C.json"), Text(L"C", L"c"));
  EXPECT_EQ(ReadFile("copy/_transaction.state"), Storage::kMarkerClearText);
}

// A rename refused after the marker is set (a folder stands where Z's value file goes): the
// value files already renamed are put back from their copies. The folder cannot be deleted
// either, so the marker stays set until the next batch has mended it.
TEST_F(FilerTest, FailureAfterTheMarkerUndoesTheBatch) {
  Start();
  Set(L"A", MakeValue(L"a1"));
  WaitBatches(1);
  std::filesystem::create_directories(P("TestConfig-Z.json/inside"));
  proxy->SetValues({{L"A", MakeValue(L"a2")}, {L"Z", MakeValue(L"z")}}, nullptr);
  WaitBatches(2);
  EXPECT_EQ(ReadFile("TestConfig-A.json"), Text(L"A", L"a1"));
  EXPECT_EQ(ReadFile("copy/TestConfig-A.json"), Text(L"A", L"a1"));
  EXPECT_FALSE(Exists("copy/TestConfig-Z.json"));
  EXPECT_EQ(ReadFile("copy/_transaction.state"), Storage::kMarkerSetText);
  EXPECT_EQ(store->GetValue<ConfigValue>(L"A")->name, L"a2");  // kept in memory for the retry

  std::filesystem::remove_all(P("TestConfig-Z.json"));
  Set(L"C", MakeValue(L"c"));
  WaitBatches(3);
  for (const char* name : {"TestConfig-A.json", "TestConfig-Z.json", "TestConfig-C.json"})
    EXPECT_EQ(ReadFile(name), ReadFile(std::string("copy/") + name)) << name;
  EXPECT_EQ(ReadFile("TestConfig-A.json"), Text(L"A", L"a2"));
  EXPECT_EQ(ReadFile("TestConfig-Z.json"), Text(L"Z", L"z"));
  EXPECT_EQ(ReadFile("copy/_transaction.state"), Storage::kMarkerClearText);
}

}  // namespace
