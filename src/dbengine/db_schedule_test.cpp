/*
 * Tests DbSchedule against a live PostgreSQL database that the fixture supplies, with tables that
 * start out empty. Most checks write through DbSchedule and read back either through it or with
 * direct SQL, so that an error made both in storing and in reading cannot hide. For results the
 * real statements do not give, a test writes its own query files, points the settings at them and
 * then builds a second DbSchedule. The log is checked as well, because a failed call shows there
 * even when its return value looks harmless.
 */
#include "dbengine/db_schedule.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "base/testing/temp_folder.h"
#include "dbengine/testing/engine_fixture.h"

namespace DbEngine {
namespace {

using namespace VelmarDbServiceCommon;

class DbScheduleTest : public testing_db::EngineFixture {
 protected:
  void SetUp() override {
    // The base goes first: MakeSchedule belongs to it and builds from its settings.
    EngineFixture::SetUp();
    schedule = MakeSchedule();
  }
  // Sets only what a test needs. The optionals stay absent and the type stays at its default,
  // which the period test selects as PlistBlockType::Block.
  ScheduleBlock Block(uint32_t scheduleId, int64_t time, std::wstring json = L"{}") {
    ScheduleBlock b;
    b.schedule_id = scheduleId;
    b.block_date_time = time;
    b.block_json = std::move(json);
    return b;
  }
  // Takes a copy, so the caller's block does not get the new id; the id is returned instead.
  // EXPECT is used since a fatal ASSERT works only in functions returning void.
  uint32_t Insert(ScheduleBlock b) {
    EXPECT_TRUE(schedule->InsertBlock(b));
    return b.block_id;
  }
  std::shared_ptr<DbSchedule> schedule;
};

TEST_F(DbScheduleTest, NetworksAndSchedules) {
  // The rows name networks 1 and 2 outright, which relies on fresh tables numbering from 1. The
  // doubled quote is SQL's way of writing it's.
  pg.Exec(db,
          "insert into networks (name) values ('N1'), ('it''s');"
          "insert into schedules (name, user_name, network_id) values ('S1', 'u', 1), ('S2', '', 2), ('S3', 'v', 2)");
  const auto networks = schedule->SelectNetworks();
  ASSERT_EQ(networks.size(), 2u);
  EXPECT_EQ(networks[1].name, L"it's");
  EXPECT_NE(networks[0].stamp, 0u);
  // 0 asks for all networks and finds all three schedules, while network 2 has only S2 and S3.
  EXPECT_EQ(schedule->SelectSchedules(0).size(), 3u);
  const auto two = schedule->SelectSchedules(2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].name, L"S2");
  EXPECT_EQ(two[1].user_name, L"v");
  EXPECT_EQ(two[1].network_id, 2u);
  EXPECT_TRUE(schedule->IsScheduleExists(3));
  EXPECT_FALSE(schedule->IsScheduleExists(4));
}

TEST_F(DbScheduleTest, BlocksRoundTripByteEqual) {
  // Each text would come back changed, or break the statement, if it were pasted in rather than
  // bound: quotes, a statement end, dollar quoting, and look-alikes of a bind name and of a
  // placeholder. The last two check letters outside ASCII and a character that takes four bytes in
  // UTF-8.
  const std::wstring texts[] = {L"it's", L"a''b", L"'; drop table blocks; --", L"$$", L":p1", L"{%1}",
                                L"\u041a\u043b\u044e\u0447", L"\U0001F600"};
  // The start of 1970, the millisecond before it, two times with a millisecond part, and the last
  // millisecond of the year 9999.
  const int64_t times[] = {0, -1, 86401123, 1500000000123, 253402300799999};
  uint64_t lastStamp = 0;
  std::vector<uint32_t> ids;
  for (size_t i = 0; i < std::size(texts); ++i) {
    // Eight texts share five times, so from the sixth text on the times start again at 0.
    ScheduleBlock b = Block(7, times[i % std::size(times)], L"{\"t\":\"" + texts[i] + L"\"}");
    b.ddb_owner = texts[i];
    // A different id for each round gives every block its own outside identity, so the lookup at
    // the end of the round can match only this block.
    b.ddb_id = static_cast<uint32_t>(100 + i);
    b.pattern_id = 5;
    b.total_elems = 3;
    ASSERT_TRUE(schedule->InsertBlock(b)) << i;
    EXPECT_NE(b.block_id, 0u);
    // Stamps must rise strictly from one insert to the next; starting at 0 also proves the first
    // one is not 0.
    EXPECT_GT(b.time_stamp, lastStamp);
    lastStamp = b.time_stamp;
    ids.push_back(b.block_id);
    const auto back = schedule->GetBlocksContent({b.block_id});
    ASSERT_EQ(back.size(), 1u);
    const ScheduleBlock& r = back.front();
    EXPECT_EQ(r.block_json, b.block_json) << i;
    EXPECT_EQ(r.ddb_owner, b.ddb_owner) << i;
    EXPECT_EQ(r.block_date_time, b.block_date_time) << i;
    EXPECT_EQ(r.time_stamp, b.time_stamp);
    EXPECT_EQ(r.pattern_id, 5u);
    EXPECT_EQ(r.total_elems, 3u);
    EXPECT_EQ(r.ddb_id, b.ddb_id);
    EXPECT_FALSE(r.deleted);
    EXPECT_EQ(schedule->GetBlockId(7, b.ddb_id.value(), texts[i]), b.block_id) << i;
  }
  EXPECT_EQ(schedule->GetBlocksContent(ids).size(), ids.size());
  // Id 100 exists, but under another owner: both parts of the identity have to match.
  EXPECT_EQ(schedule->GetBlockId(7, 100, L"other"), 0u);
  EXPECT_EQ(pg.QueryValue(db, "select count(*) from blocks"), std::to_string(ids.size()));
  EXPECT_EQ(LoggedFor(L"DbSchedule::"), 0u);
}

TEST_F(DbScheduleTest, ClientTextWithNulIsRefused) {
  // Joined from pieces because a wide literal with a NUL inside it would end at that NUL when
  // turned into a string.
  ScheduleBlock b = Block(1, 0, std::wstring(L"{\"a\":\"x") + L'\0' + L"y\"}");  // libpq would store a cut text
  ErrInfo err(__func__, __FILE__, __LINE__);
  EXPECT_FALSE(schedule->InsertBlock(b, &err));
  EXPECT_EQ(err.GetErrorStr(), L"text value contains U+0000");
  EXPECT_EQ(b.block_id, 0u);
  SchedulePattern p;
  // The explicit length of 2 keeps the NUL in the name.
  p.name = std::wstring(L"a\0", 2);
  EXPECT_FALSE(schedule->InsertPattern(p));
  EXPECT_EQ(pg.QueryValue(db, "select (select count(*) from blocks) + (select count(*) from schedule_patterns)"), "0");
}

TEST_F(DbScheduleTest, SelectByPeriodAndUpdate) {
  // Against the period 1000 to 2000 of schedule 1, a lies on the included start, b on the excluded
  // end, other belongs to schedule 2, and pattern differs only by type.
  ScheduleBlock a = Block(1, 1000), b = Block(1, 2000), other = Block(2, 1500), pattern = Block(1, 1200);
  pattern.plist_type = PlistBlockType::Pattern;
  // Goes through pointers so that the new ids and stamps reach the four variables, which the
  // checks below use.
  for (ScheduleBlock* x : {&a, &b, &other, &pattern}) ASSERT_TRUE(schedule->InsertBlock(*x));

  auto in = schedule->SelectBlocks(1, PlistBlockType::Block, 1000, 2000, 0);  // [from, to)
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in.front().block_id, a.block_id);
  EXPECT_EQ(in.front().block_json, L"{}");
  EXPECT_FALSE(in.front().pattern_id);  // NULL reads absent
  EXPECT_FALSE(in.front().ddb_owner);
  EXPECT_EQ(schedule->SelectBlocks(1, PlistBlockType::Pattern, 0, 5000, 0).size(), 1u);

