/*
 * Checks the block filter on its own, then EventManager with its real sender thread: ids,
 * identical subscriptions, both bounds, and that a stalled client delays no other. Small helpers
 * build the events, Receiver records them on the sender thread, and the test thread waits there
 * for a count before it compares. One thread delivers in posting order and, within an event, in
 * ascending id order, so a delivery seen at one subscription proves that those with lower ids have
 * been dealt with. The tests use this to show without sleeping that something was not delivered.
 */
#include "dbservice/event_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/testing/brain_fixture.h"
#include "dbservice/testing/post_gate.h"

namespace VelmarDbService {
namespace {

using VelmarDbServiceCommon::BlockFilter;
using VelmarDbServiceCommon::ChangedBlockEvent;
using VelmarDbServiceCommon::ChangeType;
using VelmarDbServiceCommon::ElemPlayLogInfoEvent;
using VelmarDbServiceCommon::PlistBlockType;
using VelmarDbServiceCommon::ScheduleBlock;
using VelmarDbServiceCommon::SettingsEvent;

// Records (kind of message, subscriber id) of every delivery.
class Receiver : public IEventReceiver {
 public:
  void PostMessage(const std::shared_ptr<VelmarDbServiceCommon::DbServiceEvent>& event) const override {
    // Called on the sender thread while the test thread may be reading; the interface makes the
    // method const, hence the mutable members.
    std::lock_guard<std::mutex> lock(_mutex);
    _got.emplace_back(event->GetJsonMsg()->Name, event->subscriber_id);
    _cv.notify_all();
  }
  // The deliveries once n have come (fails after a minute).
  std::vector<std::pair<std::wstring, uint64_t>> WaitCount(size_t n) const {
    std::unique_lock<std::mutex> lock(_mutex);
    // A lower bound, not an exact count: callers compare the returned list or its size to catch
    // extra deliveries. After a timeout the list is still returned, as far as it came.
    EXPECT_TRUE(_cv.wait_for(lock, std::chrono::seconds(60), [&] { return _got.size() >= n; }))
        << "only " << _got.size() << " of " << n << " deliveries";
    return _got;
  }

