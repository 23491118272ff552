// Batches cut short, then start-ups on a disk too full to mend what they left. A kill is
// played by copying the storage folder at the chosen file operation: the copy is what the
// process would have left had it died there.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "storage/storage_files.h"
#include "storage/testing/filer_fixture.h"
#include "storage/testing/small_disk.h"

namespace {

namespace stdfs = std::filesystem;
using namespace storage_test;

constexpr size_t kDiskBytes = 1 << 20;
constexpr size_t kLeftBytes = 8 * 1024;  // room for a marker, not for a big value

// A 60 KiB value; the count tells the versions apart.
std::shared_ptr<const ConfigValue> Big(long version) { return MakeValue(std::wstring(60 * 1024, L'x'), version); }

class FullDiskTest : public FilerTest {
 protected:
  void UseDisk(SmallDisk& disk) {
    dir = disk.Root() + "/storage";
    stdfs::create_directories(dir + "/copy");
    hooks.stageError = disk.StageError();
    hooks.fileOperation = [this] {
      std::lock_guard<std::mutex> lock(_killMutex);
      if (_killWhen && _killWhen()) {
        _killWhen = nullptr;
        Snapshot();
      }
    };
  }
  // A fresh process on `folder`: new store, new filer.
  void StartOn(const std::string& folder) {
    if (filer) filer->RemoveKeyStorage(0);
    filer.reset();
    dir = folder;
    store = Storage::CreateKeyStorage();
    proxy = std::make_shared<LockedStorage>(store);
    Start();
  }
  void Stop() {
    filer->RemoveKeyStorage(0);
    filer.reset();
  }
  // Copies the folder to `target` as a kill at the first file operation that finds `when`
  // true would leave it.
  void KillWhen(const std::string& target, std::function<bool()> when) {
    std::lock_guard<std::mutex> lock(_killMutex);
    _target = target;
    snapped = false;
    _killWhen = std::move(when);
  }
  Storage::MarkerState Marker() const { return Storage::ReadMarker(W(P("copy/_transaction.state"))); }

  struct StartUp {
    bool read = false;
    std::map<std::wstring, long> versions;
  };
  // One start-up and stop of the service on the folder.
  StartUp StartAndStop(const std::string& folder) {
    StartOn(folder);
    StartUp result;
    result.read = Read();
    Stop();
    store->ForEach([&](const std::wstring& key, std::shared_ptr<const Storage::ValueBase> value) {
      result.versions[key] = static_cast<const ConfigValue&>(*value).count;
      return true;
    });
    return result;
  }
  // Every value file has its copy with the same bytes, and the marker is clear.
  void ExpectSettled() {
    std::map<std::string, std::string> values, copies;
    for (const auto& name : Files()) values[name] = ReadFile(name);
    for (const auto& name : Files("copy")) copies[name] = ReadFile("copy/" + name);
    EXPECT_EQ(copies["_transaction.state"], Storage::kMarkerClearText);
    copies.erase("_transaction.state");
    EXPECT_EQ(values, copies);
  }

  bool snapped = false;

 private:
  // Temporaries are left out: deleting them at start-up would give the full disk its space back.
  void Snapshot() {
    snapped = true;
    stdfs::remove_all(_target);
    stdfs::copy(dir, _target, stdfs::copy_options::recursive);
    for (const char* sub : {"", "/copy"})
      for (const auto& e : stdfs::directory_iterator(_target + sub))
        if (e.path().extension() == ".tmp") stdfs::remove(e.path());
  }

  std::string _target;
  std::mutex _killMutex;
  std::function<bool()> _killWhen;
};

// A batch {A, B1..B3} cut short with its marker set; the start after it cannot restore the
// 60 KiB value file of A from its copy. The marker must stay set, or the next start takes the
// value files for the truth: A of the batch that never committed.
TEST_F(FullDiskTest, UnrestoredValueFileKeepsTheMarkerSet) {
  SmallDisk::Run(tmp.Path("disk"), kDiskBytes, [&](SmallDisk& disk) {
    UseDisk(disk);
    const std::string killed = disk.Root() + "/killed";
    KillWhen(killed, [this] { return Marker() == Storage::MarkerState::Set && Exists("TestConfig-B3.json"); });
    StartOn(dir);
    ASSERT_TRUE(Read());
    Set(L"A", Big(1));
    WaitBatches(1);
    proxy->SetValues({{L"A", Big(2)}, {L"B1", MakeValue(L"b")}, {L"B2", MakeValue(L"b")}, {L"B3", MakeValue(L"b")}}, nullptr);
    WaitBatches(2);
    Stop();
    ASSERT_TRUE(snapped);
    stdfs::remove_all(dir);
    disk.Fill(kLeftBytes);

    const std::map<std::wstring, long> committed{{L"A", 1}};
    const StartUp first = StartAndStop(killed);
    EXPECT_TRUE(first.read);  // the committed values are served from memory
    EXPECT_EQ(first.versions, committed);
    EXPECT_EQ(log->Count(L"Error restoring Storage file from copy. file:TestConfig-A.json"), 1u);
    EXPECT_EQ(Marker(), Storage::MarkerState::Set);
    EXPECT_EQ(StartAndStop(killed).versions, committed);

    disk.Unfill();
    const StartUp spaceBack = StartAndStop(killed);
    EXPECT_TRUE(spaceBack.read);
    EXPECT_EQ(spaceBack.versions, committed);
    ExpectSettled();
  });
}

// A batch {X} cut short after its clear marker, before the copies; the start after it cannot
// rewrite the stale copy of X. Space returns, and the next batch {Y} is cut short with its
// marker set: the copies are the truth then, so the stale one must have been mended first.
TEST_F(FullDiskTest, StaleCopyIsMendedBeforeTheNextMarker) {
  SmallDisk::Run(tmp.Path("disk"), kDiskBytes, [&](SmallDisk& disk) {
    UseDisk(disk);
    const std::string killed = disk.Root() + "/killed", killedAgain = disk.Root() + "/killed-again";
    KillWhen(killed, [this] {
      return Marker() == Storage::MarkerState::Clear && Exists("copy/TestConfig-X.json") &&
             ReadFile("TestConfig-X.json") != ReadFile("copy/TestConfig-X.json");
    });
    StartOn(dir);
    ASSERT_TRUE(Read());
    Set(L"X", Big(1));
    WaitBatches(1);
    Set(L"X", Big(2));
    WaitBatches(2);
    Stop();
    ASSERT_TRUE(snapped);
    stdfs::remove_all(dir);
    disk.Fill(kLeftBytes);

    StartOn(killed);
    ASSERT_TRUE(Read());
    EXPECT_EQ(store->GetValue<ConfigValue>(L"X")->count, 2);
    EXPECT_EQ(log->Count(L"Error restoring Storage file copy. file:TestConfig-X.json"), 1u);
    disk.Unfill();
    KillWhen(killedAgain, [this] { return Marker() == Storage::MarkerState::Set; });
    Set(L"Y", MakeValue(L"y"));
    WaitBatches(3);
    Stop();
    ASSERT_TRUE(snapped);

    const StartUp after = StartAndStop(killedAgain);
    EXPECT_TRUE(after.read);
    EXPECT_EQ(after.versions, (std::map<std::wstring, long>{{L"X", 2}}));
    ExpectSettled();
  });
}

}  // namespace