  // An end of 2001 takes in b at 2000, and neither schedule nor type filters here, so all four
  // come back.
  const auto empty = schedule->SelectEmptyBlocks(1000, 2001);
  ASSERT_EQ(empty.size(), 4u);
  for (const auto& e : empty) EXPECT_TRUE(e.block_json.empty());

  b.block_json = L"{\"x\":\"it's\"}";
  // Moves b from 2000 into the period, so the same select now finds two blocks, with b last by
  // time as well as by id.
  b.block_date_time = 1100;
  const uint64_t stamp = schedule->UpdateBlock(b);
  // pattern was inserted last and so had the highest stamp until this update.
  EXPECT_GT(stamp, pattern.time_stamp);
  in = schedule->SelectBlocks(1, PlistBlockType::Block, 1000, 2000, 0);
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(in.back().block_json, b.block_json);
  EXPECT_EQ(in.back().time_stamp, stamp);

  b.block_id = 99999;
  EXPECT_EQ(schedule->UpdateBlock(b), 0u);  // unknown id: no row
}

TEST_F(DbScheduleTest, DeleteBlocksOfTheScheduleOnlyAndAllOrNone) {
  const uint32_t a = Insert(Block(1, 0)), b = Insert(Block(2, 0)), c = Insert(Block(1, 0));
  // b belongs to schedule 2: it is passed over, and the call still succeeds.
  EXPECT_TRUE(schedule->DeleteBlocks(1, {a, b, c}));
  EXPECT_EQ(pg.QueryValue(db, "select string_agg(id::text, ',') from blocks"), std::to_string(b));
  ErrInfo none(__func__, __FILE__, __LINE__);
  EXPECT_FALSE(schedule->DeleteBlocks(1, {}, &none));
  EXPECT_EQ(none.GetErrorStr(), L"no block ids");

  const uint32_t d = Insert(Block(1, 0)), e = Insert(Block(1, 0));
  // The trigger refuses only e, so d could be deleted on its own. That d is still there at the end
  // shows the whole statement was undone.
  pg.Exec(db,
          "create function refuse() returns trigger language plpgsql as $$ begin raise exception 'refused'; end $$;"
          "create trigger refuse before delete on blocks for each row when (old.id = " +
              std::to_string(e) + ") execute function refuse()");
  ErrInfo err(__func__, __FILE__, __LINE__);
  EXPECT_FALSE(schedule->DeleteBlocks(1, {d, e}, &err));
  // The caller gets a general message; the database's own words go to the log.
  EXPECT_EQ(err.GetErrorStr(), L"Database query failed");
  EXPECT_EQ(LoggedFor(L"refused"), 1u);
  EXPECT_EQ(pg.QueryValue(db, "select count(*) from blocks where id = " + std::to_string(d)), "1");
}

