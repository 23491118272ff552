// The play-log manager alone: what it stores and what it posts for the subscribers.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "dbengine/testing/engine_fixture.h"
#include "dbservice/play_log_manager.h"

namespace VelmarDbService {
namespace {

class PlayLogManagerTest : public testing_db::EngineFixture {};

TEST_F(PlayLogManagerTest, AStoredRecordIsPostedWithItsIdAndEveryFieldARefusedOneNot) {
  // The constraint makes the database itself refuse one ph_id, so the second call below fails in
  // the insert.
  pg.Exec(db, "alter table play_log add constraint refuse_666 check (ph_id <> 666)");
  std::vector<std::shared_ptr<VelmarDbServiceCommon::ElemPlayLogInfoEvent>> posted;
  // This constructor takes the sink alone. The manager calls it before ApplyPlayLogInfo returns,
  // so the vector can be checked without waiting.
  ElemPlayLogManager manager(MakeSchedule(), [&](auto e) { posted.push_back(std::move(e)); });
  VelmarDbServiceCommon::ElemPlayLogInfo info;
  info.ph_id = 3;
  info.elem_plan_start_time = 123456;  // not stored, still announced
  ASSERT_TRUE(manager.ApplyPlayLogInfo(info));
  EXPECT_GT(info.id, 0u);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0]->info.id, info.id);
  EXPECT_EQ(std::to_string(info.id), pg.QueryValue(db, "select id from play_log"));
  EXPECT_EQ(posted[0]->info.elem_plan_start_time, 123456);
  // The manager fills in only the event's info, so subscriber_id keeps its initial 0.
  EXPECT_EQ(posted[0]->subscriber_id, 0u);

  // The same record is sent again, and the count staying at 1 shows that a failed insert returns
  // before posting.
  info.ph_id = 666;
  EXPECT_FALSE(manager.ApplyPlayLogInfo(info));
  EXPECT_EQ(posted.size(), 1u);
}

}  // namespace
}  // namespace VelmarDbService
