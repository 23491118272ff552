// service_fixture.h
//
// Test helper: the whole service in the test process over a fresh database of the process's
// throwaway PostgreSQL cluster: a brain with a temporary storage root whose "ServiceConfig"
// names that database and a free client port, started and stopped by the fixture.
//
//   class LoginTest : public dbservice_testing::ServiceFixture {};
//   TEST_F(LoginTest, X) { StartService(); WireClient c(port); ... }
//
// One fixture per test, on the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/testing/temp_folder.h"
#include "core/testing/brain_fixture.h"
#include "dbengine/testing/engine_fixture.h"
#include "dbengine/testing/pg_cluster.h"
#include "dbservice/db_service_brain.h"
#include "dbservice/run_service.h"
#include "dbservice/service_config.h"
#include "dbservice/testing/local_service_config.h"
#include "dbservice/testing/wire_client.h"

namespace dbservice_testing {

class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    core_test::ProcessLog()->Clear();
    core_test::ProcessLog()->ClearStreams();
    db = pg.CreateDatabase();
    pg.ExecFile(db, testing_db::SqlFolder() + "/schema.sql");
    port = FreePort();
  }
  void TearDown() override { StopService(); }

  // The "ServiceConfig" the service starts with.
  std::shared_ptr<VelmarDbService::ServiceConfigValue> Config() const {
    return LocalServiceConfig(port, db, pg.Port());
  }

  Core::BaseBrainInfo Info(std::shared_ptr<const Storage::ValueBase> config) const {
    Core::BaseBrainInfo info = VelmarDbService::ServiceBrainInfo();
    info.storageRootPath = std::wstring(tmp.Root().begin(), tmp.Root().end());
    if (config) info.initialValues.push_back({VelmarDbService::ServiceConfigTypeId, std::move(config)});
    return info;
  }

  ErrInfo InitService(std::shared_ptr<const Storage::ValueBase> config) {
    brain = std::make_unique<VelmarDbService::Brain>(Info(std::move(config)));
    return brain->Init();
  }

  // With the "ServiceConfig" given, or Config().
  void StartService(std::shared_ptr<const Storage::ValueBase> config = nullptr) {
    ErrInfo err = InitService(config ? std::move(config) : Config());
    ASSERT_TRUE(err.IsOk()) << err.Silent().GetErrorText();
    ASSERT_TRUE(brain->Start().IsOk());
    started = true;
    // Queued behind the started event: the listener is up when this returns.
    brain->DoVoidFuncSync([] {});
  }

  void StopService() {
    if (!brain) return;
    if (started) brain->Stop();
    brain->Deinit();
    brain.reset();
    started = false;
  }

  // A client logged in as the id; the reply checked.
  // `from`: the loopback address to connect from, or null.
  std::unique_ptr<WireClient> LoggedIn(const std::string& id, const char* from = nullptr) {
    auto c = std::make_unique<WireClient>(port, from);
    c->Send(c->Login(id, 1));
    JSON::Value reply = c->Receive();
    EXPECT_EQ(WireClient::Text(reply, L"msg"), L"success_login_result") << id;
    return c;
  }

  testing_pg::PgCluster& pg = testing_pg::PgCluster::Instance();
  std::string db;
  int port = 0;
  testing_fs::TempFolder tmp;
  std::unique_ptr<VelmarDbService::Brain> brain;
  bool started = false;
};

}  // namespace dbservice_testing