TEST_F(DbScheduleTest, EmptyIdListOpensNoSession) {
  // Nothing is expected to listen on port 1, so any attempt to open a session fails and shows.
  settings.connection_string = "host=127.0.0.1 port=1 dbname=x user=postgres";
  auto dead = MakeSchedule();
  // Drops what was logged up to here, so that the count below covers only the calls on dead.
  log->Clear();
  ErrInfo err(__func__, __FILE__, __LINE__);
  EXPECT_TRUE(dead->GetBlocksContent({}, &err).empty());
  EXPECT_TRUE(err.IsOk());
  EXPECT_EQ(LoggedFor(L"DbSchedule::"), 0u);  // a session would have failed and logged
  // The counter-check: a single id does need a session, and the call fails, so the silence above
  // was not due to a working connection.
  EXPECT_TRUE(dead->GetBlocksContent({1}, &err).empty());
  EXPECT_FALSE(err.IsOk());
}

TEST_F(DbScheduleTest, InsertWithoutRowFails) {
  testing_fs::TempFolder tmp;
  // A valid statement that returns no row unless its condition holds. {%1} is the schedule id, 1
  // in the failing calls; in the play log statement the schedule id is the third value, hence
  // {%3}.
  std::ofstream(tmp.Path("Query_InsertBlock.sql")) << "select 1::int4, 2::int8 where {%1} = 0";
  std::ofstream(tmp.Path("Query_InsertPattern.sql")) << "select 1::int4, 2::int8 where {%1} = 0";
  std::ofstream(tmp.Path("Query_InsertPlayLogInfo.sql")) << "select 1::int4 where {%3} = 0";
  settings.query_folder = tmp.PathW("");
  // Made after the folder was set, so that it uses the files above.
  auto fake = MakeSchedule();
  ScheduleBlock block = Block(1, 0);
  // A value other than the default, to show that a failed insert leaves the id alone.
  block.block_id = 9;
  EXPECT_FALSE(fake->InsertBlock(block));
  EXPECT_EQ(block.block_id, 9u);
  EXPECT_EQ(block.time_stamp, 0u);
  SchedulePattern pattern;
  pattern.schedule_id = 1;
  EXPECT_FALSE(fake->InsertPattern(pattern));
  EXPECT_EQ(pattern.id, 0u);
  ElemPlayLogInfo info;
  info.schedule_id = 1;
  EXPECT_FALSE(fake->InsertPlayLogInfo(info));
  EXPECT_EQ(LoggedFor(L"the statement returned no row"), 3u);
  // Now {%1} = 0 holds and the same file returns its row, so the failures before came from the
  // missing row and not from the file.
  pattern.schedule_id = 0;
  EXPECT_TRUE(fake->InsertPattern(pattern));
  EXPECT_EQ(pattern.id, 1u);
}

