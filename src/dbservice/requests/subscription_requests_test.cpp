// Play-log and settings subscriptions through the running service: pushes reach the
// subscribed clients only, once per subscription, and stop with the unsubscription.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/testing/wait_until.h"
#include "dbservice/event_manager.h"
#include "dbservice/testing/post_gate.h"
#include "dbservice/testing/stored_data_fixture.h"

namespace VelmarDbService {
namespace {

using dbservice_testing::StoredDataFixture;
using dbservice_testing::WireClient;

// A client that keeps the change events it is sent while it waits for its replies.
struct Listener {
  std::unique_ptr<WireClient> c;
  std::vector<JSON::Value> events;  // in arrival order, not yet taken

  JSON::Value Ask(const std::string& json, int msgId) {
    c->Send(json);
    return Until([msgId](const JSON::Value& v) { return WireClient::Number(v, L"ack_msg_id") == msgId; });
  }

  // The events received up to and including the first that holds (which must come).
  std::vector<JSON::Value> EventsThrough(const std::function<bool(const JSON::Value&)>& last) {
    std::vector<JSON::Value> taken;
    for (;;) {
      while (events.empty()) {
        JSON::Value v = Until([](const JSON::Value&) { return false; }, true);
        if (v.Type() == JSON::Undefined) {
          ADD_FAILURE() << "no awaited event within the wait";
          return taken;
        }
      }
      taken.push_back(events.front());
      events.erase(events.begin());
      if (last(taken.back())) return taken;
    }
  }

 private:
  // The first message that holds; events on the way are kept (with untilEvent, the first event
  // ends the wait). Undefined after 30 s.
  JSON::Value Until(const std::function<bool(const JSON::Value&)>& wanted, bool untilEvent = false) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return JSON::Value();
      JSON::Value v = c->Receive(left);
      if (v.Type() == JSON::Undefined) return v;
      const std::wstring name = WireClient::Text(v, L"msg");
      if (name == L"settings_changed_event" || name == L"elem_play_info_event") {
        events.push_back(v);
        if (untilEvent) return v;
      }
      if (wanted(v)) return v;
    }
  }
};

std::string Msg(const std::string& name, int id, const std::string& extra = "") {
  return "{\"msg\":\"" + name + "\",\"msg_id\":" + std::to_string(id) + extra + "}";
}

std::string WriteSetting(int id, const std::string& key, const std::string& text,
                         const std::string& flags = ",\"with_data_notify\":true") {
  return Msg("insert_or_update_settings_msg", id,
             ",\"key\":\"" + key + "\",\"storage_type\":\"DiskStorage\",\"type\":\"TextSettings\",\"text_data\":\"" +
                 text + "\"" + flags);
}

std::string Unsubscribe(const std::string& kind, int id, int64_t handle) {
  return Msg("unsubscribe_" + kind + "_request", id, ",\"handle_id\":" + std::to_string(handle));
}

// (event name, key or ph_id, subscriber id) of each event, for comparing lists whole.
std::vector<std::wstring> Summary(const std::vector<JSON::Value>& events) {
  std::vector<std::wstring> out;
  for (const auto& e : events) {
    const std::wstring name = WireClient::Text(e, L"msg");
    const std::wstring what = name == L"settings_changed_event" ? WireClient::Text(e, L"key")
                                                                : std::to_wstring(WireClient::Number(e, L"ph_id"));
    out.push_back(name + L" " + what + L" " + std::to_wstring(WireClient::Number(e, L"subscriber_id")));
  }
  return out;
}

bool IsSettingsEvent(const JSON::Value& v, const std::wstring& key) {
  return WireClient::Text(v, L"msg") == L"settings_changed_event" && WireClient::Text(v, L"key") == key;
}

// A receiver whose deliveries wait at its gate until the test opens it.
struct HeldReceiver : IEventReceiver {
  void PostMessage(const std::shared_ptr<VelmarDbServiceCommon::DbServiceEvent>&) const override { gate.Pass(); }
  dbservice_testing::PostGate gate;
};

class SubscriptionRequestsTest : public StoredDataFixture {
 protected:
  Listener Client(const std::string& id) { return Listener{LoggedIn(id), {}}; }

