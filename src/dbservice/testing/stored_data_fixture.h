// stored_data_fixture.h
//
// Test helper: the whole service (ServiceFixture) with its settings folder in a SettingsTree
// and its media root in a temporary folder, plus a request/reply call on a WireClient.
//
//   class MyTest : public dbservice_testing::StoredDataFixture {};
//   TEST_F(MyTest, X) { Start(); auto c = LoggedIn("c1"); auto r = Ask(*c, json, 10); }
//
// One fixture per test, on the test's thread.
#pragma once

#include <functional>
#include <string>

#include "dbservice/testing/service_fixture.h"
#include "dbservice/testing/settings_tree.h"

namespace dbservice_testing {

class StoredDataFixture : public ServiceFixture {
 protected:
  using Edit = std::function<void(VelmarDbService::ServiceConfigValue&)>;

  // The service with "LocalRootPath" the tree's settings folder and "RootPath" the media folder.
  void Start(const Edit& edit = {}) {
    auto cfg = Config();
    cfg->LocalRootPath = tree.RootW();
    cfg->RootPath = std::wstring(media.Root().begin(), media.Root().end());
    if (edit) edit(*cfg);
    StartService(cfg);
  }

  // Sends the request and returns the message that acknowledges msgId (pushes skipped);
  // undefined when none came within the wait.
  static JSON::Value Ask(WireClient& c, const std::string& json, int msgId, std::string* attachment = nullptr,
                         std::chrono::milliseconds wait = kWait) {
    c.Send(json);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return JSON::Value();
      std::string att;
      JSON::Value v = c.ReceiveAttached(att, left);
      if (v.Type() == JSON::Undefined) return v;
      if (WireClient::Number(v, L"ack_msg_id") != msgId) continue;
      if (attachment) *attachment = std::move(att);
      return v;
    }
  }

  // The reply as text without its own "msg_id", for comparing whole.
  static std::wstring Whole(JSON::Value v) {
    if (v.Type() != JSON::Object) return L"<no reply>";
    v.Delete(L"msg_id");
    return v.GetString();
  }

  size_t Logged(const std::wstring& part) const {
    size_t n = 0;
    for (const auto& r : core_test::ProcessLog()->Records()) n += r.find(part) != std::wstring::npos;
    return n;
  }

  testing_settings::SettingsTree tree;
  testing_fs::TempFolder media;
};

}  // namespace dbservice_testing
