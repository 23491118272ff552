/*
 * Calls the filer's edit and backup passes one at a time and checks what they leave in the store,
 * the folders and the archives. Edit files are written by hand, and a pass either applies and
 * deletes them or keeps them. For backups the tests move two clocks themselves: SetWall decides
 * whether one is due, steadyMs how long the store has been quiet. Start comes first in each test,
 * since the filer notes at that point whether the edit folder exists. Archives are read back with
 * the unzip command, which has to be installed.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "base/dir_list.h"
#include "base/testing/wait_until.h"
#include "storage/storage_files.h"
#include "storage/testing/filer_fixture.h"
#include "storage/testing/zip_archiver.h"

namespace {

using namespace storage_test;

// Serialize takes the key by pointer, so it needs an object with an address.
const std::wstring kKeyM = L"M";

class EditTest : public FilerTest {
 protected:
  // Made before Start: a folder that appears later is not looked at.
  EditTest() { std::filesystem::create_directory(editDir); }
  void Edit(const std::string& name, const std::string& bytes) {
    std::ofstream(editDir + "/" + name, std::ios::binary) << bytes;
  }
  bool EditExists(const std::string& name) { return std::filesystem::exists(editDir + "/" + name); }
  std::wstring NameOf(const std::wstring& key) {
    auto v = store->GetValue<ConfigValue>(key);
    // Tells a missing key from a value whose name is empty.
    return v ? v->name : L"<none>";
  }
  // Keeps the operation record of each change, in the order of the notifications. Call it before
  // the pass, as earlier changes are not reported.
  void Capture() {
    store->SubscribeAnyValueChanged([this](const std::vector<Storage::NotifyStruct>& b) {
      for (const auto& n : b) operations.push_back(n.operation);
    });
  }
  std::vector<std::shared_ptr<Storage::OperationInfo>> operations;
};

TEST_F(EditTest, AppliesAndDeletesEditFiles) {
  Start();
  Capture();
  // The four names probe the file pattern: plain, upper-case extension, nothing before the dot,
  // and a further extension, which must not match.
  Edit("x.json", Text(L"K", L"edited"));
  Edit("y.JSON", Text(L"L", L"upper"));
  Edit(".json", Text(L"M", L"dot"));
  Edit("x.json.txt", Text(L"N", L"ignored"));
  EXPECT_EQ(filer->_EditKeyStorage(0), 0);
  EXPECT_EQ(NameOf(L"K"), L"edited");
  EXPECT_EQ(NameOf(L"L"), L"upper");
  EXPECT_EQ(NameOf(L"M"), L"dot");
  EXPECT_EQ(NameOf(L"N"), L"<none>");
  EXPECT_FALSE(EditExists("x.json"));
  EXPECT_TRUE(EditExists("x.json.txt"));
  ASSERT_EQ(operations.size(), 3u);
  bool found = false;
  // The folder order is not fixed, so the record for K is searched for rather than expected at an
  // index.
  for (const auto& op : operations) {
    EXPECT_EQ(op->operationName, L"StorageEdit");
    EXPECT_TRUE(op->userName.empty());
    found = found || op->text == L"Editing storage K from file: " + W(editDir) + L"/x.json";
  }
  EXPECT_TRUE(found);
  WaitBatches(1);
  // The three edits may be spread over several batches, so the storage is removed before the value
  // file is read.
  filer->RemoveKeyStorage(0);
  EXPECT_EQ(ReadFile("TestConfig-K.json"), Text(L"K", L"edited"));
  EXPECT_EQ(filer->_EditKeyStorage(3), -1);
}

// A file that cannot be applied stays and holds back the files after it in folder order.
TEST_F(EditTest, UnusableFilesStayAndBlock) {
  Start();
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The first two parse but give no value, the third fails in the parser, and the last gives a
  // value whose key no file name can carry.
  const Case cases[] = {
      {"unregistered", "{\"key\":\"U\",\"type\":\"Unregistered\",\"value\":{\"count\":1,\"name\":\"u\"}}"},
      {"deleted form", "{\"key\":\"U\",\"type\":\"TestConfig\"}"},
      {"not JSON", "{\"key\""},
      {"control character in key", Text(L"a\x01" L"b", L"c")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from an empty folder, or the files held back in the case before would still be there.
    std::filesystem::remove_all(editDir);
    std::filesystem::create_directory(editDir);
    Edit("bad.json", c.bytes);
    for (int i = 0; i < 5; ++i) Edit("good" + std::to_string(i) + ".json", Text(L"G" + std::to_wstring(i), L"g"));
    // Listed before the pass deletes anything. The folder decides where bad.json falls among the
    // five good files, so the expected result is worked out from this order.
    Dir::List<Dir::AddAllNamesFilter, Dir::VectorContainerWrapper> order(W(editDir), L"", Dir::AddFiles);
    EXPECT_EQ(filer->_EditKeyStorage(0), 1);
    EXPECT_TRUE(EditExists("bad.json"));
    bool afterBad = false;
    for (const auto& path : *order.container) {
      const std::string name = std::filesystem::path(path).filename().string();
      if (name == "bad.json") {
        afterBad = true;
        continue;
      }
      // Files listed before bad.json were applied and are gone; those after it must still exist.
      EXPECT_EQ(EditExists(name), afterBad) << name;
    }
    // The literal is split because \x takes in every hex digit that follows: \x01b would be a
    // single character.
    EXPECT_EQ(store->GetAnyTypeValue(L"a\x01" L"b"), nullptr);
  }
}

TEST_F(EditTest, RefusedCallStaysForTheNextPass) {
  Start();
  bool refuse = true;
  // Captures the flag by reference, so clearing it below lets the second pass apply the same
  // untouched file.
  proxy->refuseSet = [&] { return refuse; };
  Edit("x.json", Text(L"K", L"edited"));
  EXPECT_EQ(filer->_EditKeyStorage(0), 1);
  EXPECT_TRUE(EditExists("x.json"));
  refuse = false;
  EXPECT_EQ(filer->_EditKeyStorage(0), 0);
  EXPECT_EQ(NameOf(L"K"), L"edited");
}

TEST_F(EditTest, MemoryValuesChangeOnlyInMemory) {
  Start();
  Edit("m.json", MakeValue<MemoryValue>(L"m")->Serialize(&kKeyM));
  EXPECT_EQ(filer->_EditKeyStorage(0), 0);
  EXPECT_FALSE(EditExists("m.json"));
  EXPECT_NE(store->GetAnyTypeValue(L"M"), nullptr);
  // Removing the storage first gives a pending write its chance, so an empty folder proves that
  // there was none.
  filer->RemoveKeyStorage(0);
  EXPECT_TRUE(Files().empty());
}

TEST_F(EditTest, IdleWorkerRunsTheEditPass) {
  hooks.idlePeriod = std::chrono::milliseconds(5);
  Start();
  Edit("x.json", Text(L"K", L"edited"));
  // The pass is not called here. The file is deleted only after its value was applied, so its
  // disappearance shows that the worker did both.
  EXPECT_TRUE(testing_wait::WaitUntil([&] { return !EditExists("x.json"); })) << "the idle pass did not run";
}

// Built on FilerTest, because the EditTest constructor would make the folder before Start.
TEST_F(FilerTest, EditFolderMadeLaterIsNotSeen) {
  Start();
  std::filesystem::create_directory(editDir);
  std::ofstream(editDir + "/x.json") << Text(L"K", L"edited");
  EXPECT_EQ(filer->_EditKeyStorage(0), 1);
  EXPECT_TRUE(std::filesystem::exists(editDir + "/x.json"));
}

class BackupTest : public FilerTest {
 protected:
  BackupTest() { hooks.idlePeriod = std::chrono::hours(1); }  // passes run only when called
  // The filer exists only after Start, and without an archiver the backup pass does nothing.
  void StartWithArchiver() {
    Start();
    filer->SetArchiver(std::make_shared<ZipArchiver>());
  }
  std::set<std::string> Archives() { return Files("backup"); }
  // Gives what the command prints. If it cannot be started the result is empty, so the comparisons
  // fail.
  static std::string Run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    char buffer[4096];
    for (size_t n; p && (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
    if (p) ::pclose(p);
    return out;
  }
};

TEST_F(BackupTest, FallsDueAtTheNextHourAndWaitsForQuiet) {
  StartWithArchiver();
  filer->SetItemsMemoryOnlyByType(0, L"OtherConfig");
  Hold(true);  // one batch, so both files are written when it is counted
  Set(L"A", MakeValue(L"a"));
  Set(L"a/b", MakeValue(L"slash"));
  Set(L"M", MakeValue<MemoryValue>(L"memory"));  // archived although never written as a file
  Set(L"O", MakeValue<OtherValue>(L"o"));         // memory-only: left out
  Hold(false);
  WaitBatches(1);
  EXPECT_TRUE(filer->_BackupKeyStorage(0));
  EXPECT_TRUE(Archives().empty());  // same hour as registration
  SetWall(2026, 3, 14, 10, 0, 5);
  steadyMs += 5000;  // 5 s after the last change
  EXPECT_TRUE(filer->_BackupKeyStorage(0));
  EXPECT_TRUE(Archives().empty());
  SetWall(2026, 3, 14, 10, 0, 11);
  steadyMs += 6000;  // 11 s of quiet
  EXPECT_TRUE(filer->_BackupKeyStorage(0));
  // The name carries the time of writing, 10:00:11, not 10:00:05, when the backup was first found
  // due.
  ASSERT_EQ(Archives(), (std::set<std::string>{"20260314-100011.zip"}));
  EXPECT_EQ(Mode("backup/20260314-100011.zip"), 0600u);
  EXPECT_EQ(log->Count(L"Backup to " + W(dir) + L"/backup/20260314-100011.zip elapsed: "), 1u);
  EXPECT_EQ(log->Count(L"Cleanup in " + W(dir) + L"/backup/ elapsed: "), 1u);

  const std::string zip = P("backup/20260314-100011.zip");
  // Sorted, so the order of the entries does not matter. The slash of key a/b is written as .S,
  // which keeps the entry out of a subfolder.
  EXPECT_EQ(Run("unzip -Z1 " + zip + " | sort"),
            "MemoryState-M.json\nTestConfig-A.json\nTestConfig-a.Sb.json\n");
  // Entries must match the value files byte for byte.
  EXPECT_EQ(Run("unzip -p " + zip + " TestConfig-A.json"), ReadFile("TestConfig-A.json"));
  EXPECT_EQ(Run("unzip -p " + zip + " TestConfig-a.Sb.json"), ReadFile("TestConfig-a.Sb.json"));
  EXPECT_EQ(Run("unzip -p " + zip + " MemoryState-M.json"), MakeValue<MemoryValue>(L"memory")->Serialize(&kKeyM));
  // Still hour 10 of the same date, so nothing is due however quiet the store is.
  SetWall(2026, 3, 14, 10, 30, 0);
  steadyMs += 60000;
  EXPECT_TRUE(filer->_BackupKeyStorage(0));
  EXPECT_EQ(Archives().size(), 1u);  // once per due point
  EXPECT_FALSE(filer->_BackupKeyStorage(1));
}

TEST_F(BackupTest, ABusyStoreDelaysTheBackupAtMostAMinute) {
  StartWithArchiver();
  SetWall(2026, 3, 14, 10, 0, 0);
  // The first round sets the due tick, so round s runs s seconds after it with the last change 5 s
  // old. At s = 60 the limit is reached but not passed, and the backup still waits.
  for (int s = 0; s <= 60; s += 5) {
    Set(L"A", MakeValue(L"a", s));  // a change every 5 s
    steadyMs += 5000;
    SetWall(2026, 3, 14, 10, 0, s);
    EXPECT_TRUE(filer->_BackupKeyStorage(0));
    EXPECT_TRUE(Archives().empty()) << s;
  }
  steadyMs += 2000;  // 62 s after it fell due
  SetWall(2026, 3, 14, 10, 1, 2);
  // The last change is only 7 s old, so it is the minute that lets this one through.
  EXPECT_TRUE(filer->_BackupKeyStorage(0));
  EXPECT_EQ(Archives(), (std::set<std::string>{"20260314-100102.zip"}));
}

TEST_F(BackupTest, DailyPeriodWaitsForTheDate) {
  StartWithArchiver();
  // With a period of 24, hour 23 and hour 0 both divide to 0, so 23:59 is not due and the new date
  // two calls later is.
  filer->InitBackup({true, 24, 30});
  Set(L"A", MakeValue(L"a"));
  // Enough quiet that only the due check can hold the backup back.
  steadyMs += 20000;
  SetWall(2026, 3, 14, 23, 59, 0);
  EXPECT_TRUE(filer->_BackupKeyStorage(0));
  EXPECT_TRUE(Archives().empty());
  SetWall(2026, 3, 15, 0, 0, 1);
  EXPECT_TRUE(filer->_BackupKeyStorage(0));
  EXPECT_EQ(Archives(), (std::set<std::string>{"20260315-000001.zip"}));
}

TEST_F(BackupTest, NothingWithoutArchiverOrWhenDisabled) {
  Start();
  // A new date and 20 s of quiet would make a backup run, so it is the missing archiver, then the
  // disabled setting, that stops it.
  SetWall(2026, 3, 15, 0, 0, 1);
  steadyMs += 20000;
  EXPECT_TRUE(filer->_BackupKeyStorage(0));
  filer->SetArchiver(std::make_shared<ZipArchiver>());
  filer->InitBackup({false, 1, 30});
  EXPECT_TRUE(filer->_BackupKeyStorage(0));
  EXPECT_TRUE(Archives().empty());
}

TEST_F(BackupTest, RetentionKeepsThirtyDaysAndALoneArchive) {
  StartWithArchiver();
  // 12 February is exactly 30 days before 14 March and stays; the 11th is the one file to go. The
  // others lack eight leading digits or the .zip extension.
  for (const char* name : {"20260212-000000.zip", "20260211-235959.zip", "notes.zip", "2026021x-000000.zip",
                           "20260101-000000.txt"})
    WriteFile(std::string("backup/") + name, "x");
  Set(L"A", MakeValue(L"a"));
  steadyMs += 20000;
  SetWall(2026, 3, 14, 10, 0, 0);
  EXPECT_TRUE(filer->_BackupKeyStorage(0));
  EXPECT_EQ(Archives(), (std::set<std::string>{"20260212-000000.zip", "notes.zip", "2026021x-000000.zip",
                                               "20260101-000000.txt", "20260314-100000.zip"}));
  const std::string lone = tmp.Path("lone");
  std::filesystem::create_directory(lone);
  std::ofstream(lone + "/20200101-000000.zip") << "x";
  // A lone archive returns before its date is read, so the day passed in plays no part.
  filer->_DeleteFilesBefore(W(lone), 100000);
  EXPECT_TRUE(std::filesystem::exists(lone + "/20200101-000000.zip"));
}

}  // namespace
