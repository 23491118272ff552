// Change pushes under pressure: a subscriber that stops reading while changes stream is closed
// at its connection's send-queue limit and loses its subscriptions; the others get every change.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "core/testing/brain_fixture.h"
#include "dbservice/event_manager.h"
#include "dbservice/testing/block_client.h"
#include "dbservice/testing/service_fixture.h"

namespace VelmarDbService {
namespace {

using dbservice_testing::BlockClient;
using dbservice_testing::ServiceFixture;
using dbservice_testing::WireClient;
using namespace std::chrono_literals;

long RssKiB() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

class BlockReliabilityTest : public ServiceFixture {};

TEST_F(BlockReliabilityTest, ASubscriberThatStopsReadingIsClosedAtTheSendQueueLimit) {
  StartService();
  const std::string subscribe = R"({"msg":"subscribe_request","msg_id":2,"schedule_id":0,"plist_type":"Undefined"})";
  BlockClient slow(port, "slow"), fast(port, "fast");
  slow.Ask(subscribe);
  fast.Ask(subscribe);
  auto events = brain->GetEventManager();
  ASSERT_EQ(events->SubscriptionCount(), 2u);

  // 16 KB changes: past the 64 MiB limit (and what the kernel buffers) within 6,000 of them.
  constexpr int kEvents = 6000;
  std::atomic<int> got{0};
  std::thread reader([&] {
    std::string text;
    while (got.load() < kEvents && fast.wire.Next(text, 30s) == WireClient::State::Message) {
      if (text.find("\"block_change_event\"") != std::string::npos) got.fetch_add(1);
    }
  });
  VelmarDbServiceCommon::ScheduleBlock block;
  block.schedule_id = 1;
  block.block_json.assign(16 * 1024, L'x');
  const long baseline = RssKiB();
  long peak = baseline;
  for (int i = 0; i < kEvents; ++i) {
    auto e = std::make_shared<VelmarDbServiceCommon::ChangedBlockEvent>();
    e->block = block;
    e->block.block_id = static_cast<uint32_t>(i + 1);
    e->change_type = VelmarDbServiceCommon::ChangeType::Changed;
    events->PostEvent(e);
    // Paced by the reading subscriber, so the event queue itself stays short.
    if (i % 25 == 24) {
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while (got.load() < i - 50 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
      ASSERT_GE(got.load(), i - 50) << "the reading subscriber fell behind for 30 s";
      peak = std::max(peak, RssKiB());
    }
  }
  reader.join();
  EXPECT_EQ(got.load(), kEvents);
  // The silent one was closed and its subscription went with its session.
  EXPECT_TRUE(core_test::WaitFor([&] { return events->SubscriptionCount() == 1; }))
      << events->SubscriptionCount() << " subscriptions left";
  std::string text;
  WireClient::State state = WireClient::State::Message;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (state == WireClient::State::Message && std::chrono::steady_clock::now() < deadline)
    state = slow.wire.Next(text, 30s);
  EXPECT_EQ(state, WireClient::State::Closed);
  std::printf("RSS baseline %ld KiB, peak %ld KiB (+%ld KiB)\n", baseline, peak, peak - baseline);
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
  // The closed connection's 64 MiB queue at most, not the whole stream: the stream alone costs
  // about 7 MiB here, a full queue of 16 KB packets about 80 MiB more.
  EXPECT_LE(peak - baseline, 96 * 1024);
#endif
}

}  // namespace
}  // namespace VelmarDbService
