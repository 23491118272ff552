/*
 * Runs the engine's version and settings calls on a PostgreSQL database and its availability
 * answer on a clock the tests set by hand. Some tests use query files over the real tables; others
 * write their own query files of literal rows, so that row reading is checked apart from storage.
 * Settings and query files must be in place before MakeEngine, because the engine reads both while
 * it is constructed. Failures are checked from two sides: the plain text in the ErrInfo and the
 * number of matching log records.
 */
#include "dbengine/db_engine_base.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>

#include "base/testing/temp_folder.h"
#include "base/testing/wait_until.h"
#include "dbengine/testing/engine_fixture.h"

namespace DbEngine {
namespace {

using namespace VelmarDbServiceCommon;
using namespace std::chrono_literals;

// Texts that would break a statement that pasted them.
const std::wstring kHostileTexts[] = {
    L"it's", L"a''b", L"'; drop table blocks; --", L"$$", L":p1", L"{%1}", L"\u041a\u043b\u044e\u0447",
    L"\U0001F600", L"back\\slash", L"",
};

using testing_db::DeadConnectionString;

class DbEngineBaseTest : public testing_db::EngineFixture {};

TEST_F(DbEngineBaseTest, ComponentVersion) {
  auto engine = MakeEngine();
  EXPECT_EQ(engine->GetComponentVersion(L"VelmarDbService"), 1u);
  // The first expectation relies on a row of version 1 already being there. With 1 and 3 recorded,
  // max(veri) gives 3.
  pg.Exec(db, "insert into components values ('VelmarDbService', 3), ('it''s', 2)");
  EXPECT_EQ(engine->GetComponentVersion(L"VelmarDbService"), 3u);
  EXPECT_EQ(engine->GetComponentVersion(L"it's"), 2u);  // the name is bound, not pasted
  ErrInfo err(__func__, __FILE__, __LINE__);
  EXPECT_EQ(engine->GetComponentVersion(L"Other", &err), 0u);  // max() of no rows is NULL
  EXPECT_FALSE(err.IsOk());
  // The lookups that found rows log nothing. The single record comes from the NULL, which cannot
  // be read into an int that has no indicator.
  EXPECT_EQ(LoggedFor(L"DbEngineBase::GetComponentVersion"), 1u);
}

TEST_F(DbEngineBaseTest, SettingsRoundTripByteEqual) {
  auto engine = MakeEngine();
  uint64_t lastStamp = 0;
  for (const auto& text : kHostileTexts) {
    for (auto type : {SettingTypes::TextSettings, SettingTypes::BinarySettings}) {
      auto rec = CreateSettingsByType(type);
      // The suffix keeps the two records of one text apart, and the key carries the hostile text
      // too, so key binding is tested along with the payload.
      rec->key = L"key " + text + (type == SettingTypes::TextSettings ? L"t" : L"b");
      if (type == SettingTypes::TextSettings) rec->text = text;
      else rec->binary = Bytes{0, 171, 15};
      ASSERT_TRUE(engine->InsertOrUpdateSettings(rec)) << rec->key;
      // Stamps must rise strictly from write to write, even when writes follow each other at once.
      EXPECT_GT(rec->time_stamp, lastStamp);
      lastStamp = rec->time_stamp;
      auto back = engine->SelectSettingsByKey(rec->key);
      ASSERT_TRUE(back) << rec->key;
      EXPECT_EQ(back->key, rec->key);
      EXPECT_EQ(back->type, type);
      // An empty text reads back absent, like NULL.
      EXPECT_EQ(back->text, text.empty() ? std::nullopt : rec->text) << rec->key;
      // The bytes are 00 ab 0f in hex: a zero byte and a leading zero digit must both survive the
      // trip through hex text. For a text record both sides are absent.
      EXPECT_EQ(back->binary, rec->binary);
      EXPECT_EQ(back->time_stamp, rec->time_stamp);
      EXPECT_EQ(engine->GetSettingsLastTimeModify(rec->key), rec->time_stamp);
    }
  }
  // Ten texts times two types make 20 distinct keys. Had two keys collided, the second write would
  // have been an update and the count lower.
  EXPECT_EQ(engine->SelectSettings().size(), 2 * std::size(kHostileTexts));
  EXPECT_EQ(pg.QueryValue(db, "select count(*) from blocks"), "0");  // the tables are intact

  // An update replaces the payload and takes a new stamp.
  auto rec = CreateSettingsByType(SettingTypes::TextSettings);
  // This is the key of the loop's first pass, "key " + "it's" + "t", so the write updates a stored
  // record and adds no row.
  rec->key = L"key it'st";
  rec->text = L"new";
  ASSERT_TRUE(engine->InsertOrUpdateSettings(rec));
  EXPECT_GT(rec->time_stamp, lastStamp);
  EXPECT_EQ(engine->SelectSettingsByKey(rec->key)->text, L"new");

  EXPECT_TRUE(engine->DeleteSettings(rec->key));
  EXPECT_FALSE(engine->SelectSettingsByKey(rec->key));
  // Without a row the stamp variable keeps its initial 0 and the call still succeeds, so 0 means
  // "no such key" here. The log count at the end confirms that no error was raised.
  EXPECT_EQ(engine->GetSettingsLastTimeModify(rec->key), 0u);
  EXPECT_EQ(engine->SelectSettings().size(), 2 * std::size(kHostileTexts) - 1);
  // An empty key selects the query for all keys, so the call returns the first of all records, not
  // null.
  EXPECT_EQ(engine->SelectSettingsByKey(L"")->key, engine->SelectSettings().front()->key);
  EXPECT_EQ(LoggedFor(L"DbEngineBase::"), 0u);
}

TEST_F(DbEngineBaseTest, TextWithNulIsRefusedAndNothingStored) {
  auto engine = MakeEngine();
  auto rec = CreateSettingsByType(SettingTypes::TextSettings);
  rec->key = L"k";
  // The length is passed because construction from the bare literal would end at the NUL and leave
  // only "ab".
  rec->text = std::wstring(L"ab\0cd", 5);  // libpq would store "ab"
  ErrInfo err(__func__, __FILE__, __LINE__);
  EXPECT_FALSE(engine->InsertOrUpdateSettings(rec, &err));
  EXPECT_EQ(err.GetErrorStr(), L"text value contains U+0000");
  // The stamp is written to the record only after the statement has returned a row, so a refused
  // record keeps its old one.
  EXPECT_EQ(rec->time_stamp, 0u);
  rec->key = std::wstring(L"k\0", 2);
  rec->text = L"x";
  EXPECT_FALSE(engine->InsertOrUpdateSettings(rec));
  EXPECT_TRUE(engine->SelectSettings().empty());
  EXPECT_EQ(LoggedFor(L"text value contains U+0000"), 2u);
}

// Query files of a temporary folder that select literal rows show how rows are read.
class ReadingRulesTest : public testing_db::EngineFixture {
 protected:
  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // an engine loads it.
  void Query(const std::string& id, const std::string& sql) { std::ofstream(tmp.Path(id + ".sql")) << sql; }
  // Call this after the Query calls: files written later are not seen by the engine it returns.
  std::shared_ptr<DbEngineBase> Engine() {
    settings.query_folder = tmp.PathW("");
    return MakeEngine();
  }
  testing_fs::TempFolder tmp;
};

TEST_F(ReadingRulesTest, Settings) {
  // Columns are read by position: key, binary as hex, text, stamp, type. Type 7 has no record
  // class, so "c" is dropped though its other columns are good.
  Query("Query_SelectSettings",
        "select * from (values ('a', null, null, 5::int8, 2), ('b', '\\x', 'x''''y', 6::int8, 1),"
        " ('c', '00ab0f', '', 7::int8, 7), ('d', null, 'z', 8::int8, 4)) v");
  Query("Query_SelectSettingsByKey", "select 'a', 'b', 'c', 1::int8");  // 4 columns: skipped
  Query("Query_GetSettingsLastTimeModify", "select 1::int8 where false");
  auto engine = Engine();
  const auto all = engine->SelectSettings();
  ASSERT_EQ(all.size(), 3u);  // the row of type 7 has no record class
  auto it = all.begin();
  EXPECT_EQ((*it)->key, L"a");
  EXPECT_FALSE((*it)->text);
  EXPECT_FALSE((*it)->binary);
  ++it;
  EXPECT_EQ((*it)->text, L"x''y");  // as stored: two apostrophes stay two
  EXPECT_FALSE((*it)->binary);      // "\x" alone decodes to no bytes
  EXPECT_EQ((*it)->type, SettingTypes::BinarySettings);
  ++it;
  EXPECT_EQ((*it)->key, L"d");
  EXPECT_EQ((*it)->type, SettingTypes::DecroSettings);
  EXPECT_TRUE(engine->SelectSettings(L"k").empty());
  EXPECT_EQ(engine->GetSettingsLastTimeModify(L"k"), 0u);  // no row
  // A short row, an unknown type and a missing stamp row are all passed over quietly; none counts
  // as a failed call.
  EXPECT_EQ(LoggedFor(L"DbEngineBase::"), 0u);
}

TEST_F(ReadingRulesTest, ColumnKindsAndNulls) {
  Query("Query_SelectSettings",  // stamp NULL in the second row
        "select * from (values ('a', null, 't', 5::int8, 2), ('b', null, 't', null::int8, 2)) v");
  Query("Query_SelectSettingsByKey", "select 'a', null, 't', 5::int4, 2");  // stamp of 32 bits
  Query("Query_InsertOrUpdateSettings", "select 1::int8 where false");
  auto engine = Engine();
  ErrInfo err(__func__, __FILE__, __LINE__);
  // Records join the list as their rows are read, so "a" is already in it when the NULL stamp of
  // "b" throws. A non-empty list is therefore no proof of success; the ErrInfo is.
  EXPECT_EQ(engine->SelectSettings(&err).size(), 1u);  // the rows before the error stay
  EXPECT_EQ(err.GetErrorStr(), L"Database query failed");  // the library's text only in the log
  EXPECT_EQ(LoggedFor(L"Null value"), 1u);
  ErrInfo kind(__func__, __FILE__, __LINE__);
  // The stamp is fetched as long long, and the library refuses to convert a 32-bit column, so the
  // query must return int8.
  EXPECT_TRUE(engine->SelectSettings(L"a", &kind).empty());
  EXPECT_FALSE(kind.IsOk());

  // A statement that returns no row stores nothing: the call fails and the record keeps its stamp.
  auto rec = CreateSettingsByType(SettingTypes::TextSettings);
  rec->key = L"k";
  rec->time_stamp = 42;
  ErrInfo none(__func__, __FILE__, __LINE__);
  EXPECT_FALSE(engine->InsertOrUpdateSettings(rec, &none));
  EXPECT_EQ(rec->time_stamp, 42u);
  EXPECT_EQ(none.GetErrorStr(), L"Database query failed");
  EXPECT_EQ(LoggedFor(L"the statement returned no row"), 1u);
  // One record each for the NULL stamp, the 32-bit stamp and the insert without a row.
  EXPECT_EQ(LoggedFor(L"DbEngineBase::"), 3u);
}

TEST_F(ReadingRulesTest, MissingQueryFails) {
  auto engine = Engine();  // empty folder
  ErrInfo err(__func__, __FILE__, __LINE__);
  EXPECT_FALSE(engine->DeleteSettings(L"k", &err));
  // The caller gets the same text as for a failed statement; only the log names the missing id.
  EXPECT_EQ(err.GetErrorStr(), L"Database query failed");
  EXPECT_EQ(LoggedFor(L"SQL request not found. id = Query_DeleteSettings"), 1u);
}

TEST_F(DbEngineBaseTest, DefaultQueryFolderIsBesideTheExecutable) {
  settings.query_folder.clear();
  auto engine = MakeEngine();
  EXPECT_EQ(engine->Requests().Folder(), text::UTF8_UTF16(testing_db::SqlFolder()) + L"/pg");
  // Pins the number of loaded requests, so adding or removing a query file means changing it here.
  EXPECT_EQ(engine->Requests().Count(), 25u);
}

// Availability follows the injected clock: the check thread stamps good checks only.
TEST_F(DbEngineBaseTest, UnreachableDatabaseTurnsUnavailableAfterTheTimeout) {
  settings.connection_string = DeadConnectionString();
  for (int64_t timeout : {0, 2}) {
    settings.connection_timeout = timeout;
    // Declared before the engine, whose check thread reads it through the lambda until the
    // engine's destructor has joined that thread.
    std::atomic<int64_t> now{1000};
    auto engine = MakeEngine([&now] { return now.load(); });
    now = 1000 + timeout;
    // Construction stamps 1000 without any check having succeeded, and the limit is inclusive.
    // With a time-out of 2, 1002 is still available and 1003 is not.
    EXPECT_TRUE(engine->IsConnectionAvailable()) << timeout;
    now = 1001 + timeout;
    EXPECT_FALSE(engine->IsConnectionAvailable()) << timeout;
    log->Clear();
    ErrInfo err(__func__, __FILE__, __LINE__);
    EXPECT_EQ(engine->GetComponentVersion(L"VelmarDbService", &err), 0u);
    EXPECT_EQ(err.GetErrorStr(), L"Database unavailable");
    EXPECT_TRUE(engine->SelectSettings().empty());
    EXPECT_EQ(LoggedFor(L"DbEngineBase::GetComponentVersion"), 0u);  // no session tried, nothing logged
  }
}

TEST_F(DbEngineBaseTest, GoodCheckStampsTheClock) {
  std::atomic<int64_t> now{1000};
  auto engine = MakeEngine([&now] { return now.load(); });
  now = 5000;  // long after the first stamp: only a new good check makes it available
  // A check finished before the jump stamped 1000 as well. The next one follows after a pause of
  // about a second and stamps 5000, so the wait has to outlast that pause.
  EXPECT_TRUE(testing_wait::WaitUntil([&] { return engine->IsConnectionAvailable(); }, testing_wait::kPatience, 20ms))
      << "the check thread never stamped a good check";
}

TEST_F(DbEngineBaseTest, OtherServerTypeNeverConnects) {
  settings.server_type = DbServerType::SqlServer;
  // Set explicitly because the default folder for this server type is another one. With the query
  // found, the failure can only come from opening the session.
  settings.query_folder = text::UTF8_UTF16(testing_db::SqlFolder()) + L"/pg";
  auto engine = MakeEngine();
  ErrInfo err(__func__, __FILE__, __LINE__);
  EXPECT_FALSE(engine->DeleteSettings(L"k", &err));
  EXPECT_EQ(err.GetErrorStr(), L"Database unavailable");
  // Just after construction the engine still counts as available, so the call gets as far as
  // trying a session, and that attempt is logged.
  EXPECT_EQ(LoggedFor(L"DbEngineBase::DeleteSettings: std::exception"), 1u);
}

}  // namespace
}  // namespace DbEngine
