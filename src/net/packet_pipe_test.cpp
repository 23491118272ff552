/*
 * Checks how one named pipe, shared by several users, hands packets on. Send offers a packet to
 * the receivers in the order they were added until one takes it, while Broadcast shows it to the
 * subscribers. Receiver and Subscriber count what reaches them, and each test gets its pipe from a
 * local PacketPipeManager.
 */
#include "net/packet_pipe.h"

#include <gtest/gtest.h>

namespace Network {
namespace {

struct Receiver : IPacketPipeReceiver {
  explicit Receiver(bool take) : take(take) {}
  void OnDataReceived(std::unique_ptr<Packet>& packet) override {
    ++offered;
    // Moving the packet out is what marks it as taken; a receiver that leaves the pointer filled
    // lets the pipe try the next one.
    if (take) got = std::move(packet);
  }
  bool take;
  int offered = 0;
  std::unique_ptr<Packet> got;
};

struct Subscriber : IPacketPipeSubscriber {
  void OnDataReceived(const std::shared_ptr<Packet>&) override { ++seen; }
  int seen = 0;
};

TEST(PacketPipeTest, FirstTakerWins) {
  PacketPipeManager pipes;
  auto pipe = pipes.GetPipe(L"p", 1);
  Receiver refuses(false), takes(true), third(true);
  pipe->AddReceiver(1, &refuses);
  pipe->AddReceiver(1, &takes);
  pipe->AddReceiver(1, &third);
  pipe->Send(AllocateUdpPacket(8));
  EXPECT_EQ(1, refuses.offered);
  EXPECT_NE(nullptr, takes.got);
  EXPECT_EQ(0, third.offered);

  Receiver stranger(true);
  pipe->AddReceiver(99, &stranger);  // never called GetPipe: ignored
  pipe->Send(AllocateUdpPacket(8));
  EXPECT_EQ(0, stranger.offered);
}

TEST(PacketPipeTest, ReleaseDropsOnlyThatUsersEntries) {
  PacketPipeManager pipes;
  auto first = pipes.GetPipe(L"p", 1);
  auto second = pipes.GetPipe(L"p", 2);
  ASSERT_EQ(first, second);
  Subscriber a1, a2, b;
  first->AddSubscriber(1, &a1);
  first->AddSubscriber(1, &a2);
  first->AddSubscriber(2, &b);
  first->Broadcast(std::make_shared<Packet>(4));
  EXPECT_EQ(1, a1.seen);
  EXPECT_EQ(1, a2.seen);
  EXPECT_EQ(1, b.seen);

  first->Release(1);
  first->Broadcast(std::make_shared<Packet>(4));
  EXPECT_EQ(1, a1.seen);
  EXPECT_EQ(2, b.seen);
  EXPECT_EQ(second, pipes.GetPipe(L"p", 3));  // still in the map
  // User 3 joined through the GetPipe call above, so both it and user 2 must release before InUse
  // turns false.
  second->Release(3);
  second->Release(2);
  EXPECT_FALSE(second->InUse());
  EXPECT_NE(second, pipes.GetPipe(L"p", 4));  // a new pipe once the last user left
}

}  // namespace
}  // namespace Network
