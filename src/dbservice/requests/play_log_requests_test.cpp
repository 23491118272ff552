// The play log through the running service: a record stored, or refused by the database.
#include <gtest/gtest.h>

#include "dbservice/testing/stored_data_fixture.h"

namespace VelmarDbService {
namespace {

using dbservice_testing::WireClient;

class PlayLogRequestsTest : public dbservice_testing::StoredDataFixture {};

TEST_F(PlayLogRequestsTest, PlayLogIsStoredOrRefused) {
  // Lets the database itself refuse one chosen record: ph_id 666 breaks the check, while 3 passes
  // it.
  pg.Exec(db, "alter table play_log add constraint refuse_666 check (ph_id <> 666)");
  Start();
  auto c = LoggedIn("c1");
  EXPECT_EQ(Whole(Ask(*c, R"({"msg":"elem_play_log_msg","msg_id":2,"ph_id":3,"block_id":"b7"})", 2)),
            LR"({"ack_msg_id":2,"msg":"ok"})");
  // Read straight from the table, so the "ok" is backed by a stored row.
  EXPECT_EQ(pg.QueryValue(db, "select block_id from play_log where ph_id = 3"), "b7");
  EXPECT_EQ(Whole(Ask(*c, R"({"msg":"elem_play_log_msg","msg_id":3,"ph_id":666})", 3)),
            LR"({"ack_msg_id":3,"code":0,"msg":"error","txt":"Failed to apply play log info"})");
  // Still the one row of ph_id 3: the refused record left nothing behind.
  EXPECT_EQ(pg.QueryValue(db, "select count(*) from play_log"), "1");
}

}  // namespace
}  // namespace VelmarDbService
