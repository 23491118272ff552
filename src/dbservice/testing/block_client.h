// block_client.h
//
// Test helper: a logged-in wire client for the block requests. Ask sends a request and returns
// the message that acknowledges it; pushes that arrive meanwhile are kept for NextPush.
//
//   BlockClient c(port, "ed1");
//   JSON::Value r = c.Ask(R"({"msg":"select_schedule_blocks","msg_id":7,...})");
//   JSON::Value e = c.NextPush();            // undefined after the deadline
//   std::wstring s = BlockClient::Whole(r);  // the text without its "msg_id"
//
// One thread per client.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>

#include "dbservice/testing/wire_client.h"

namespace dbservice_testing {

class BlockClient {
 public:
  BlockClient(int port, const std::string& id) : wire(port) {
    wire.Send(wire.Login(id, 1));
    const JSON::Value reply = wire.Receive();
    EXPECT_EQ(WireClient::Text(reply, L"msg"), L"success_login_result") << id;
  }

  // The reply to the request (its "msg_id" is read from the text); undefined after the wait.
  JSON::Value Ask(const std::string& json, std::chrono::milliseconds wait = kWait) {
    Send(json);
    return Reply(json, wait);
  }
  void Send(const std::string& json) { ASSERT_TRUE(wire.Send(json)); }
  JSON::Value Reply(const std::string& request, std::chrono::milliseconds wait = kWait) {
    JSON::Value parsed;
    JSON::Value::Parse(request, parsed);
    const int64_t id = WireClient::Number(parsed, L"msg_id");
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      JSON::Value v = left.count() > 0 ? wire.Receive(left) : JSON::Value();
      if (v.Type() == JSON::Undefined) {
        ADD_FAILURE() << "no reply to " << request.substr(0, 200);
        return v;
      }
      if (WireClient::Number(v, L"ack_msg_id") == id) return v;
      pushes.push_back(v);
    }
  }

  // The next push, from those kept or the wire; undefined after the wait.
  JSON::Value NextPush(std::chrono::milliseconds wait = kWait) {
    if (!pushes.empty()) {
      JSON::Value v = pushes.front();
      pushes.pop_front();
      return v;
    }
    return wire.Receive(wait);
  }

  static std::wstring Whole(JSON::Value v) {
    if (v.Type() != JSON::Object) return L"<none>";
    v.Delete(L"msg_id");
    return v.GetString();
  }

  WireClient wire;
  std::deque<JSON::Value> pushes;
};

}  // namespace dbservice_testing
