/*
 * Drives NetManager through its public calls and checks what can be seen from outside: log
 * records, collection counters, epoll registrations, signal dispositions and thread scheduling.
 * Tests that pass false as the second constructor argument work on the socket collection or call
 * Start themselves; those that pass true rely on a service thread already running. That thread
 * works in parallel with the test, so its effects are awaited with WaitUntil, not asserted at
 * once. Log checks need LogSettings to be set up before the manager, because the constructor
 * already writes a record.
 */
#include "net/net_manager.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>

#include <fstream>
#include <future>
#include <sstream>

#include "base/testing/wait_until.h"
#include "net/tcp_sock.h"
#include "net/testing/fake_sock.h"
#include "net/testing/net_test_util.h"

namespace Network {
namespace {

using namespace std::chrono_literals;
using net_testing::FakeSock;
using net_testing::LogSettings;
using testing_wait::WaitUntil;

// The epoll events registered for a descriptor, from /proc/self/fdinfo; -1 when not registered.
long RegisteredEvents(int epollFd, int fd) {
  // The kernel lists one line per watched descriptor, such as "tfd: 5 events: 19 data: ...". The
  // events are hexadecimal: 0x19 is EPOLLIN (1), EPOLLERR (8) and EPOLLHUP (0x10) together.
  std::ifstream in("/proc/self/fdinfo/" + std::to_string(epollFd));
  std::string line;
  const std::string prefix = "tfd: ";
  while (std::getline(in, line)) {
    // rfind with position 0 can match at the start of the line only, so it is a prefix test; the
    // other fdinfo lines are skipped.
    if (line.rfind(prefix, 0) != 0) continue;
    std::istringstream fields(line.substr(prefix.size()));
    long tfd = -1;
    std::string label;
    std::string events;
    fields >> tfd >> label >> events;
    if (tfd == fd) return std::stol(events, nullptr, 16);
  }
  return -1;
}

TEST(NetManagerTest, AnnouncesItselfAndBoundsTheWait) {
  LogSettings logging(2, {});
  NetManager manager(L"T", false, false);
  EXPECT_EQ(1u, net_testing::CountRecords(
                    L"NetManager \"T\" created; statistic is ON; logging is OFF; watcher EPOLL"));
  EXPECT_TRUE(manager.IsOsSetupOk());
  EXPECT_FALSE(manager.IsLogOn());
  struct Case { int timeLeft; int wait; };
  // A wait of zero or less means no deadline and falls back to the 1000 ms ceiling, which also
  // caps longer waits: 1001 gives 1000, while 250 passes through unchanged.
  for (const Case& c : {Case{-1, 1000}, Case{0, 1000}, Case{1, 1}, Case{250, 250}, Case{1000, 1000}, Case{1001, 1000}}) {
    EXPECT_EQ(c.wait, NetManager::WaitMillisecondsFor(c.timeLeft)) << c.timeLeft;
  }
}

// Start on a running manager and Stop on a stopped one must both be harmless, and a stopped
// manager must be able to run a new service thread.
TEST(NetManagerTest, StartsOnceStopsAndStartsAgain) {
  NetManager manager(L"S", false, false);
  EXPECT_TRUE(manager.Start());
  EXPECT_TRUE(manager.Start());
  ASSERT_TRUE(WaitUntil([&] { return manager.ServiceThreadId() != 0; }));
  manager.Stop();
  manager.Stop();
  EXPECT_FALSE(manager.IsStarted());
  EXPECT_TRUE(manager.Start());
  EXPECT_TRUE(WaitUntil([&] { return manager.ServiceThreadId() != 0; }));
}

TEST(NetManagerTest, CollectionGrowsInStepsAndKeepsSpareSlots) {
  LogSettings logging(4, {L"NetManager"});
  NetManager manager(L"C", false, false);
  ASSERT_TRUE(manager.IsLogOn());
  std::vector<std::shared_ptr<FakeSock>> sockets;
  // Each fake socket is built with a load of 7, so the expected load factor is 7 times the number
  // of sockets in service.
  auto add = [&] {
    sockets.push_back(std::make_shared<FakeSock>(manager, 7));
    manager.AddSocketToService(sockets.back());
  };
  add();
  EXPECT_EQ(1u, net_testing::CountRecords(L"Socket collection expanded: size = 128; free = 128"));
  EXPECT_EQ(1u, net_testing::CountRecords(L"Added to socket collection: index = #3; size = 128; free = 127"));
  EXPECT_EQ(3u, sockets[0]->_serviceIndex.load());
  while (manager.CollectionFree() > 44) add();
  // The loop ends with 84 sockets in and 44 slots free. This is the 85th, and growth is decided on
  // the free count before the insertion, so the size stays at 128.
  add();  // 44 free: no growth
  EXPECT_EQ(128u, manager.CollectionSize());
  EXPECT_EQ(43u, manager.CollectionFree());
  // The 86th socket finds 43 free, so 128 slots are added first (43 + 128 = 171) and the socket
  // then takes one, leaving 170.
  add();  // 43 free: grows to 256, 85 used
  EXPECT_EQ(1u, net_testing::CountRecords(L"Socket collection expanded: size = 256; free = 171"));
  EXPECT_EQ(170u, manager.CollectionFree());
  EXPECT_EQ(86u, manager.GetNumSockets());
  EXPECT_EQ(86u * 7, manager.GetLoadFactor());

  // Adding a socket twice is reported with its present index and changes neither the count nor the
  // load.
  manager.AddSocketToService(sockets[0]);
  EXPECT_EQ(1u, net_testing::CountRecords(L"alredy added to service as 3"));
  EXPECT_EQ(86u, manager.GetNumSockets());

  // The collection takes back the load it added, whatever the socket reports by then.
  sockets[0]->load = 500;
  // The load goes from 86 * 7 = 602 to 595. Subtracting the socket's current 500 instead would
  // leave 102 and make the total drift from the sockets still in service.
  manager.RemoveSocketFromService(*sockets[0]);
  EXPECT_EQ(85u * 7, manager.GetLoadFactor());
  manager.RemoveSocketFromService(*sockets[0]);
  EXPECT_EQ(1u, net_testing::CountRecords(L"is not under service"));

  manager.ClearAll();
  EXPECT_EQ(0u, manager.GetNumSockets());
  EXPECT_EQ(0u, manager.GetLoadFactor());
  // Starts at 1 because sockets[0] left the collection before ClearAll. The others must have lost
  // their index, or they would still look as if they were in service.
  for (size_t i = 1; i < sockets.size(); ++i) EXPECT_EQ(BaseSock::kNoIndex, sockets[i]->_serviceIndex.load());
}

TEST(NetManagerTest, RemovingTrailingSocketsShrinksWhileEnoughAreFree) {
  NetManager manager(L"R", false, false);
  std::vector<std::shared_ptr<FakeSock>> sockets;
  while (manager.CollectionSize() < 256) {
    sockets.push_back(std::make_shared<FakeSock>(manager));
    manager.AddSocketToService(sockets.back());
  }
  const size_t used = manager.GetNumSockets();
  // Newest first, so that each removal empties the last used slot and gives the collection a tail
  // it can cut. Slots emptied in the middle could not be dropped while a later one is in use.
  for (auto it = sockets.rbegin(); it != sockets.rend(); ++it) manager.RemoveSocketFromService(**it);
  EXPECT_EQ(0u, manager.GetNumSockets());
  EXPECT_EQ(43u, manager.CollectionFree());  // trailing empties dropped only while more than 43 are free
  EXPECT_GT(used, 0u);
}

TEST(NetManagerTest, ListenerIsHandedAcceptWithRead) {
  LogSettings logging(4, {L"NetManager"});
  NetManager manager(L"L", true, false);
  auto owner = std::make_shared<net_testing::AcceptingOwner>();
  uint16_t port = 0;
  auto listener = net_testing::ListenOnFreePort(manager, owner, port);
  ASSERT_NE(0, port);
  const int client = net_testing::ConnectClient(port);
  ASSERT_GE(client, 0);
  // Once the owner has counted the accept, the service thread has handled the listener's event, so
  // the log records checked below can be expected to exist.
  ASSERT_TRUE(WaitUntil([&] { return owner->accepts == 1; }));
  EXPECT_GE(net_testing::CountRecords(L"TCP listening socket"), 1u);
  EXPECT_GE(net_testing::CountRecords(L"handle events = FD_ACCEPT FD_READ "), 1u);
  close(client);
  manager.Stop();
}

// Write interest has to be dropped once the output has drained: a level-triggered EPOLLOUT on a
// writable socket would wake the loop again and again.
TEST(NetManagerTest, WriteWatchingEndsAfterABurst) {
  NetManager manager(L"W", true, false);
  auto owner = std::make_shared<net_testing::AcceptingOwner>();
  owner->echo = true;
  uint16_t port = 0;
  auto listener = net_testing::ListenOnFreePort(manager, owner, port);
  const int client = net_testing::ConnectClient(port, 4096);
  ASSERT_GE(client, 0);
  const std::string burst(1 << 20, 'b');
  // The writer needs its own thread because the server echoes while it reads. If this thread wrote
  // the whole 1 MiB before reading, both directions could fill up and neither side would move.
  std::thread writer([&] { net_testing::WriteAll(client, burst); });
  EXPECT_EQ(burst.size(), net_testing::ReadBytes(client, burst.size()).size());
  writer.join();
  ASSERT_TRUE(WaitUntil([&] { return owner->Sockets().size() == 1; }));
  const int served = dynamic_cast<TcpSock&>(*owner->Sockets()[0]).GetSystemHandle();
  EXPECT_TRUE(WaitUntil([&] {
    // The registration is polled because the last byte can reach the client before the service
    // thread has updated its epoll entry.
    const long events = RegisteredEvents(manager.EpollHandle(), served);
    return events >= 0 && !(events & EPOLLOUT);
  })) << std::hex
      << RegisteredEvents(manager.EpollHandle(), served);
  EXPECT_TRUE(RegisteredEvents(manager.EpollHandle(), served) & EPOLLIN);
  close(client);
}

TEST(NetManagerTest, StopClosesEverySocketAndTheLastManagerRestoresSigusr1) {
  struct sigaction before {};
  // With a null new action sigaction only reads the current disposition, so taking these snapshots
  // changes nothing.
  sigaction(SIGUSR1, nullptr, &before);
  std::shared_ptr<ITcpListenSock> listener;
  std::shared_ptr<ITcpSock> outgoing;
  {
    NetManager manager(L"Q", true, false);
    struct sigaction during {};
    sigaction(SIGUSR1, nullptr, &during);
    EXPECT_EQ(&SignalHandler, during.sa_handler);
    listener = manager.CreateTcpListenSock();
    outgoing = manager.CreateTcpSock();
    auto owner = std::make_shared<net_testing::AcceptingOwner>();
    TcpListenSockInfo info;
    info.ListenManager = owner;
    const uint16_t port = net_testing::OpenOnFreePort(*listener, info);
    TcpSockInfo out;
    out.RemoteAddr.Set(L"127.0.0.1", port);
    ASSERT_TRUE(outgoing->Open(out).IsOk());
    ASSERT_TRUE(WaitUntil([&] { return owner->accepts == 1; }));
    // The three are the listener, the outgoing socket and the accepted peer of that socket; the
    // wait above makes sure that the third one exists.
    EXPECT_EQ(3u, manager.GetNumSockets());
    manager.Stop();
    EXPECT_EQ(0u, manager.GetNumSockets());
    EXPECT_FALSE(outgoing->IsHandleValid());
    EXPECT_FALSE(dynamic_cast<BaseSock&>(*listener).IsHandleValid());
    // The pointers are declared outside the block, so without these resets both sockets would
    // outlive the manager they were created by.
    outgoing.reset();
    listener.reset();
  }
  struct sigaction after {};
  sigaction(SIGUSR1, nullptr, &after);
  EXPECT_EQ(before.sa_handler, after.sa_handler);
}

TEST(NetManagerTest, ServiceThreadRunsFifoWhenAllowed) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizer runs keep normal priority";
#endif
  if (geteuid() != 0) GTEST_SKIP() << "realtime priority needs root";
  // The switch is a free function that affects more than this manager, so it is on just around the
  // construction and off again before anything can fail. The manager must therefore pick the
  // setting up while it is being constructed.
  SetRealtimePriorityEnabled(true);
  NetManager manager(L"RT", true, false);
  SetRealtimePriorityEnabled(false);
  ASSERT_TRUE(WaitUntil([&] { return manager.ServiceThreadId() != 0; }));
  const pid_t tid = static_cast<pid_t>(manager.ServiceThreadId());
  // The thread's id may be visible before its scheduling class has been changed, so the policy is
  // awaited as well.
  ASSERT_TRUE(WaitUntil([&] { return sched_getscheduler(tid) == SCHED_FIFO; }));
  sched_param param{};
  ASSERT_EQ(0, sched_getparam(tid, &param));
  EXPECT_EQ(89, param.sched_priority);
}

// Minutes pass when the test says so.
struct MinuteClock {
  // A multiple of 60 (60 * 16,666,667), so the clock starts on a minute boundary and each step of
  // 60 lands on the next one. It is atomic because the service thread may read it while the test
  // advances it.
  std::atomic<int64_t> seconds{1'000'000'020};
  WallSecondsClock Fn() {
    // The function keeps a pointer to this clock, so the clock must outlive the manager. The tests
    // declare it first for that reason.
    return [this] { return seconds.load(); };
  }
};

// Advances a minute and wakes the loop until a report containing `text` appears.
bool ReportAppears(NetManager& manager, MinuteClock& clock, const std::wstring& text) {
  // One step may not be enough, since the report is written on another thread. Each try therefore
  // makes a new minute due, wakes the loop and gives it 5 ms to write. Several reports may be
  // logged before the match is seen.
  return WaitUntil([&] {
    clock.seconds += 60;
    manager.KickOutOfWaiting();
    std::this_thread::sleep_for(5ms);
    return net_testing::CountRecords(text) > 0;
  });
}

TEST(NetManagerTest, MinuteReportListsCountersOnceAndActiveStatistics) {
  LogSettings logging(2, {});
  MinuteClock clock;
  NetManager manager(L"S", true, false, clock.Fn(), {});
  ASSERT_TRUE(ReportAppears(manager, clock, L"STATISTICS: S: IoStat: Sockets=0"));
  const std::wstring quiet = net_testing::RecordsWith(L"STATISTICS: S: IoStat: Sockets=0").back();
  EXPECT_NE(std::wstring::npos, quiet.find(L"STATISTICS: S: Total (mks)"));
  EXPECT_NE(std::wstring::npos, quiet.find(L"STATISTICS: S: Wait (mks)"));
  // Counters that are still zero are left out of the report, so an idle manager shows no TcpRecv
  // entry.
  EXPECT_EQ(std::wstring::npos, quiet.find(L"TcpRecv"));

  manager.NotifyStatCounter(INetManagerImpl::NetStatCounters::TcpRecvBytes, 5);
  ASSERT_TRUE(ReportAppears(manager, clock, L" TcpRecvBytes=5"));
  // Without clearing, the quiet report from the start of the test would satisfy the next wait at
  // once. The new report must no longer show the 5 bytes, which proves that counters restart after
  // being reported.
  net_testing::Log().Clear();
  ASSERT_TRUE(ReportAppears(manager, clock, L"IoStat: Sockets=0"));
  EXPECT_EQ(0u, net_testing::CountRecords(L"TcpRecvBytes="));
}

TEST(NetManagerTest, StatisticsSwitchedOffWriteNothing) {
  LogSettings logging(5, {L"NetManager"}, {L"NetManager-Stat"});  // cycle lines on, statistics off
  MinuteClock clock;
  NetManager manager(L"N", true, false, clock.Fn(), {});
  EXPECT_EQ(1u, net_testing::CountRecords(L"statistic is OFF"));
  for (int i = 0; i < 5; ++i) {
    clock.seconds += 60;
    // Waiting for a full cycle after each minute step keeps the final check from passing merely
    // because the loop never ran.
    ASSERT_TRUE(net_testing::AwaitServiceCycle(manager)) << "no cycle ran in minute " << i;  // so a report was due
  }
  manager.Stop();
  EXPECT_EQ(0u, net_testing::CountRecords(L"STATISTICS: N"));
}

// Counts its runs in a counter owned by the test and, if given a gate, then blocks the consumer
// thread until the gate opens. A default shared_future is not valid, so jobs without a gate return
// at once.
struct CountingJob : ICallbackJob {
  CountingJob(int kind, std::atomic<int>& runs, std::shared_future<void> gate = {})
      : ICallbackJob(kind), runs(runs), gate(std::move(gate)) {}
  void Run() override {
    // Counted before the wait, so that the test can tell when the consumer is held inside the job.
    ++runs;
    if (gate.valid()) gate.wait();
  }
  std::atomic<int>& runs;
  std::shared_future<void> gate;
};

TEST(NetManagerTest, FullJobRingDropsDatagramsAndMakesStreamsWait) {
  NetManager manager(L"J", true, true);
  std::atomic<int> blockerRuns{0}, runs{0}, udpRuns{0};
  std::promise<void> release;
  manager.NotifyPacketReceived(std::make_shared<CountingJob>(3, blockerRuns, release.get_future().share()));
  ASSERT_TRUE(WaitUntil([&] { return blockerRuns == 1; }));  // the consumer is held inside it
  // The blocker has already been taken out, so these 8192 jobs fill the ring completely while
  // nothing drains it.
  for (int i = 0; i < 8192; ++i) manager.NotifyPacketReceived(std::make_shared<CountingJob>(3, runs));
  manager.NotifyPacketReceived(std::make_shared<CountingJob>(1, udpRuns));  // the 8193rd: dropped
  // Jobs of kind 3 wait for space where kind 1 was dropped, so this call blocks and needs its own
  // thread.
  auto waiting = std::async(std::launch::async, [&] {
    manager.NotifyPacketReceived(std::make_shared<CountingJob>(3, runs));
  });
  // This must not be an ASSERT: returning here would destroy `waiting`, whose destructor waits for
  // the blocked call, while the gate is still closed.
  EXPECT_EQ(std::future_status::timeout, waiting.wait_for(50ms));
  release.set_value();
  EXPECT_EQ(std::future_status::ready, waiting.wait_for(20s));
  EXPECT_TRUE(WaitUntil([&] { return runs == 8193; })) << runs;
  // The dropped job was offered before the waiting one. Had it been queued, it would have run by
  // the time 8193 jobs are counted.
  EXPECT_EQ(0, udpRuns);
}

}  // namespace
}  // namespace Network
