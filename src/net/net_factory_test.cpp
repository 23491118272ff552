/*
 * Checks which kind of manager the factory makes and on which member a pool puts its sockets. The
 * pool stays stopped while placement is tested, so the loads change only through the test's own
 * calls.
 */
#include "net/net_factory.h"

#include <gtest/gtest.h>

#include "net/net_manager.h"
#include "net/testing/fake_sock.h"
#include "net/testing/net_test_util.h"

namespace Network {
namespace {

TEST(NetFactoryTest, PoolMembersAreNamedByPosition) {
  std::unique_ptr<INetManager> pool(NetFactory::CreateNetManager(L"P", false, 10, false));
  auto* multi = dynamic_cast<NetManagerMulti*>(pool.get());
  ASSERT_NE(nullptr, multi);
  ASSERT_EQ(10u, multi->Members().size());
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(L"P:" + std::to_wstring(i), multi->Members()[i]->Name());
  for (unsigned count : {0u, 1u}) {
    std::unique_ptr<INetManager> single(NetFactory::CreateNetManager(L"P", false, count, false));
    auto* manager = dynamic_cast<NetManager*>(single.get());
    ASSERT_NE(nullptr, manager) << count;
    EXPECT_EQ(L"P", manager->Name());
  }
  std::unique_ptr<NetManagerMulti> two(new NetManagerMulti(L"Two", false, 2, false));
  EXPECT_EQ(2u, two->Members().size());
}

TEST(NetFactoryTest, NewSocketsGoToTheLeastLoadedMember) {
  NetManagerMulti pool(L"L", false, 3, false);
  auto first = pool.CreateTcpSock();
  // All loads are 0 at first, so the tie goes to member 0; its socket's load of 1000 then sends
  // the next one to member 1.
  EXPECT_EQ(pool.Members()[0].get(), &first->GetNetManager());
  auto second = pool.CreateTcpSock();
  EXPECT_EQ(pool.Members()[1].get(), &second->GetNetManager());

  // A socket that weighs nothing leaves the choice where it was.
  auto light = std::make_shared<net_testing::FakeSock>(*pool.Members()[2], 0);
  pool.Members()[2]->AddSocketToService(light);
  EXPECT_EQ(pool.Members()[2].get(), pool.GetLeastLoadedNetManager());

  // One choice serves all three: the loads go from 1000, 1000, 0 to 1000, 1000, 3000, which makes
  // the 5000 below. The light socket is the sixth counted.
  auto three = pool.CreateTcpSocks(3);
  ASSERT_EQ(3u, three.size());
  for (const auto& s : three) EXPECT_EQ(pool.Members()[2].get(), &s->GetNetManager());
  EXPECT_TRUE(pool.CreateTcpSocks(0).empty());
  EXPECT_EQ(6u, pool.GetNumSockets());
  EXPECT_EQ(5000u, pool.GetLoadFactor());
  EXPECT_TRUE(pool.Start());
  pool.Stop();
  // Stopping drops the sockets from service even though the test still holds them.
  EXPECT_EQ(0u, pool.GetNumSockets());
}

}  // namespace
}  // namespace Network
