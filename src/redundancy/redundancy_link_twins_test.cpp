#include "redundancy/redundancy_link_twins.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Redundancy::LinkTwins;

// The two links' connections, by address only.
char mainLink, reserveLink;
const void* const kMain = &mainLink;
const void* const kReserve = &reserveLink;

std::shared_ptr<Network::JsonMsg> Msg(uint32_t id, const std::string& attachment = "") {
  auto msg = std::make_shared<Network::JsonMsgOk>();
  msg->MsgId = id;
  msg->Attachment.assign(attachment.begin(), attachment.end());
  return msg;
}

struct DrivenTwins {
  explicit DrivenTwins(size_t maxTexts = 10, size_t maxBytes = 1u << 20)
      : twins(maxTexts, maxBytes, 1000, [this] { return now; }) {}
  // A text of `link` parsed into `msg` (null: its parse gave nothing to deliver).
  std::shared_ptr<Network::JsonMsg> First(const void* link, const std::string& text, std::shared_ptr<Network::JsonMsg> msg) {
    auto stood = twins.Take(link, text);
    if (!stood) twins.Parsed(link, msg);
    return stood;
  }
  uint64_t now = 5'000'000'000;
  LinkTwins twins;
};

// Whichever link is first, the other's byte-identical text gets the first's message, once; the
// same link's repeat, a text differing in one byte and a third copy are parsed.
TEST(LinkTwinsTest, TheFirstsMessageStandsInForItsTwinOnTheOtherLink) {
  DrivenTwins d;
  const auto m1 = Msg(1), m2 = Msg(2), m3 = Msg(3);
  EXPECT_EQ(d.First(kMain, "{\"msg_id\":1}", m1), nullptr);
  EXPECT_EQ(d.twins.Take(kReserve, "{\"msg_id\":1}"), m1);
  EXPECT_EQ(d.First(kReserve, "{\"msg_id\":1}", Msg(1)), nullptr) << "a third copy";

  EXPECT_EQ(d.First(kReserve, "{\"msg_id\":2}", m2), nullptr);
  EXPECT_EQ(d.twins.Take(kMain, "{\"msg_id\":2}"), m2) << "the reserve link first";

  EXPECT_EQ(d.First(kMain, "{\"msg_id\":3}", m3), nullptr);
  EXPECT_EQ(d.First(kMain, "{\"msg_id\":3}", Msg(3)), nullptr) << "the same link's repeat";
  EXPECT_EQ(d.twins.Take(kReserve, "{\"msg_id\":4}"), nullptr) << "one byte differs";
  EXPECT_EQ(d.twins.Take(kReserve, "{\"msg_id\":3}"), m3);
  EXPECT_EQ(d.twins.TakenCount(), 3u);
}

// Only a text that became a message without an attachment is stood in for: a twin whose first
// failed to parse, gave nothing to deliver or carried an attachment (whose bytes follow the twin
// on its stream) is parsed, and a later text's message is never credited to an earlier text.
TEST(LinkTwinsTest, OnlyATextParsedIntoAMessageWithoutAttachmentCounts) {
  DrivenTwins d;
  const auto m = Msg(7);
  EXPECT_EQ(d.twins.Take(kMain, "{bad"), nullptr);  // no message followed
  EXPECT_EQ(d.First(kMain, "{\"msg_id\":7}", m), nullptr);
  EXPECT_EQ(d.twins.Take(kReserve, "{bad"), nullptr);
  EXPECT_EQ(d.twins.Take(kReserve, "{\"msg_id\":7}"), m);

  EXPECT_EQ(d.First(kMain, "{\"att\":2,\"msg_id\":8}", Msg(8, "ab")), nullptr);
  EXPECT_EQ(d.twins.Take(kReserve, "{\"att\":2,\"msg_id\":8}"), nullptr);
  EXPECT_EQ(d.First(kMain, "{\"msg\":\"idle\"}", nullptr), nullptr);
  EXPECT_EQ(d.twins.Take(kReserve, "{\"msg\":\"idle\"}"), nullptr);
  EXPECT_EQ(d.twins.TakenCount(), 1u);
}

// While one link is down nothing is twinned: kept texts are bounded in count, bytes and age.
TEST(LinkTwinsTest, KeptTextsAreBoundedInCountBytesAndAge) {
  DrivenTwins byCount(2);
  for (uint32_t id = 1; id <= 3; ++id) byCount.First(kMain, "text " + std::to_string(id), Msg(id));
  EXPECT_EQ(byCount.twins.Take(kReserve, "text 1"), nullptr) << "the oldest went";
  EXPECT_NE(byCount.twins.Take(kReserve, "text 3"), nullptr);

  DrivenTwins byBytes(10, 100);
  byBytes.First(kMain, std::string(60, 'a'), Msg(1));
  byBytes.First(kMain, std::string(60, 'b'), Msg(2));
  EXPECT_EQ(byBytes.twins.KeptBytes(), 60u);
  byBytes.First(kMain, std::string(101, 'c'), Msg(3));
  EXPECT_EQ(byBytes.twins.Take(kReserve, std::string(101, 'c')), nullptr) << "above the budget: not kept";
  EXPECT_NE(byBytes.twins.Take(kReserve, std::string(60, 'b')), nullptr);

  DrivenTwins byAge;
  byAge.First(kMain, "old", Msg(1));
  byAge.now += 999'000'000;
  byAge.First(kMain, "new", Msg(2));
  byAge.now += 1'000'000;
  EXPECT_EQ(byAge.twins.Take(kReserve, "old"), nullptr) << "a twin later than the window is parsed";
  EXPECT_NE(byAge.twins.Take(kReserve, "new"), nullptr);
  byAge.First(kMain, "cleared", Msg(3));
  byAge.twins.Clear();
  EXPECT_EQ(byAge.twins.KeptBytes(), 0u);
  EXPECT_EQ(byAge.twins.Take(kReserve, "cleared"), nullptr);
}

}  // namespace
