// A frame written once and posted on several connections: the bytes of an ordinary post on
// every connection, a buffer that lives as long as any queue holds it, bytes that count against
// each connection's send-queue limit.
#include "jsonmsg/json_frame.h"
#include "base/testing/wait_until.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "jsonmsg/testing/jsonmsg_test_util.h"

namespace {

using namespace jsonmsg_testing;
using net_testing::ReadBytes;
using net_testing::WriteAll;
using testing_wait::WaitUntil;

std::shared_ptr<const Network::JsonFrame> MakeFrame(const Network::JsonMsg& msg) {
  std::shared_ptr<const Network::JsonFrame> frame;
  EXPECT_TRUE(Network::JsonFrame::Make(msg, frame).IsOk());
  return frame;
}

std::string Bytes(const Network::JsonFrame& frame) { return std::string(frame.Data(), frame.Size()); }

// What Post writes for the message.
std::string Posted(const Network::JsonMsg& msg) {
  Network::Packet packet(0);
  EXPECT_TRUE(msg.ToPacket(packet, false).IsOk());
  return std::string(packet.GetDataPtr(), packet.GetDataSize());
}

Network::JsonMsgError BigMessage(size_t textBytes) {
  Network::JsonMsgError msg;
  msg.Code = 7;
  msg.Text = std::wstring(textBytes, L'n');
  return msg;
}

struct Unwritable : Network::JsonMsg {
  Unwritable() : JsonMsg(L"x") {}
  ErrInfo Serialize(JSON::Value&) const override {
    ErrInfo err(__func__, __FILE__, __LINE__);
    return err.StrError(L"cannot write");
  }
};

TEST(JsonFrameTest, HoldsWhatAPostWrites) {
  Network::JsonMsgError error;
  error.Code = 3;
  error.Text = L"caf\u00e9";  // the text cap counts UTF-8 bytes, not characters
  Network::JsonMsgAtt withAttachment;
  withAttachment.Attachment = {'a', 'b', 'c'};
  withAttachment.AttachmentSize = 3;
  for (const Network::JsonMsg* msg : {static_cast<const Network::JsonMsg*>(&error),
                                      static_cast<const Network::JsonMsg*>(&withAttachment)}) {
    auto frame = MakeFrame(*msg);
    ASSERT_TRUE(frame);
    const std::string posted = Posted(*msg);
    EXPECT_EQ(Bytes(*frame), posted);
    EXPECT_EQ(frame->TextBytes(), posted.find('\0'));
    EXPECT_EQ(frame->Name(), msg->Name);
    EXPECT_EQ(frame->MsgId(), msg->MsgId);
  }
  // An attachment kept in its own packet is part of the one shared frame.
  Network::JsonMsgAtt apart;
  apart.AttachmentPacket = std::make_shared<Network::Packet>(0);
  apart.AttachmentPacket->Append("xyz", 3);
  apart.AttachmentSize = 3;
  auto frame = MakeFrame(apart);
  ASSERT_TRUE(frame);
  EXPECT_EQ(Bytes(*frame), Posted(apart) + "xyz");
  EXPECT_EQ(frame->TextBytes(), Posted(apart).size() - 1);
  // A message that cannot be written gives its error and no frame.
  std::shared_ptr<const Network::JsonFrame> none = MakeFrame(Network::JsonMsgOk());
  ErrInfo err = Network::JsonFrame::Make(Unwritable(), none);
  EXPECT_EQ(err.GetErrorStr(), L"cannot write");
  err.Silent();
  EXPECT_FALSE(none);
}

TEST(JsonFrameTest, FromTextHoldsWhatAPostWrites) {
  Network::JsonMsgError error;
  error.Code = 3;
  error.Text = L"caf\u00e9";
  const std::string posted = Posted(error);
  std::shared_ptr<const Network::JsonFrame> frame;
  ASSERT_TRUE(Network::JsonFrame::FromText(error, std::string_view(posted.data(), posted.size() - 1), frame).IsOk());
  ASSERT_TRUE(frame);
  EXPECT_EQ(Bytes(*frame), posted);
  EXPECT_EQ(Bytes(*frame), Bytes(*MakeFrame(error)));
  EXPECT_EQ(frame->TextBytes(), posted.size() - 1);
  EXPECT_EQ(frame->Name(), error.Name);
  EXPECT_EQ(frame->MsgId(), error.MsgId);
  // No attachment can follow a text written apart, and an empty text is no message.
  Network::JsonMsgAtt withAttachment;
  withAttachment.Attachment = {'a'};
  withAttachment.AttachmentSize = 1;
  for (const auto& [msg, text] : {std::pair<const Network::JsonMsg*, std::string_view>{&withAttachment, "{}"},
                                  std::pair<const Network::JsonMsg*, std::string_view>{&error, ""}}) {
    ErrInfo err = Network::JsonFrame::FromText(*msg, text, frame);
    EXPECT_FALSE(err.IsOk());
    err.Silent();
    EXPECT_FALSE(frame);
  }
}

TEST_F(XchangeFixture, FrameOnTwoConnectionsGivesEachTheBytesOfAPost) {
  Start(0, 0, false);
  const int first = Client();
  const int second = Client();
  Network::JsonMsgAtt msg;
  msg.LeaderId = 5;
  msg.Attachment = {'x', '\0', 'y'};
  msg.AttachmentSize = 3;
  auto frame = MakeFrame(msg);
  ASSERT_TRUE(frame);
  const std::string expected = Posted(msg);
  ASSERT_TRUE(Connection(0)->PostFrame(frame).IsOk());
  ASSERT_TRUE(Connection(1)->PostFrame(frame).IsOk());
  ASSERT_TRUE(Connection(0)->PostFrame(frame).IsOk());  // the same frame again on one connection
  EXPECT_EQ(ReadBytes(first, 2 * expected.size()), expected + expected);
  EXPECT_EQ(ReadBytes(second, expected.size()), expected);
  EXPECT_EQ(Bytes(*frame), expected);  // sending left the buffer as it was
  close(first);
  close(second);
}

// The only holders of the buffer are the queues: the closed connection drops its share, the
// other one still sends every byte.
TEST_F(XchangeFixture, FrameOutlivesAClosedConnectionThatQueuedIt) {
  Start(0, 0, false);
  const int stuck = Client(4096);
  const int reader = Client(4096);
  auto frame = MakeFrame(BigMessage(4u << 20));  // far more than the kernel's buffers take
  ASSERT_TRUE(frame);
  const std::string expected = Bytes(*frame);
  auto stuckConnection = Connection(0);
  ASSERT_TRUE(stuckConnection->PostFrame(frame).IsOk());
  ASSERT_TRUE(Connection(1)->PostFrame(frame).IsOk());
  frame.reset();
  stuckConnection->Disconnect();
  ASSERT_TRUE(WaitUntil([&] { return events.Count("end") == 1; })) << "the connection did not end";
  EXPECT_EQ(ReadBytes(reader, expected.size()), expected);
  ErrInfo late = stuckConnection->PostFrame(MakeFrame(Network::JsonMsgOk()));
  EXPECT_FALSE(late.IsOk());
  late.Silent();
  ErrInfo none = Connection(1)->PostFrame(nullptr);
  EXPECT_FALSE(none.IsOk());
  none.Silent();
  close(stuck);
  close(reader);
}

// Posting the same buffer again costs the poster nothing, so only counting its bytes in every
// queue stops a peer that never reads.
TEST_F(XchangeFixture, FrameBytesCountAgainstTheSendQueueLimit) {
  sendQueueLimit = 256u << 10;
  Start(0, 0, false);
  const int stuck = Client(4096);
  auto frame = MakeFrame(BigMessage(64u << 10));
  ASSERT_TRUE(frame);
  constexpr int kMaxPosts = 20000;  // about 1.3 GB of frames
  int posts = 0;
  for (; posts < kMaxPosts; ++posts) {
    ErrInfo err = Connection(0)->PostFrame(frame);
    if (!err) {
      err.Silent();
      break;
    }
  }
  ASSERT_LT(posts, kMaxPosts) << "every post was queued";
  // The limit and what the kernel's buffers took.
  EXPECT_LT(static_cast<uint64_t>(posts) * frame->Size(), sendQueueLimit + (16u << 20));
  ASSERT_TRUE(WaitUntil([&] { return events.Count("end ") == 1; })) << "no error end";

  // One frame above the limit is refused whole.
  const int other = Client();
  auto tooBig = MakeFrame(BigMessage(sendQueueLimit));
  ErrInfo refused = Connection(1)->PostFrame(tooBig);
  EXPECT_FALSE(refused.IsOk());
  refused.Silent();
  close(stuck);
  close(other);
}

}  // namespace
