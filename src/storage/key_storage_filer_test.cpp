#include "storage/key_storage_filer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/testing/wait_until.h"
#include "storage/storage_files.h"
#include "storage/testing/filer_fixture.h"

namespace {

using namespace storage_test;

TEST_F(FilerTest, WritesValueFileCopyAndClearMarkerPrivately) {
  Start();
  Set(L"a/b:c", MakeValue(L"v", 3));
  WaitBatches(1);
  const std::string text = Text(L"a/b:c", L"v", 3);
  EXPECT_EQ(ReadFile("TestConfig-a.Sb.Cc.json"), text);
  EXPECT_EQ(ReadFile("copy/TestConfig-a.Sb.Cc.json"), text);
  EXPECT_EQ(ReadFile("copy/_transaction.state"), "{ \"transaction\": false }");
  EXPECT_EQ(Files(), (std::set<std::string>{"TestConfig-a.Sb.Cc.json"}));  // no temporaries left
  EXPECT_EQ(Mode("TestConfig-a.Sb.Cc.json"), 0600u);
  EXPECT_EQ(Mode("copy/TestConfig-a.Sb.Cc.json"), 0600u);
  EXPECT_EQ(Mode(""), 0700u);
  EXPECT_EQ(Mode("copy"), 0700u);
  EXPECT_EQ(Mode("backup"), 0700u);
}

TEST_F(FilerTest, CoalescesChangesWhileTheWorkerIsBusy) {
  Start();
  Set(L"gone", MakeValue(L"x"));
  WaitBatches(1);
  Hold(true);
  Set(L"first", MakeValue(L"hold"));  // the worker wakes for it and waits in the seam
  for (long i = 0; i < 1000; ++i) Set(L"K", MakeValue(L"v", i));
  Set(L"new", MakeValue(L"n"));
  Set(L"new", nullptr);  // a change then a deletion: only the deletion is written
  Set(L"gone", nullptr);
  Hold(false);
  WaitBatches(2);
  filer->WaitSync();
  filer->RemoveKeyStorage(0);  // drains the queue
  EXPECT_LE(Batches(), 3);
  EXPECT_EQ(ReadFile("TestConfig-K.json"), Text(L"K", L"v", 999));
  EXPECT_EQ(Files(), (std::set<std::string>{"TestConfig-K.json", "TestConfig-first.json"}));
  EXPECT_EQ(Files("copy"), (std::set<std::string>{"TestConfig-K.json", "TestConfig-first.json", "_transaction.state"}));
}

// Batches into an empty queue and into one the busy worker has not taken yet: each key keeps its
// last change, a deletion included, whether it was queued before or comes twice in one batch.
TEST_F(FilerTest, BatchesKeepTheLastChangeOfEachKey) {
  Start();
  proxy->SetValues({{L"gone", MakeValue(L"x")}, {L"d", MakeValue(L"v", 1)}, {L"d", MakeValue(L"v", 2)}}, nullptr);
  WaitBatches(1);
  Hold(true);
  Set(L"first", MakeValue(L"hold"));  // stays queued while the worker waits in the seam
  proxy->SetValues({{L"a", MakeValue(L"v", 1)}, {L"b", MakeValue(L"v", 1)}}, nullptr);
  proxy->SetValues({{L"a", MakeValue(L"v", 3)}, {L"c", MakeValue(L"v", 1)}, {L"b", nullptr}, {L"gone", nullptr},
                    {L"c", MakeValue(L"v", 4)}},
                   nullptr);
  Hold(false);
  WaitBatches(2);
  filer->WaitSync();
  filer->RemoveKeyStorage(0);
  EXPECT_EQ(ReadFile("TestConfig-a.json"), Text(L"a", L"v", 3));
  EXPECT_EQ(ReadFile("TestConfig-c.json"), Text(L"c", L"v", 4));
  EXPECT_EQ(ReadFile("TestConfig-d.json"), Text(L"d", L"v", 2));
  EXPECT_EQ(Files(), (std::set<std::string>{"TestConfig-a.json", "TestConfig-c.json", "TestConfig-d.json",
                                            "TestConfig-first.json"}));
}

TEST_F(FilerTest, MemoryOnlyValuesAreNeverWritten) {
  Start();
  filer->SetItemsMemoryOnlyByType(0, L"OtherConfig");
  Set(L"K", MakeValue(L"v"));
  WaitBatches(1);
  Set(L"K", MakeValue<MemoryValue>(L"m"));   // permanent to non-permanent: the old file stays
  Set(L"M", MakeValue<MemoryValue>(L"m"));
  Set(L"O", MakeValue<OtherValue>(L"o"));
  Set(L"M", nullptr);
  Set(L"Z", MakeValue(L"z"));
  WaitBatches(2);
  EXPECT_EQ(Files(), (std::set<std::string>{"TestConfig-K.json", "TestConfig-Z.json"}));
  EXPECT_EQ(ReadFile("TestConfig-K.json"), Text(L"K", L"v"));
}

TEST_F(FilerTest, UnwritableNamesAreSkippedWithoutBlockingTheBatch) {
  Start();
  Hold(true);
  Set(L"bad\nkey", MakeValue(L"x"));
  Set(std::wstring(300, L'k'), MakeValue(L"long"));
  Set(L"good", MakeValue(L"g"));
  Hold(false);
  WaitBatches(1);
  filer->RemoveKeyStorage(0);
  EXPECT_EQ(Files(), (std::set<std::string>{"TestConfig-good.json"}));
  EXPECT_EQ(log->Count(L"Error writing Storage item"), 2u);
  EXPECT_NE(store->GetAnyTypeValue(L"bad\nkey"), nullptr);  // still in memory
}

TEST_F(FilerTest, WriteKeyStorageRewritesEveryPermanentValue) {
  store->SetAnyTypeValueWithoutNotification(L"A", MakeValue(L"a"));
  store->SetAnyTypeValueWithoutNotification(L"M", MakeValue<MemoryValue>(L"m"));
  Start();
  EXPECT_TRUE(filer->WriteKeyStorage(0));
  EXPECT_FALSE(filer->WriteKeyStorage(5));
  WaitBatches(1);
  EXPECT_EQ(Files(), (std::set<std::string>{"TestConfig-A.json"}));
}

TEST_F(FilerTest, StatisticsReportEachMinute) {
  hooks.idlePeriod = std::chrono::milliseconds(2);
  Start();
  auto waitFor = [&](const wchar_t* text) {
    return testing_wait::WaitUntil([&] {
      wallMs += 60000;
      return log->Count(text) > 0;
    });
  };
  EXPECT_TRUE(waitFor(L"STATISTICS: KvsFiler: No events"));
  Set(L"A", MakeValue(L"a"));
  WaitBatches(1);
  EXPECT_TRUE(waitFor(L"STATISTICS: KvsFiler: WriteTotal (mks)"));
}

TEST_F(FilerTest, StatisticsCanBeSwitchedOff) {
  log->off.insert(L"KvsFilerStatistics");
  hooks.idlePeriod = std::chrono::milliseconds(1);
  std::filesystem::create_directory(editDir);
  Start();
  // Each minute ends with two edit files taken by idle passes: the worker looked at the clock
  // between them, so a report fell due.
  for (int minute = 0; minute < 5; ++minute) {
    wallMs += 60000;
    for (const std::string name : {"a.json", "b.json"}) {
      std::ofstream(editDir + "/" + name) << Text(L"K", L"edited");
      ASSERT_TRUE(testing_wait::WaitUntil([&] { return !std::filesystem::exists(editDir + "/" + name); }))
          << "no idle pass took " << name << " in minute " << minute;
    }
  }
  filer->RemoveKeyStorage(0);
  EXPECT_EQ(log->Count(L"STATISTICS"), 0u);
}

TEST_F(FilerTest, SlotsAreReusedAndArgumentsChecked) {
  Start();
  EXPECT_EQ(filer->AddKeyStorage(store, W(dir).c_str(), L"b", L"", proxy), -1);
  EXPECT_EQ(filer->AddKeyStorage(nullptr, W(dir).c_str(), L"b", L"e", proxy), -1);
  auto second = Storage::CreateKeyStorage();
  const std::string dir2 = tmp.Path("s2");
  std::filesystem::create_directory(dir2);
  EXPECT_EQ(filer->AddKeyStorage(second, W(dir2).c_str(), W(dir2 + "/backup").c_str(), W(editDir).c_str(), second), 1);
  filer->RemoveKeyStorage(0);
  second->SetAnyTypeValue(L"K", MakeValue(L"still written"), nullptr);
  WaitBatches(1);
  EXPECT_TRUE(std::filesystem::exists(dir2 + "/TestConfig-K.json"));
  EXPECT_EQ(filer->AddKeyStorage(store, W(dir).c_str(), W(dir + "/backup").c_str(), W(editDir).c_str(), proxy), 0);
  EXPECT_FALSE(filer->ClearAndReadKeyStorage(7));
}

// Destroying a filer that still has storages stops its worker and leaves the stores safe.
TEST_F(FilerTest, DestructionRemovesStoragesAndJoinsTheWorker) {
  Start();
  Set(L"A", MakeValue(L"a"));
  filer.reset();
  EXPECT_TRUE(Exists("TestConfig-A.json"));  // what was queued is written first
  Set(L"B", MakeValue(L"b"));                 // no callback into a freed filer
  EXPECT_FALSE(Exists("TestConfig-B.json"));
  auto empty = Storage::CreateKeyStorageFiler();
  EXPECT_TRUE(empty->WaitSync());
}

TEST_F(FilerTest, ClearKeyStorageDeletesValuesAndFiles) {
  Start();
  Set(L"A", MakeValue(L"a"));
  WaitBatches(1);
  WriteFile("stray.json", "x");
  EXPECT_TRUE(filer->ClearKeyStorage(0));
  EXPECT_TRUE(store->IsEmpty());
  filer->RemoveKeyStorage(0);
  EXPECT_TRUE(Files().empty());
  EXPECT_EQ(Files("copy"), (std::set<std::string>{"_transaction.state"}));
}

}  // namespace

namespace {

using storage_test::FilerTest;

// More files than a process may hold open in one batch, and all of them read back.
TEST_F(FilerTest, LargeBatchIsWrittenAndReadBack) {
  Start();
  std::vector<Storage::SetValuesArgItem> items;
  for (int i = 0; i < 600; ++i) items.push_back({L"Key" + std::to_wstring(i), storage_test::MakeValue(L"v", i)});
  proxy->SetValues(items, nullptr);
  WaitBatches(1);
  filer->RemoveKeyStorage(0);
  EXPECT_EQ(Files().size(), 600u);
  filer.reset();
  store->DeleteEverything();
  Start();
  EXPECT_TRUE(Read());
  EXPECT_EQ(store->GetSize(), 600u);
  EXPECT_EQ(Files().size(), 600u);
  EXPECT_EQ(log->Count(L"rror"), 0u);
}

}  // namespace