 private:
  mutable std::mutex _mutex;
  mutable std::condition_variable _cv;
  mutable std::vector<std::pair<std::wstring, uint64_t>> _got;
};

std::shared_ptr<ChangedBlockEvent> Change(uint32_t schedule, int64_t timeMs,
                                          PlistBlockType type = PlistBlockType::Block) {
  // Every change carries the same block id, as the filter looks only at schedule, type and time.
  auto e = std::make_shared<ChangedBlockEvent>();
  e->block.schedule_id = schedule;
  e->block.block_id = 1;
  e->block.block_date_time = timeMs;
  e->block.plist_type = type;
  e->change_type = ChangeType::Changed;
  return e;
}

std::shared_ptr<BlockSubscribeInfo> Blocks(uint32_t schedule, PlistBlockType type, int64_t from, int64_t to,
                                           const IEventReceiver* client) {
  // Goes through a BlockFilter so that the constructor's copying of the fields is tested too.
  BlockFilter f;
  f.schedule_id = schedule;
  f.plist_type = type;
  f.datetime_from = from;
  f.datetime_to = to;
  f.pattern_id = 9;  // takes no part
  auto info = std::make_shared<BlockSubscribeInfo>(f);
  info->client = client;
  return info;
}

TEST(BlockSubscribeInfoTest, FilterTable) {
  Receiver r;
  struct Case {
    uint32_t schedule;
    PlistBlockType type;
    int64_t from, to;
    uint32_t blockSchedule;
    PlistBlockType blockType;
    int64_t blockTime;
    bool taken;
  };
  const auto B = PlistBlockType::Block;
  const auto P = PlistBlockType::Pattern;
  const auto U = PlistBlockType::Undefined;
  // Each row is a filter, a block and the verdict. In {5, B, 1000, 2000, 5, B, 2000, false} type
  // and schedule match, and the block fails only because 2000 < 2000 is false.
  for (const Case& c : {
           Case{0, U, 0, 0, 7, P, -5, true},          // all 0: every change
           Case{5, B, 0, 0, 5, B, 123, true},         // schedule and type, any time
           Case{5, B, 0, 0, 6, B, 123, false},
           Case{5, B, 0, 0, 5, P, 123, false},
           Case{0, P, 0, 0, 9, P, 1, true},           // type of any schedule
           Case{0, P, 0, 0, 9, B, 1, false},
           Case{5, B, 1000, 2000, 5, B, 1000, true},  // window is half open
           Case{5, B, 1000, 2000, 5, B, 1999, true},
           Case{5, B, 1000, 2000, 5, B, 2000, false},
           Case{5, B, 1000, 2000, 5, B, 999, false},
           Case{5, B, 1000, 2000, 4, B, 1500, false},
           Case{0, B, 1000, 2000, 4, B, 1500, true},  // schedule 0 with a window: every schedule
           Case{0, B, 1000, 2000, 4, P, 1500, false},
       }) {
    auto info = Blocks(c.schedule, c.type, c.from, c.to, &r);
    auto e = Change(c.blockSchedule, c.blockTime, c.blockType);
    EXPECT_EQ(info->IsEventAvailable(e), c.taken) << c.schedule << " " << c.from << " " << c.blockTime;
    // Must agree with the line above: the client is set and the event is a block change, so the
    // block alone decides.
    EXPECT_EQ(info->IsBlockAvailable(e->block), c.taken);
  }
  // This filter takes every block, so only the missing client can cause the refusal.
  auto noClient = Blocks(0, U, 0, 0, nullptr);
  EXPECT_FALSE(noClient->IsEventAvailable(Change(1, 1)));
  EXPECT_FALSE(Blocks(0, U, 0, 0, &r)->IsEventAvailable(std::make_shared<SettingsEvent>()));
  EXPECT_FALSE(Blocks(0, U, 0, 0, &r)->IsEventAvailable(nullptr));
}

TEST(EventManagerTest, DeliversToEachTakingSubscriptionUnderItsOwnId) {
  // Emptied so that the record counts at the end see this manager alone.
  core_test::ProcessLog()->Clear();
  Receiver a, b;
  {
    // Lives in an inner scope: its destructor joins the sender, so the "died" record is written
    // before the log is read below.
    EventManager events;
    EXPECT_EQ(events.Subscribe(Blocks(5, PlistBlockType::Block, 0, 0, &a)), 1u);
    EXPECT_EQ(events.Subscribe(std::make_shared<ElemPlayLogSubscribeInfo>()), 2u);  // no client: nothing
    auto settings = std::make_shared<SettingsSubscribeInfo>();
    settings->client = &b;
    EXPECT_EQ(events.Subscribe(settings), 3u);
    auto play = std::make_shared<ElemPlayLogSubscribeInfo>();
    play->client = &b;
    EXPECT_EQ(events.Subscribe(play), 4u);
    // Raises the entry's holders to 2, which the two calls of Unsubscribe(1, &a) below use up one
    // by one.
    EXPECT_EQ(events.Subscribe(Blocks(5, PlistBlockType::Block, 0, 0, &a)), 1u);  // the same blocks again: one

    events.Unsubscribe(5, &b);  // nobody's handle: nothing
    events.PostEvent(Change(5, 10));
    events.PostEvent(Change(6, 10));  // nobody's
    events.PostEvent(std::make_shared<SettingsEvent>());
    events.Sink()(std::make_shared<ElemPlayLogInfoEvent>());
    using Got = std::vector<std::pair<std::wstring, uint64_t>>;
    // The whole list is compared, so a copy of the schedule 6 change or a second message for the
    // doubled subscription would show.
    EXPECT_EQ(a.WaitCount(1), (Got{{L"block_change_event", 1}}));
    // b's two subscriptions receive different kinds, in the order in which the events were posted.
    EXPECT_EQ(b.WaitCount(2), (Got{{L"settings_changed_event", 3}, {L"elem_play_info_event", 4}}));

    events.Unsubscribe(1, &b);  // another's handle: kept
    events.Unsubscribe(1, &a);  // held twice: stays
    EXPECT_EQ(events.Subscribe(Blocks(0, PlistBlockType::Undefined, 0, 0, &b)), 5u);
    // Goes to id 1, which has one holder left, and then to id 5, whose filter takes every block
    // change.
    events.PostEvent(Change(5, 10));
    EXPECT_EQ(b.WaitCount(3).back(), (std::pair<std::wstring, uint64_t>{L"block_change_event", 5}));
    EXPECT_EQ(a.WaitCount(2).back(), (std::pair<std::wstring, uint64_t>{L"block_change_event", 1}));
    events.Unsubscribe(1, &a);
    EXPECT_EQ(events.Subscribe(Blocks(5, PlistBlockType::Block, 0, 0, &a)), 6u);  // 1 not given again
    events.UnsubscribeAll(&a);
    events.PostEvent(Change(5, 10));
    EXPECT_EQ(b.WaitCount(4).back(), (std::pair<std::wstring, uint64_t>{L"block_change_event", 5}));
    EXPECT_EQ(a.WaitCount(2).size(), 2u);  // nothing after its unsubscribe (delivered in order before b's)
    // Left are 2, 3, 4 and 5; the one without a client counts as well.
    EXPECT_EQ(events.SubscriptionCount(), 4u);
  }
  const auto started = core_test::RecordsStartingWith(L"EventManager started; service thread ID=");
  ASSERT_EQ(started.size(), 1u);
  // What follows the prefix is the thread id alone, so it parses as a number.
  EXPECT_GT(std::stol(started[0].substr(std::wstring(L"EventManager started; service thread ID=").size())), 0);
  EXPECT_EQ(core_test::RecordsStartingWith(L"EventManager died; service thread ID=").size(), 1u);
}

TEST(EventManagerTest, SubscriberExistAsksEverySubscriptionUntilOneSaysNo) {
  EventManager events;
  EXPECT_TRUE(events.SubscriberExist([](const BaseSubscribeInfo&) { return false; }));  // none at all
  events.Subscribe(std::make_shared<SettingsSubscribeInfo>());
  // Both lack a client and so share one record under the null pointer, but their types differ:
  // they stay two, with ids 1 and 2.
  events.Subscribe(std::make_shared<ElemPlayLogSubscribeInfo>());
  std::vector<uint64_t> asked;
  EXPECT_FALSE(events.SubscriberExist([&](const BaseSubscribeInfo& s) {
    asked.push_back(s.id);
    return s.GetSubscribeType() != 3;
  }));
  // The settings subscription has id 1 and is asked first; its "no" ends the walk before id 2.
  EXPECT_EQ(asked, (std::vector<uint64_t>{1}));
  EXPECT_TRUE(events.SubscriberExist({}));
  // The types held are 3 and 2, so the check holds for both.
  EXPECT_TRUE(events.SubscriberExist([](const BaseSubscribeInfo& s) { return s.GetSubscribeType() != 1; }));
}

TEST(EventManagerTest, EachClientHoldsAtMostTheBoundOfEveryKindTogether) {
  Receiver a, b;
  EventManager events;
  // Set before anything is subscribed; from here a third different subscription of one client is
  // refused.
  events.SetMaxPerClient(2);
  const auto settingsOf = [](const IEventReceiver* client) {
    auto info = std::make_shared<SettingsSubscribeInfo>();
    info->client = client;
    return info;
  };
  const auto blocksOf = [](const IEventReceiver* client, uint32_t schedule) {
    return Blocks(schedule, PlistBlockType::Block, 0, 0, client);
  };
  EXPECT_EQ(events.Subscribe(blocksOf(&a, 5)), 1u);
  EXPECT_EQ(events.Subscribe(settingsOf(&a)), 2u);
  EXPECT_EQ(events.Subscribe(settingsOf(&a)), 2u);   // one already held counts once
  EXPECT_EQ(events.Subscribe(blocksOf(&a, 6)), 0u);  // the third of a: refused, no id used
  EXPECT_EQ(events.Subscribe(settingsOf(&b)), 3u);   // b is not held back by a
  events.Unsubscribe(3, &a);                         // not a's: frees nothing of a
  EXPECT_EQ(events.Subscribe(blocksOf(&a, 6)), 0u);
  // Held once, so a single call removes it and makes room for the next.
  events.Unsubscribe(1, &a);
  // Gets 4, the number right after b's 3: the two refusals used none.
  EXPECT_EQ(events.Subscribe(blocksOf(&a, 6)), 4u);
  // Drops the settings subscription although it was subscribed twice: the end of a client does not
  // count holders.
  events.UnsubscribeAll(&a);
  EXPECT_EQ(events.Subscribe(blocksOf(&a, 7)), 5u);
  EXPECT_EQ(events.Subscribe(blocksOf(&a, 8)), 6u);
  EXPECT_EQ(events.Subscribe(blocksOf(&a, 9)), 0u);
  // Ids 3, 5 and 6.
  EXPECT_EQ(events.SubscriptionCount(), 3u);
}

TEST(EventManagerTest, AllClientsTogetherHoldAtMostTheServiceBound) {
  core_test::ProcessLog()->Clear();
  Receiver a, b, c;
  EventManager events;
  events.SetMaxSubscriptions(3);
  EXPECT_EQ(events.Subscribe(Blocks(1, PlistBlockType::Block, 0, 0, &a)), 1u);
  EXPECT_EQ(events.Subscribe(Blocks(2, PlistBlockType::Block, 0, 0, &a)), 2u);
  EXPECT_EQ(events.Subscribe(Blocks(1, PlistBlockType::Block, 0, 0, &b)), 3u);
  // c holds nothing yet, so only the total of all clients can refuse it.
  EXPECT_EQ(events.Subscribe(Blocks(1, PlistBlockType::Block, 0, 0, &c)), 0u);
  EXPECT_EQ(events.Subscribe(Blocks(2, PlistBlockType::Block, 0, 0, &b)), 0u);
  EXPECT_EQ(events.Subscribe(Blocks(1, PlistBlockType::Block, 0, 0, &b)), 3u);  // held already: no more room
  EXPECT_EQ(core_test::RecordsStartingWith(L"Subscription refused: 3 subscriptions are held (MaxSubscriptions)").size(),
            1u);  // once, not for each refusal
  // Frees ids 1 and 2, leaving one of three places taken.
  events.UnsubscribeAll(&a);
  EXPECT_EQ(events.Subscribe(Blocks(1, PlistBlockType::Block, 0, 0, &c)), 4u);
  EXPECT_EQ(events.SubscriptionCount(), 2u);
}

// A receiver whose deliveries wait at its gate until the test opens it.
class HoldingReceiver : public Receiver {
 public:
  void PostMessage(const std::shared_ptr<VelmarDbServiceCommon::DbServiceEvent>& event) const override {
    // Waits before recording, so the sender stays inside the post with this client's gate locked
    // and nothing is recorded yet.
    gate.Pass();
    Receiver::PostMessage(event);
  }
  dbservice_testing::PostGate gate;
};

// While one client's delivery is held, the others subscribe, unsubscribe and end (the brain
// thread ends sessions) without waiting for it; once a client's end returns it is posted
// nothing more, even by a delivery that was under way.
TEST(EventManagerTest, AHeldDeliveryHoldsUpNoOtherClient) {
  HoldingReceiver held;
  Receiver a, b;
  // Declared after the receivers, so it is destroyed first and joins the sender before the objects
  // it posts to are gone.
  EventManager events;
  const auto settingsOf = [](const IEventReceiver* client) {
    auto info = std::make_shared<SettingsSubscribeInfo>();
    info->client = client;
    return info;
  };
  // Must be subscribed first: with the lowest id it stalls the sender while a and b are still
  // ahead in the same delivery.
  ASSERT_EQ(events.Subscribe(settingsOf(&held)), 1u);
  ASSERT_EQ(events.Subscribe(settingsOf(&a)), 2u);
  ASSERT_EQ(events.Subscribe(settingsOf(&b)), 3u);
  events.PostEvent(std::make_shared<SettingsEvent>());
  // From here the sender has made its copy of all three entries and stands in the post to the
  // first.
  ASSERT_TRUE(held.gate.WaitReached());
  // Each on a thread of its own, so that a wait shows as a failure rather than a hang.
  std::mutex doneMutex;
  std::condition_variable doneCv;
  bool done = false;
  std::thread others([&] {
    // The sender's copy still lists a, but its gate is now closed, so the running delivery will
    // pass it over.
    events.UnsubscribeAll(&a);
    EXPECT_EQ(events.Subscribe(Blocks(1, PlistBlockType::Block, 0, 0, &b)), 4u);
    // Takes b's gate, which is free, since the sender holds only that of the stalled client.
    events.Unsubscribe(4, &b);
    // Ids 1 and 3.
    EXPECT_EQ(events.SubscriptionCount(), 2u);
    std::lock_guard<std::mutex> lock(doneMutex);
    done = true;
    doneCv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(doneMutex);
    // Not an ASSERT: returning here would destroy a joinable thread, which ends the whole process.
    EXPECT_TRUE(doneCv.wait_for(lock, std::chrono::seconds(60), [&] { return done; }))
        << "the other clients waited for the held delivery";
  }
  // Opened after a failed wait too, so that a thread stuck behind the delivery can finish and be
  // joined.
  held.gate.Open();
  others.join();
  using Got = std::vector<std::pair<std::wstring, uint64_t>>;
  EXPECT_EQ(held.WaitCount(1), (Got{{L"settings_changed_event", 1}}));
  EXPECT_EQ(b.WaitCount(1), (Got{{L"settings_changed_event", 3}}));
  // The subscriptions have changed since the first event, so this one is delivered from a renewed
  // copy, without a.
  events.PostEvent(std::make_shared<SettingsEvent>());
  // Id 3 comes after id 1, so once b has its second event the stalled client has its own too.
  EXPECT_EQ(b.WaitCount(2).size(), 2u);
  EXPECT_EQ(held.WaitCount(2).size(), 2u);
  EXPECT_EQ(a.WaitCount(0).size(), 0u);  // ended before the delivery reached it
}

}  // namespace
}  // namespace VelmarDbService
