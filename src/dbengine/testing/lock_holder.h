// lock_holder.h
//
// Test helper: a session of its own on the test's cluster that keeps a lock until it ends, and
// how many other sessions wait for a table's lock.
//
//   testing_pg::LockHolder holder(pg, db);
//   ASSERT_NO_FATAL_FAILURE(holder.Exec("begin; lock table blocks in access exclusive mode"));
//   WaitUntil([&] { return testing_pg::LockHolder::WaitingOn(pg, db, "blocks") >= 2; });
//
// One thread at a time.
#pragma once

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <memory>
#include <string>

#include "dbengine/testing/pg_cluster.h"

namespace testing_pg {

class LockHolder {
 public:
  LockHolder(const PgCluster& pg, const std::string& db)
      : _conn(PQconnectdb(pg.ConnectionString(db).c_str()), &PQfinish) {}
  void Exec(const std::string& sql) {
    std::unique_ptr<PGresult, decltype(&PQclear)> res(PQexec(_conn.get(), sql.c_str()), &PQclear);
    const auto status = PQresultStatus(res.get());
    ASSERT_TRUE(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) << PQerrorMessage(_conn.get());
  }
  // Sessions that wait for a lock on `table`.
  static int WaitingOn(const PgCluster& pg, const std::string& db, const std::string& table) {
    return std::stoi(
        pg.QueryValue(db, "select count(*) from pg_locks where relation = '" + table + "'::regclass and not granted"));
  }

 private:
  std::unique_ptr<PGconn, decltype(&PQfinish)> _conn;
};

}  // namespace testing_pg
