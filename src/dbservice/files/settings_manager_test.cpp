#include "dbservice/files/settings_manager.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/recording_debug_log.h"
#include "base/testing/wait_until.h"
#include "dbengine/testing/engine_fixture.h"
#include "dbservice/testing/settings_tree.h"

namespace VelmarDbService {
namespace {

using testing_settings::SettingsTree;
using VelmarDbServiceCommon::CreateSettingsByType;
using VelmarDbServiceCommon::RootSettings;
using VelmarDbServiceCommon::SettingsEvent;
using VelmarDbServiceCommon::SettingStorageTypes;
using VelmarDbServiceCommon::SettingTypes;

std::shared_ptr<RootSettings> Text(const std::wstring& key, const std::wstring& text,
                                   SettingStorageTypes storage = SettingStorageTypes::DiskStorage) {
  auto item = CreateSettingsByType(SettingTypes::TextSettings);
  item->key = key;
  item->storage_type = storage;
  item->text = text;
  item->time_stamp = 77;
  return item;
}

// Events as the event manager would receive them.
struct Events {
  std::mutex mutex;
  std::vector<std::shared_ptr<SettingsEvent>> posted;
  SettingsManager::EventSink Sink() {
    return [this](std::shared_ptr<SettingsEvent> e) {
      std::lock_guard<std::mutex> guard(mutex);
      posted.push_back(std::move(e));
    };
  }
};

// Files only: no engine, so any database call would crash the test.
class SettingsManagerFilesTest : public ::testing::Test {
 protected:
  size_t Logged(const std::wstring& part) const {
    size_t n = 0;
    for (const auto& r : log->Records()) n += r.find(part) != std::wstring::npos;
    return n;
  }