TEST_F(DbScheduleTest, BlockReadingRules) {
  testing_fs::TempFolder tmp;
  // deleted 5, optionals 0 or empty; then a row with a NULL mandatory column ends the read.
  std::ofstream(tmp.Path("Query_GetBlocksContent.sql"))
      << "select * from (values (1, 7, 10::int8, 3::int8, 'a''''b', 1, 5, 0, 0, '', 0),"
         " (2, 7, 10::int8, 3::int8, 'j', 2, 0, null, null, null, null),"
         " (3, 7, 10::int8, 3::int8, null, 1, 0, 1, 1, 'o', 1)) v where column1 in ({%1})";
  std::ofstream(tmp.Path("Query_SelectBlocks.sql"))  // a 64-bit id where 32 bits are read
      << "select 1::int8, 7, 10::int8, 3::int8, 'j', 1, 0, 0, 0, '', 0";
  // Nine columns, one fewer than a row without JSON needs.
  std::ofstream(tmp.Path("Query_SelectEmptyBlocks.sql")) << "select 1, 7, 10::int8, 3::int8, 1, 0, 0, 0, ''";
  // Returns the asked id as the count, so ids 1, 2 and 0 test the counts 1, 2 and 0.
  std::ofstream(tmp.Path("Query_CheckSchedule.sql")) << "select {%1}::int4";
  settings.query_folder = tmp.PathW("");
  auto fake = MakeSchedule();
  ErrInfo err(__func__, __FILE__, __LINE__);
  // The third row has a NULL where the JSON belongs. The read stops there, the two blocks before
  // it are kept, and err is set.
  const auto blocks = fake->GetBlocksContent({1, 2, 3}, &err);
  ASSERT_EQ(blocks.size(), 2u);
  // Any value but 0 in the deleted column means deleted, here 5.
  EXPECT_TRUE(blocks.front().deleted);
  EXPECT_EQ(blocks.front().block_json, L"a''b");  // as stored
  EXPECT_FALSE(blocks.front().pattern_id);
  EXPECT_FALSE(blocks.front().total_elems);
  EXPECT_FALSE(blocks.front().ddb_owner);
  EXPECT_FALSE(blocks.front().ddb_id);
  EXPECT_EQ(blocks.back().plist_type, PlistBlockType::Pattern);
  EXPECT_FALSE(blocks.back().pattern_id);
  EXPECT_EQ(err.GetErrorStr(), L"Database query failed");
  EXPECT_EQ(LoggedFor(L"Null value"), 1u);
  ErrInfo kind(__func__, __FILE__, __LINE__);
  EXPECT_TRUE(fake->SelectBlocks(7, PlistBlockType::Block, 0, 1, 0, &kind).empty());
  EXPECT_FALSE(kind.IsOk());
  // A short row is dropped rather than failing the call.
  EXPECT_TRUE(fake->SelectEmptyBlocks(0, 1).empty());  // 9 columns: skipped
  EXPECT_TRUE(fake->IsScheduleExists(1));
  EXPECT_FALSE(fake->IsScheduleExists(2));  // a count of 2 is no answer
  EXPECT_FALSE(fake->IsScheduleExists(0));
}

