// engine_fixture.h
//
// Test helper: a fresh database with the service schema on the process's throwaway cluster,
// the settings to reach it, and a recording log that is also the process log.
//
//   class MyTest : public testing_db::EngineFixture {};
//   TEST_F(MyTest, X) { auto engine = MakeEngine(); ... log->Records() ... }
//
// One fixture per test, on the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/file_path.h"
#include "base/testing/recording_debug_log.h"
#include "dbengine/db_engine_base.h"
#include "dbengine/db_schedule.h"
#include "dbengine/testing/pg_cluster.h"

namespace testing_db {

// The sql folder that the build copies beside the test executable.
inline std::string SqlFolder() {
  return fs::GetFileParentPath(fs::GetRunningModuleName(true, true, 0)) + "/sql";
}

// A connection string to a loopback port where nothing listens.
inline std::string DeadConnectionString() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return "host=127.0.0.1 port=" + std::to_string(ntohs(addr.sin_port)) + " dbname=x user=postgres";
}

class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    db = pg.CreateDatabase();
    pg.ExecFile(db, SqlFolder() + "/schema.sql");
    settings.server_type = VelmarDbServiceCommon::DbServerType::Postgresql;
    settings.connection_string = pg.ConnectionString(db);
  }

  std::shared_ptr<DbEngine::DbEngineBase> MakeEngine(DbEngine::DbEngineBase::Clock clock = {}) {
    return std::make_shared<DbEngine::DbEngineBase>(settings, log.log(), std::move(clock));
  }
  std::shared_ptr<DbEngine::DbSchedule> MakeSchedule(DbEngine::DbEngineBase::Clock clock = {}) {
    return std::make_shared<DbEngine::DbSchedule>(MakeEngine(std::move(clock)), log.log());
  }
  // Records that name the operation, e.g. "DbSchedule::InsertBlock".
  size_t LoggedFor(const std::wstring& name) const {
    size_t n = 0;
    for (const auto& r : log->Records()) n += r.find(name) != std::wstring::npos;
    return n;
  }

  testing_pg::PgCluster& pg = testing_pg::PgCluster::Instance();
  std::string db;
  DbEngine::DbSettings settings;
  testing_log::ScopedProcessLog log;
};

}  // namespace testing_db