  int64_t Subscribe(Listener& l, const std::string& kind, int id) {
    const JSON::Value reply = l.Ask(Msg("subscribe_" + kind + "_request", id), id);
    EXPECT_EQ(WireClient::Text(reply, L"msg"), L"subscribe_" + std::wstring(kind.begin(), kind.end()) + L"_result");
    return WireClient::Number(reply, L"handle_id");
  }
};

TEST_F(SubscriptionRequestsTest, SettingsChangesReachEachSubscriptionUntilItIsCancelled) {
  Start();
  Listener a = Client("a"), b = Client("b"), writer = Client("w");
  const int64_t h1 = Subscribe(a, "settings_changes", 2);
  const int64_t h2 = Subscribe(a, "settings_changes", 3);
  EXPECT_GT(h1, 0);
  EXPECT_EQ(h1, h2);  // an identical subscription is the one held: one message per change

  EXPECT_EQ(
      Whole(writer.Ask(WriteSetting(2, "k1", "hé"), 2)),
      LR"({"ack_msg_id":2,"client_id":"","msg":"insert_or_update_settings_result","result":true,"time_stamp":0})");
  const auto first = a.EventsThrough(
      [&](const JSON::Value& v) { return IsSettingsEvent(v, L"k1") && WireClient::Number(v, L"subscriber_id") == h2; });
  ASSERT_EQ(Summary(first), (std::vector<std::wstring>{L"settings_changed_event k1 " + std::to_wstring(h1)}));
  EXPECT_EQ(WireClient::Text(first[0], L"text_data"), L"hé");

  // Another session's handle is answered "ok" and kept; a's own, held twice, stays once.
  EXPECT_EQ(Whole(b.Ask(Unsubscribe("settings_changes", 4, h1), 4)), LR"({"ack_msg_id":4,"msg":"ok"})");
  EXPECT_EQ(Whole(a.Ask(Unsubscribe("settings_changes", 5, h2), 5)), LR"({"ack_msg_id":5,"msg":"ok"})");
  writer.Ask(WriteSetting(3, "k2", "x", ""), 3);  // no data asked for
  const auto second = a.EventsThrough([](const JSON::Value& v) { return IsSettingsEvent(v, L"k2"); });
  ASSERT_EQ(Summary(second), (std::vector<std::wstring>{L"settings_changed_event k2 " + std::to_wstring(h1)}));
  EXPECT_EQ(second[0].Find(L"text_data"), nullptr);
  // A write refused (the file is there) announces nothing.
  EXPECT_EQ(
      Whole(writer.Ask(WriteSetting(5, "k2", "other", ",\"fail_if_exists\":true,\"with_data_notify\":true"), 5)),
      LR"({"ack_msg_id":5,"client_id":"","msg":"insert_or_update_settings_result","result":false,"time_stamp":0})");

  // k2 is delivered (a has it), so b's subscription can only hear k3: whatever b heard before
  // it comes first. k3 also shows that a heard nothing more of k2 and nothing of the refused write.
  const int64_t hb = Subscribe(b, "settings_changes", 6);
  writer.Ask(WriteSetting(4, "k3", "y"), 4);
  const auto third = a.EventsThrough([](const JSON::Value& v) { return IsSettingsEvent(v, L"k3"); });
  EXPECT_EQ(Summary(third), (std::vector<std::wstring>{L"settings_changed_event k3 " + std::to_wstring(h1)}));
  const auto atB = b.EventsThrough([](const JSON::Value& v) { return IsSettingsEvent(v, L"k3"); });
  EXPECT_EQ(Summary(atB), (std::vector<std::wstring>{L"settings_changed_event k3 " + std::to_wstring(hb)}));
}