TEST_F(DbScheduleTest, Patterns) {
  const std::wstring names[] = {L"it's", L"a''b", L"'; drop table blocks; --", L"\U0001F600"};
  std::vector<SchedulePattern> stored;
  for (size_t i = 0; i < std::size(names); ++i) {
    SchedulePattern p;
    // The first two patterns go to schedule 1, the other two to schedule 2.
    p.schedule_id = i < 2 ? 1 : 2;
    p.name = names[i];
    // Patterns 1 and 3 get dates, 0 and 2 none, so each schedule has one of both kinds.
    if (i % 2) {
      p.start_date = 1500000000123;
      p.end_date = 253402300799999;
    }
    p.month_num = 1;
    p.week_num = 2;
    p.week_day = 3;
    p.day_or_month_num = 4;
    ASSERT_TRUE(schedule->InsertPattern(p));
    EXPECT_NE(p.id, 0u);
    stored.push_back(p);
  }
  const auto all = schedule->SelectPatterns(0);
  ASSERT_EQ(all.size(), stored.size());
  // Walks both lists side by side, so the select has to return the patterns in the order they were
  // inserted.
  auto it = all.begin();
  for (const auto& p : stored) {
    EXPECT_EQ(it->name, p.name);
    EXPECT_EQ(it->start_date, p.start_date);  // without dates reads back without
    EXPECT_EQ(it->end_date, p.end_date);
    EXPECT_EQ(it->time_stamp, p.time_stamp);
    EXPECT_EQ(it->day_or_month_num, 4u);
    ++it;
  }
  EXPECT_EQ(schedule->SelectPatterns(2).size(), 2u);
  SchedulePattern p = stored[0];
  p.name = L"renamed";
  p.start_date = 0;  // 0 is stored as 1970 and reads back absent
  const uint64_t stamp = schedule->UpdatePattern(p);
  // An update takes a stamp newer than that of the last insert.
  EXPECT_GT(stamp, stored.back().time_stamp);
  const auto one = schedule->SelectPatterns(1);
  // The updated pattern keeps its place at the front of its schedule's list.
  EXPECT_EQ(one.front().name, L"renamed");
  EXPECT_FALSE(one.front().start_date);
  EXPECT_TRUE(schedule->DeletePattern(p.id));
  EXPECT_EQ(schedule->SelectPatterns(1).size(), 1u);
  p.id = 9999;
  // An id that no pattern has gives 0, as with blocks.
  EXPECT_EQ(schedule->UpdatePattern(p), 0u);
}

TEST_F(DbScheduleTest, PlayLog) {
  ElemPlayLogInfo info;
  // Nanoseconds; the check below expects them cut to .123 seconds.
  info.play_time = DateTime::Time(1'500'000'000'123'456'789);
  info.ras_guid = L"it's";
  info.block_id = L"'; drop table play_log; --";
  // The largest 32-bit id, which a signed 32-bit column could not hold.
  info.schedule_id = 4294967295u;
  info.is_background_video = true;
  // Set although the insert binds no such value: the record is stored all the same.
  info.play_finished = DateTime::Time(1);
  ASSERT_TRUE(schedule->InsertPlayLogInfo(info));
  EXPECT_NE(info.id, 0u);
  // Read with direct SQL, as DbSchedule has no select for the play log.
  const std::string where = " from play_log where id = " + std::to_string(info.id);
  EXPECT_EQ(pg.QueryValue(db, "select play_time::text" + where), "2017-07-14 02:40:00.123");
  EXPECT_EQ(pg.QueryValue(db, "select is_background_video::text" + where), "1");
  EXPECT_EQ(pg.QueryValue(db, "select ras_guid" + where), "it's");
  EXPECT_EQ(pg.QueryValue(db, "select block_id" + where), "'; drop table play_log; --");
  EXPECT_EQ(pg.QueryValue(db, "select schedule_id::text" + where), "4294967295");
  // block_time was left unset and is stored as the start of 1970, not as NULL, whereas the unset
  // optional in the next check is stored as NULL.
  EXPECT_EQ(pg.QueryValue(db, "select block_time::text" + where), "1970-01-01 00:00:00");
  EXPECT_EQ(pg.QueryValue(db, "select coalesce(mag_paket_id::text, 'null')" + where), "null");
}

