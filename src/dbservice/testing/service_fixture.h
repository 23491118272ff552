// service_fixture.h
//
// Test helper: the whole service in the test process (InProcessService) as a fixture: the
// process log emptied before each test, the service started by the test and stopped after it.
//
//   class LoginTest : public dbservice_testing::ServiceFixture {};
//   TEST_F(LoginTest, X) { StartService(); WireClient c(port); ... }
//
// One fixture per test, on the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/testing/brain_fixture.h"
#include "dbservice/testing/in_process_service.h"
#include "dbservice/testing/wire_client.h"

namespace dbservice_testing {

class ServiceFixture : public ::testing::Test, public InProcessService {
 protected:
  void SetUp() override {
    core_test::ProcessLog()->Clear();
    core_test::ProcessLog()->ClearStreams();
  }
  void TearDown() override { StopService(); }

  ErrInfo InitService(std::shared_ptr<const Storage::ValueBase> config) { return Init(std::move(config)); }

  // With the "ServiceConfig" given, or Config().
  void StartService(std::shared_ptr<const Storage::ValueBase> config = nullptr) {
    ErrInfo err = Start(config ? std::move(config) : Config());
    ASSERT_TRUE(err.IsOk()) << err.Silent().GetErrorText();
  }

  void StopService() { Stop(); }

  // A client logged in as the id; the reply checked.
  // `from`: the loopback address to connect from, or null.
  std::unique_ptr<WireClient> LoggedIn(const std::string& id, const char* from = nullptr) {
    auto c = std::make_unique<WireClient>(port, from);
    c->Send(c->Login(id, 1));
    JSON::Value reply = c->Receive();
    EXPECT_EQ(WireClient::Text(reply, L"msg"), L"success_login_result") << id;
    return c;
  }
};

}  // namespace dbservice_testing