// A delivery that takes long (one slow client, or a great many subscriptions) holds up no
// login, no subscribing and no session's end: the brain thread does those.
TEST_F(SubscriptionRequestsTest, ADeliveryHeldAtOneClientHoldsUpNeitherTheBrainNorOtherClients) {
  Start();
  HeldReceiver held;
  const std::shared_ptr<EventManager> events = brain->GetEventManager();
  auto sub = std::make_shared<SettingsSubscribeInfo>();
  sub->client = &held;
  ASSERT_EQ(events->Subscribe(sub), 1u);  // delivered to first
  struct Release {
    HeldReceiver& held;
    EventManager& events;
    ~Release() {
      held.gate.Open();
      events.UnsubscribeAll(&held);
    }
  } release{held, *events};
  Listener leaving = Client("leaving"), writer = Client("w");
  Subscribe(leaving, "settings_changes", 2);
  writer.Ask(WriteSetting(2, "k", "v"), 2);
  ASSERT_TRUE(held.gate.WaitReached()) << "the delivery never reached the held receiver";
  leaving.c.reset();               // the brain ends the session and its subscriptions
  Listener late = Client("late");  // the login is answered
  EXPECT_GT(Subscribe(late, "settings_changes", 3), 1);
  EXPECT_EQ(WireClient::Text(writer.Ask(Msg("select_networks", 4), 4), L"msg"), L"select_networks_result");
  if (HasFailure()) return;  // held up: asking the manager would wait for the delivery too
  EXPECT_TRUE(testing_wait::WaitUntil([&] { return events->SubscriptionCount() == 2; }))
      << "the leaving session's end waits for the delivery";
}

TEST_F(SubscriptionRequestsTest, PlayedElementsReachPlayLogSubscribersOnly) {
  Start();
  Listener player = Client("p"), settingsOnly = Client("s"), reporter = Client("r"), other = Client("o");
  const int64_t hp = Subscribe(player, "elem_play_info", 2);
  const int64_t hps = Subscribe(player, "settings_changes", 3);  // carries the barrier
  const int64_t hs = Subscribe(settingsOnly, "settings_changes", 2);

  EXPECT_EQ(Whole(reporter.Ask(Msg("elem_play_log_msg", 2, ",\"ph_id\":3,\"block_id\":\"b7\""), 2)),
            LR"({"ack_msg_id":2,"msg":"ok"})");
  const auto first = player.EventsThrough([](const JSON::Value& v) { return WireClient::Number(v, L"ph_id") == 3; });
  ASSERT_EQ(Summary(first), (std::vector<std::wstring>{L"elem_play_info_event 3 " + std::to_wstring(hp)}));
  EXPECT_EQ(std::to_string(WireClient::Number(first[0], L"id")),
            pg.QueryValue(db, "select id from play_log where ph_id = 3"));

  // Another session cannot cancel it; the player's own cancellation ends it.
  EXPECT_EQ(Whole(other.Ask(Unsubscribe("elem_play_info", 3, hp), 3)), LR"({"ack_msg_id":3,"msg":"ok"})");
  reporter.Ask(Msg("elem_play_log_msg", 3, ",\"ph_id\":4"), 3);
  // Delivery is asynchronous: ph 4 must have arrived before the cancellation.
  const auto second = player.EventsThrough([](const JSON::Value& v) { return WireClient::Number(v, L"ph_id") == 4; });
  EXPECT_EQ(Summary(second), (std::vector<std::wstring>{L"elem_play_info_event 4 " + std::to_wstring(hp)}));
  EXPECT_EQ(Whole(player.Ask(Unsubscribe("elem_play_info", 4, hp), 4)), LR"({"ack_msg_id":4,"msg":"ok"})");
  reporter.Ask(Msg("elem_play_log_msg", 4, ",\"ph_id\":5"), 4);
  reporter.Ask(WriteSetting(5, "done", "z"), 5);

  // The settings change, queued after ph 5, shows that ph 5 went to nobody.
  const auto later = player.EventsThrough([](const JSON::Value& v) { return IsSettingsEvent(v, L"done"); });
  EXPECT_EQ(Summary(later), (std::vector<std::wstring>{L"settings_changed_event done " + std::to_wstring(hps)}));
  const auto atSettings = settingsOnly.EventsThrough([](const JSON::Value& v) { return IsSettingsEvent(v, L"done"); });
  EXPECT_EQ(Summary(atSettings), (std::vector<std::wstring>{L"settings_changed_event done " + std::to_wstring(hs)}));
}

}  // namespace
}  // namespace VelmarDbService