  SettingsTree tree;
  Events events;
  testing_log::ScopedProcessLog log;
  int64_t nowMs = 1'000'000;
  SettingsManager manager{nullptr, events.Sink(), log.log(), tree.RootW(), [this] { return nowMs; }};
};

TEST_F(SettingsManagerFilesTest, WriteAnnouncesWithDataOnlyWhenAsked) {
  ASSERT_TRUE(manager.CreateOrUpdate(Text(L"x/y/z", L"h\u00e9"), true));
  EXPECT_EQ(SettingsTree::Read(tree.Root() + "/x/y/z"), "h\xC3\xA9");
  ASSERT_TRUE(manager.Append(Text(L"x/y/z", L"!"), false));
  ASSERT_EQ(events.posted.size(), 2u);
  EXPECT_EQ(events.posted[0]->key, L"x/y/z");
  EXPECT_EQ(events.posted[0]->time_stamp, 77u);  // a file keeps the client's stamp
  EXPECT_EQ(events.posted[0]->text, L"h\u00e9");
  EXPECT_FALSE(events.posted[0]->binary);
  EXPECT_FALSE(events.posted[1]->text);
  auto read = manager.SelectFs(L"x/y/z", true);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->text, L"h\u00e9!");
  EXPECT_EQ(manager.EditLocksInUse(), 0u);
}

TEST_F(SettingsManagerFilesTest, FailuresAreLoggedAndAnnounceNothing) {
  ASSERT_TRUE(manager.CreateOrUpdate(Text(L"k", L"old"), false));
  auto again = Text(L"k", L"new");
  again->fail_if_exists = true;
  EXPECT_FALSE(manager.CreateOrUpdate(again, true));
  EXPECT_EQ(Logged(L"FailIfExists"), 1u);
  // No database append exists: refused before anything is touched (the engine is null here).
  EXPECT_FALSE(manager.Append(Text(L"k", L"x", SettingStorageTypes::DbStorage), true));
  EXPECT_FALSE(manager.CreateOrUpdate(Text(L"../escape", L"x"), true));
  EXPECT_EQ(SettingsTree::Read(tree.Root() + "/k"), "old");
  EXPECT_EQ(events.posted.size(), 1u);

  EXPECT_FALSE(manager.SelectFs(L"none", true));
  EXPECT_EQ(Logged(L"open error"), 2u);  // the refused key and the missing file
  EXPECT_FALSE(manager.DeleteFs(L"none"));
  EXPECT_EQ(Logged(L"Can`t delete file: none"), 1u);
  EXPECT_EQ(manager.GetSettingsTimeModifyFs(L"none"), 0);
  EXPECT_TRUE(manager.DeleteFs(L"k"));
  EXPECT_EQ(events.posted.size(), 1u);  // deletions are never announced
  EXPECT_EQ(manager.EditLocksInUse(), 0u);
}

TEST(SettingsManagerFolderTest, AnUnusableFolderIsLoggedOnceAndFailsEveryFileCall) {
  for (const wchar_t* folder : {L"", L"/"}) {
    testing_log::ScopedProcessLog log;
    Events events;
    SettingsManager manager(nullptr, events.Sink(), log.log(), folder);
    EXPECT_EQ(log->Records().size(), 1u) << folder;
    EXPECT_FALSE(manager.CreateOrUpdate(Text(L"velmar_never_written", L"x"), true));
    EXPECT_FALSE(manager.Append(Text(L"velmar_never_written", L"x"), true));
    EXPECT_FALSE(manager.SelectFs(L"etc/hostname", true));
    EXPECT_FALSE(manager.DeleteFs(L"velmar_never_written"));
    EXPECT_EQ(manager.GetSettingsTimeModifyFs(L"etc/hostname"), 0);
    EXPECT_TRUE(events.posted.empty());
  }
  EXPECT_FALSE(std::filesystem::exists("/velmar_never_written"));
}

// Readers of a key run together; a writer waits for both and a reader coming later waits for
// the writer. The test holds the readers' places itself so that nothing depends on timing.
TEST_F(SettingsManagerFilesTest, ReadersShareAKeyAndAWriterWaitsForThem) {
  ASSERT_TRUE(manager.CreateOrUpdate(Text(L"k", L"v1"), false));
  auto lock = manager.LockForEdit(L"k", true);
  std::optional<ReadWriteLockAuto> reader1(std::in_place, lock, true);
  ASSERT_TRUE(manager.SelectFs(L"k", true));  // a second reader beside the first

  std::atomic<bool> written{false};
  std::thread writer([&] { written = manager.CreateOrUpdate(Text(L"k", L"v2"), false); });
  ASSERT_TRUE(testing_wait::WaitUntil([&] { return lock->users.load() == 2; })) << "the writer never queued on the key";
  EXPECT_EQ(SettingsTree::Read(tree.Root() + "/k"), "v1");
  EXPECT_FALSE(written);
  // Spellings of one file share its lock.
  EXPECT_EQ(manager.LockForEdit(L"./k", true), lock);
  lock->onRelease();
  reader1.reset();
  writer.join();
  EXPECT_TRUE(written);
  EXPECT_EQ(manager.SelectFs(L"k", true)->text, L"v2");
  lock.reset();
  EXPECT_EQ(manager.EditLocksInUse(), 0u);
}

// Writers, appenders, readers and deleters of one key at once: a reader sees whole blocks of
// 100 equal bytes only (never a write cut short), and the lock table empties.
TEST_F(SettingsManagerFilesTest, ConcurrentUsersOfAKeySeeWholeContents) {
  std::atomic<int> badReads{0};
  std::vector<std::thread> users;
  for (int t = 0; t < 8; ++t) {
    users.emplace_back([&, t] {
      const std::wstring block(100, static_cast<wchar_t>(L'a' + t));
      for (int i = 0; i < 50; ++i) {
        switch ((i + t) % 4) {
          case 0: manager.CreateOrUpdate(Text(L"shared/k", block), false); break;
          case 1: manager.Append(Text(L"shared/k", block), false); break;
          case 2: manager.DeleteFs(L"shared/k"); break;
          default:
            if (auto read = manager.SelectFs(L"shared/k", true)) {
              const std::wstring& text = *read->text;
              bool whole = text.size() % 100 == 0;
              for (size_t at = 0; whole && at < text.size(); at += 100)
                whole = text.find_first_not_of(text[at], at) >= at + 100;
              badReads += !whole;
            }
        }
      }
    });
  }
  for (auto& u : users) u.join();
  EXPECT_EQ(badReads.load(), 0);
  EXPECT_EQ(manager.EditLocksInUse(), 0u);
}

TEST_F(SettingsManagerFilesTest, LeaseIsKeptByRenewalAndSweptAfterTwoSilentMinutes) {
  EXPECT_TRUE(manager.IsSyncMaster(L"k", L"A", false));
  EXPECT_FALSE(manager.IsSyncMaster(L"k", L"B", false));
  EXPECT_FALSE(manager.IsSyncMaster(L"k", L"a", false));  // owners compare exactly
  EXPECT_TRUE(manager.IsSyncMaster(L"k", L"B", true));
  EXPECT_FALSE(manager.IsSyncMaster(L"k", L"A", false));

  nowMs += 119'999;
  EXPECT_TRUE(manager.IsSyncMaster(L"k", L"B", false));  // renewed just in time
  EXPECT_TRUE(manager.IsSyncMaster(L"other", L"C", false));
  nowMs += 119'999;
  EXPECT_FALSE(manager.IsSyncMaster(L"k", L"A", false));
  nowMs += 1;  // 120,000 ms after B's last renewal: swept, the key is free again
  EXPECT_TRUE(manager.IsSyncMaster(L"k", L"A", false));
  EXPECT_TRUE(manager.IsSyncMaster(L"other", L"D", false));  // C was as silent: swept too
}

TEST_F(SettingsManagerFilesTest, LeaseTextsAndCountAreBounded) {
  struct Case {
    std::wstring key;
    std::wstring owner;
    const wchar_t* error;  // null: granted
  };
  const Case cases[] = {
      {std::wstring(1024, L'k'), L"A", nullptr},
      {std::wstring(1025, L'k'), L"A", L"Key is longer than 1024 bytes"},
      {std::wstring(341, L'\u20ac') + L"k", L"A", nullptr},  // 341 euro signs of three bytes and one: 1,024
      {std::wstring(342, L'\u20ac'), L"A", L"Key is longer than 1024 bytes"},  // 342 characters, 1,026 bytes
      {L"o", std::wstring(1024, L'o'), nullptr},
      {L"p", std::wstring(1025, L'o'), L"OwnerId is longer than 1024 bytes"},
  };
  for (const auto& c : cases) {
    ErrInfo err("test", __FILE__, __LINE__);
    EXPECT_EQ(manager.IsSyncMaster(c.key, c.owner, false, &err), c.error == nullptr) << c.key.size();
    EXPECT_EQ(err.Silent().GetErrorStr(), c.error ? c.error : L"") << c.key.size();
  }

  // Three leases are held now; with a bound of four one more new key fits.
  manager.SetMaxSyncMasterLeases(4);
  EXPECT_TRUE(manager.IsSyncMaster(L"fourth", L"A", false));
  ErrInfo full("test", __FILE__, __LINE__);
  EXPECT_FALSE(manager.IsSyncMaster(L"fifth", L"A", true, &full));
  EXPECT_EQ(full.Silent().GetErrorStr(), L"Too many sync-master leases");
  // Held keys are still renewed and taken over.
  EXPECT_TRUE(manager.IsSyncMaster(L"fourth", L"A", false));
  EXPECT_TRUE(manager.IsSyncMaster(L"o", L"B", true));
  nowMs += SettingsManager::kLeaseMs;
  EXPECT_TRUE(manager.IsSyncMaster(L"fifth", L"A", false));  // the silent ones were swept
}

class SettingsManagerDbTest : public testing_db::EngineFixture {
 protected:
  Events events;
  std::shared_ptr<SettingsManager> Make(const DbEngine::DbSettings& s) {
    auto engine = std::make_shared<DbEngine::DbEngineBase>(s, log.log());
    return std::make_shared<SettingsManager>(engine, events.Sink(), log.log(), L"unused");
  }
};

TEST_F(SettingsManagerDbTest, StoresReadsStampsAndDeletesInTheDatabase) {
  auto manager = Make(settings);
  auto item = Text(L"db/key", L"h\u00e9", SettingStorageTypes::DbStorage);
  ASSERT_TRUE(manager->CreateOrUpdate(item, true));
  EXPECT_GT(item->time_stamp, 0u);
  ASSERT_EQ(events.posted.size(), 1u);
  EXPECT_EQ(events.posted[0]->time_stamp, item->time_stamp);
  EXPECT_EQ(events.posted[0]->text, L"h\u00e9");

  auto read = manager->SelectDb(L"db/key");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->text, L"h\u00e9");
  EXPECT_EQ(manager->GetSettingsTimeModifyDb(L"db/key"), static_cast<int64_t>(item->time_stamp));
  EXPECT_TRUE(manager->DeleteDb(L"db/key"));
  ErrInfo err("test", __FILE__, __LINE__);
  EXPECT_FALSE(manager->SelectDb(L"db/key", &err));
  EXPECT_TRUE(err.IsOk());  // missing is not a failure
  EXPECT_EQ(manager->EditLocksInUse(), 0u);
}

TEST_F(SettingsManagerDbTest, AFailedQueryIsToldApartFromAMissingKey) {
  DbEngine::DbSettings broken = settings;
  broken.connection_string += " dbname=velmar_no_such_database";
  auto manager = Make(broken);
  EXPECT_FALSE(manager->CreateOrUpdate(Text(L"k", L"v", SettingStorageTypes::DbStorage), true));
  EXPECT_TRUE(events.posted.empty());
  ErrInfo err("test", __FILE__, __LINE__);
  EXPECT_FALSE(manager->SelectDb(L"k", &err));
  EXPECT_FALSE(err.Silent().IsOk());
  ErrInfo timeErr("test", __FILE__, __LINE__);
  EXPECT_EQ(manager->GetSettingsTimeModifyDb(L"k", &timeErr), 0);
  EXPECT_FALSE(timeErr.Silent().IsOk());
}

}  // namespace
}  // namespace VelmarDbService