TEST_F(DbScheduleTest, UniqueElems) {
  // Its element Z must not show up in any result once the block is deleted below.
  const uint32_t deleted = Insert(Block(1, 1000, LR"({"root":{"ELEM":["Z"]}})"));
  // An array may mix texts and objects; the object is expected back as its JSON text.
  Insert(Block(1, 1000, LR"({"root":{"ELEM":["B","A",{"x":1}]}})"));
  // Repeats B, which must appear once, and adds an empty text, which must not appear.
  Insert(Block(2, 1500, LR"({"root":{"ELEM":["B",""]}})"));
  // This block and the next two hold no list under root.ELEM: a number, a text that is not JSON,
  // and an ELEM outside root. They add nothing and must not fail the statement.
  Insert(Block(1, 1600, LR"({"root":{"ELEM":5}})"));
  Insert(Block(1, 1700, L"not json"));
  Insert(Block(1, 1800, LR"({"ELEM":["top"]})"));
  // Lies exactly on the excluded end of the first period, so Y appears only in the select over all
  // time.
  Insert(Block(1, 5000, LR"({"root":{"ELEM":["Y"]}})"));
  ASSERT_TRUE(schedule->DeleteBlocks(1, {deleted}));
  // The space after the colon is how PostgreSQL's jsonb writes an object as text.
  const std::set<std::wstring> expected{L"A", L"B", L"{\"x\": 1}"};
  EXPECT_EQ(schedule->GetUniqueScheduleElems(1000, 5000), expected);
  auto all = expected;
  all.insert(L"Y");
  EXPECT_EQ(schedule->GetUniqueScheduleElems(0, 0), all);
  // Only (0, 0) means all time; with an end of 5 a start of 0 is an ordinary one, and no block
  // lies in that period.
  EXPECT_TRUE(schedule->GetUniqueScheduleElems(0, 5).empty());
  EXPECT_EQ(LoggedFor(L"DbSchedule::"), 0u);
}

// Times no database timestamp holds select what lies within the times it holds: no statement
// fails on its interval arithmetic.
TEST_F(DbScheduleTest, PeriodsPastTheDatabaseTimesAreCut) {
  Insert(Block(1, 1000, LR"({"root":{"ELEM":["A"]}})"));
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min(), kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    int64_t from, to;
    size_t found;
  };
  // In order: everything, a sliver below the limits, a sliver above them, a reversed period, and
  // one open end on either side. The block at 1000 is just inside both of the last two, through
  // the excluded end 1001 and the included start 1000.
  for (const Case& c : {Case{kMin, kMax, 1}, Case{kMin, kMin + 1, 0}, Case{kMax - 1, kMax, 0}, Case{kMax, kMin, 0},
                        Case{kMin, 1001, 1}, Case{1000, kMax, 1}}) {
    // One ErrInfo for each select, so that an error in one cannot be hidden by another.
    ErrInfo elems(__func__, __FILE__, __LINE__), blocks(__func__, __FILE__, __LINE__),
        empty(__func__, __FILE__, __LINE__);
    EXPECT_EQ(schedule->GetUniqueScheduleElems(c.from, c.to, &elems).size(), c.found) << c.from << " " << c.to;
    EXPECT_EQ(schedule->SelectBlocks(1, PlistBlockType::Block, c.from, c.to, 0, &blocks).size(), c.found);
    EXPECT_EQ(schedule->SelectEmptyBlocks(c.from, c.to, &empty).size(), c.found);
    // Finding nothing is a valid answer, so the cases with 0 blocks must leave no error either.
    EXPECT_TRUE(elems.IsOk() && blocks.IsOk() && empty.IsOk()) << elems.GetErrorStr() << blocks.GetErrorStr();
  }
  EXPECT_EQ(LoggedFor(L"DbSchedule::"), 0u);
}

// A client text without a UTF-8 form is refused before any session, in plain words; the
// library's text only in the log.
TEST_F(DbScheduleTest, ClientTextThatIsNotUnicodeIsRefused) {
  ErrInfo err(__func__, __FILE__, __LINE__);
  // 0xD800 is half of a surrogate pair; alone it is no character and has no UTF-8 form.
  EXPECT_EQ(schedule->GetBlockId(1, 1, std::wstring(1, static_cast<wchar_t>(0xD800)), &err), 0u);
  EXPECT_EQ(err.GetErrorStr(), L"Text is not valid Unicode");
  EXPECT_EQ(LoggedFor(L"DbSchedule::GetBlockId: text value is not valid Unicode"), 1u);
}

}  // namespace
}  // namespace DbEngine
