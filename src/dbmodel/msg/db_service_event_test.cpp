/*
 * Exercises the service events in both directions: the JSON an event reads and writes itself, and
 * the wire message that GetJsonMsg builds from it. The first two tests reuse one event over its
 * reads, so what an earlier read or assignment left behind is part of the expectation. The fixture
 * tests compare an event's own text with that of its message, then run the conversion while other
 * threads ask the factory for messages.
 */
#include "dbmodel/msg/db_service_event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <typeinfo>
#include <vector>

#include "base/testing/zone_fixture.h"
#include "dbmodel/msg/testing/msg_text.h"

namespace {

using namespace VelmarDbServiceCommon;

// An empty result stands for success, so one comparison checks both the outcome and the exact
// error text.
std::wstring ReadError(DbServiceEvent& event, const wchar_t* text) {
  ErrInfo err = event.Deserialize(testing_msg::Json(text));
  err.Silent();
  return err.GetErrorStr();
}

std::wstring Text(const DbServiceEvent& event) {
  JSON::Value out;
  out.SetTypeObject();
  EXPECT_TRUE(event.Serialize(out).IsOk());
  return out.GetString();
}

TEST(DbServiceEventTest, ChangedBlockNeedsItsBlock) {
  ChangedBlockEvent event;
  EXPECT_EQ(ReadError(event, LR"({"subscriber_id":3,"change_type":"Deleted"})"), L"Block not found");
  EXPECT_EQ(ReadError(event, LR"({"subscriber_id":3,"change_type":"Deleted","block":{}})"), L"");
  EXPECT_EQ(event.subscriber_id, 3u);
  EXPECT_EQ(event.change_type, ChangeType::Deleted);
  EXPECT_TRUE(event.block.IsEmpty());
  // The same event is read again without "change_type": it falls back to Undefined although the
  // read before had set Deleted.
  EXPECT_EQ(ReadError(event, LR"({"block":{}})"), L"");
  EXPECT_EQ(event.subscriber_id, 3u);  // absent: kept
  EXPECT_EQ(event.change_type, ChangeType::Undefined);
}

TEST(DbServiceEventTest, SettingsEventPayloads) {
  SettingsEvent event;
  event.binary = Bytes{9};
  event.text = L"old";
  EXPECT_EQ(ReadError(event, LR"({"key":"k","binary_data":[],"time_stamp":4})"), L"");
  EXPECT_EQ(event.binary, Bytes{9});  // an empty array leaves the bytes
  EXPECT_FALSE(event.text.has_value());
  EXPECT_EQ(Text(event), LR"({"binary_data":[9],"key":"k","subscriber_id":0,"time_stamp":4})");
}

class EventMsgTest : public testing_time::ZoneFixture {
 protected:
  void SetUp() override {
    ZoneFixture::SetUp();
    UseZone("UTC");
  }
};

// Each message holds a copy: a later change to the event does not reach it.
TEST_F(EventMsgTest, GetJsonMsgCopiesTheEvent) {
  ChangedBlockEvent block;
  block.subscriber_id = 7;
  block.block.block_id = 5;
  block.block.total_elems = 3;
  block.change_type = ChangeType::Changed;
  ElemPlayLogInfoEvent play;
  play.subscriber_id = 7;
  play.info.id = 11;
  play.info.ras_guid = L"g";
  SettingsEvent settings;
  settings.subscriber_id = 7;
  settings.key = L"k";
  settings.binary = Bytes{1, 2};

  struct Case {
    DbServiceEvent* event;
    // Held by reference because std::type_info cannot be copied; the objects that typeid names
    // live until the program ends.
    const std::type_info& type;
    const wchar_t* name;
  };
  const Case cases[] = {
      {&block, typeid(Network::JsonMsgBlockChange), L"block_change_event"},
      {&play, typeid(Network::JsonMsgElemPlayInfoEvent), L"elem_play_info_event"},
      {&settings, typeid(Network::JsonMsgSettingsChangedEvent), L"settings_changed_event"},
  };
  for (const auto& c : cases) {
    const std::wstring before = Text(*c.event);
    // The counter's value before the conversion is the id the message must get, which holds only
    // while nothing else constructs messages in between.
    const uint32_t next = Network::JsonMsg::NextMsgId.load();
    auto msg = c.event->GetJsonMsg();
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(typeid(*msg), c.type);
    EXPECT_EQ(msg->Name, c.name);
    EXPECT_EQ(msg->MsgId, next);
    EXPECT_EQ(dynamic_cast<Network::JsonMsgBase&>(*msg).ClientId, L"");
    // Changed after the message is built but before it is written, so a message that merely
    // referred to the event would show 8 and differ from the text taken earlier.
    c.event->subscriber_id = 8;

    JSON::Value out;
    ASSERT_TRUE(msg->Serialize(out).IsOk());
    // With the three envelope members removed, the rest must equal the event's own text.
    out.Delete(L"msg");
    out.Delete(L"msg_id");
    out.Delete(L"client_id");
    EXPECT_EQ(out.GetString(), before) << c.name;
    EXPECT_NE(before.find(L"\"subscriber_id\":7"), std::wstring::npos) << c.name;
  }
  // Flat: "subscriber_id" beside the record's keys.
  auto msg = play.GetJsonMsg();
  // The loop left play.subscriber_id at 8, so a message built now carries 8.
  EXPECT_EQ(testing_msg::Json(testing_msg::Text(*msg))[L"subscriber_id"].GetString(), L"8");
  EXPECT_EQ(testing_msg::Json(testing_msg::Text(*msg))[L"ras_guid"].GetString(), L"\"g\"");
}

// The event sender converts while the network threads build messages by name.
TEST_F(EventMsgTest, EventsAndFactoryOnManyThreads) {
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> lookups;
  for (int t = 0; t < 8; ++t) {
    lookups.emplace_back([&] {
      while (!stop.load()) {
        std::unique_ptr<Network::JsonMsg> m(Network::GetJsonBlockMsgFactory()->CreateJsonMsg(L"block_change_event"));
        if (!m) wrong.fetch_add(1);
      }
    });
  }
  ChangedBlockEvent event;
  for (uint64_t i = 0; i < 2000; ++i) {
    event.subscriber_id = i;
    auto msg = event.GetJsonMsg();
    if (testing_msg::Text(*msg).find(L"\"subscriber_id\":" + std::to_wstring(i)) == std::wstring::npos)
      wrong.fetch_add(1);
  }
  // Must come before the joins, since the lookup loops end only on this flag.
  stop = true;
  for (auto& th : lookups) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
