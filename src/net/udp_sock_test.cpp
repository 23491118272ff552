/*
 * Checks the UDP socket end to end with real datagrams over the loopback device, away from the
 * host's network. UdpSockTest starts this same binary again with an environment flag set and a
 * filter for the UdpNamespaceChild tests, which skip themselves in a process without the flag. In
 * that child the suite setup enters a fresh network namespace and brings loopback up before a
 * fixture creates its manager. Datagrams are recorded on another thread, so the tests poll the
 * receiver with WaitUntil instead of reading it once.
 */
#include "net/udp_sock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>

#include "base/testing/wait_until.h"
#include "net/net_manager.h"
#include "net/testing/net_test_util.h"

namespace Network {
namespace {

using testing_wait::WaitUntil;

constexpr const char* kChildFlag = "VELMAR_NET_NAMESPACE_CHILD";

class RecordingReceiver : public IUdpReceiver {
 public:
  void OnDataReceived(IUdpSock*, std::unique_ptr<Packet> packet, const SockAddr& from) override {
    // Runs on the manager's service thread while the test thread polls Count, so both take the
    // mutex.
    std::lock_guard<std::mutex> lock(_mutex);
    datagrams.emplace_back(std::string(packet->GetDataPtr(), packet->GetDataSize()), from);
  }
  void OnClose(IUdpSock*, ErrInfo) override { ++closes; }
  size_t Count() {
    std::lock_guard<std::mutex> lock(_mutex);
    return datagrams.size();
  }
  std::pair<std::string, SockAddr> At(size_t i) {
    std::lock_guard<std::mutex> lock(_mutex);
    return datagrams.at(i);
  }
  // Atomic because it is counted and read without the mutex.
  std::atomic<int> closes{0};

 private:
  std::mutex _mutex;
  std::vector<std::pair<std::string, SockAddr>> datagrams;
};

// Runs this binary's namespace tests in a child with a network namespace of its own, so that
// multicast and broadcast stay inside it.
TEST(UdpSockTest, RunsInOwnNetworkNamespace) {
  int out[2];
  ASSERT_EQ(0, pipe(out));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const pid_t pid = net_testing::SpawnChild("UdpNamespaceChild.*", std::string(kChildFlag) + "=1", &actions);
  ASSERT_GT(pid, 0);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to drop its own write end: read returns 0 only once every copy is closed, and
  // the loop below would otherwise never finish.
  close(out[1]);
  std::string output;
  char buffer[4096];
  // Drained before waitpid, since a child that fills the pipe blocks in write and would not exit.
  for (ssize_t n; (n = read(out[0], buffer, sizeof(buffer))) > 0;) output.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  // The exit status is also 0 when tests are skipped or the filter matches nothing, so the count
  // proves that they ran. It has to follow the number of UdpNamespaceChild tests.
  EXPECT_NE(std::string::npos, output.find("[  PASSED  ] 5 tests")) << output;
}

class UdpNamespaceChild : public ::testing::Test {
 protected:
  // Runs before the first fixture object exists, hence before its manager can start threads. Linux
  // refuses a new user namespace to a process with several threads, and unshare moves just the
  // calling thread into the new network namespace; threads it starts later inherit it.
  static void SetUpTestSuite() {
    if (!std::getenv(kChildFlag)) return;
    // Root may take a namespace of its own; otherwise a user namespace makes it possible.
    if (unshare(CLONE_NEWNET) != 0) {
      ASSERT_EQ(0, unshare(CLONE_NEWUSER | CLONE_NEWNET)) << errno;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // Loopback is down in a new namespace. The present flags are read first so that the write adds
    // to them.
    ASSERT_EQ(0, ioctl(fd, SIOCGIFFLAGS, &request));
    request.ifr_flags |= IFF_UP | IFF_RUNNING | IFF_MULTICAST;
    ASSERT_EQ(0, ioctl(fd, SIOCSIFFLAGS, &request));
    close(fd);
  }
  void SetUp() override {
    if (!std::getenv(kChildFlag)) GTEST_SKIP() << "runs inside the child of UdpSockTest.RunsInOwnNetworkNamespace";
  }
  std::shared_ptr<IUdpSock> Open(UdpSockInfo info, const std::shared_ptr<RecordingReceiver>& receiver) {
    auto sock = manager.CreateUdpSock();
    info.Receiver = receiver;
    ErrInfo err = sock->Open(info);
    EXPECT_TRUE(err.IsOk()) << std::string(err.GetErrorStr().begin(), err.GetErrorStr().end());
    return sock;
  }

  NetManager manager{L"U", true, false};
  std::shared_ptr<RecordingReceiver> receiver = std::make_shared<RecordingReceiver>();
};

TEST_F(UdpNamespaceChild, MulticastReachesTheGroupViaLoopback) {
  UdpSockInfo group;
  group.Multicast = true;
  group.LocalAddr.Set(L"239.1.2.3:5000");
  auto member = Open(group, receiver);
  UdpSockInfo sender;
  sender.Multicast = true;
  auto out = Open(sender, nullptr);
  ASSERT_TRUE(out->Send("hello", 5, SockAddr(L"239.1.2.3:5000")).IsOk());
  ASSERT_TRUE(WaitUntil([&] { return receiver->Count() == 1; }));
  EXPECT_EQ("hello", receiver->At(0).first);
  // The sender sets no LocalAddr, so its port is not known beforehand and is left out of the
  // comparison.
  EXPECT_EQ(L"127.0.0.1", receiver->At(0).second.ToStringWithoutPort());
}

TEST_F(UdpNamespaceChild, BroadcastAndLongDatagrams) {
  UdpSockInfo bound;
  bound.LocalAddr.Set(L"0.0.0.0:5001");
  auto in = Open(bound, receiver);
  UdpSockInfo sender;
  sender.Broadcast = true;
  auto out = Open(sender, nullptr);
  ASSERT_TRUE(out->Send("bc", 2, SockAddr(L"127.255.255.255:5001")).IsOk());
  const std::string large(2000, 'L');
  ASSERT_TRUE(out->Send(large.data(), large.size(), SockAddr(L"127.0.0.1:5001")).IsOk());
  ASSERT_TRUE(WaitUntil([&] { return receiver->Count() == 2; }));
  EXPECT_EQ("bc", receiver->At(0).first);
  EXPECT_EQ(1472u, receiver->At(1).first.size());  // cut to RecvPacketSize
}

TEST_F(UdpNamespaceChild, QueuedModeHoldsAHundredDatagrams) {
  UdpSockInfo bound;
  bound.LocalAddr.Set(L"127.0.0.1:5002");
  auto in = Open(bound, receiver);
  NetManager idle(L"Q", false, false);  // nothing drains the queue yet
  auto out = idle.CreateUdpSock();
  UdpSockInfo queued;
  queued.SyncSend = false;
  queued.SendAddr.Set(L"127.0.0.1:5002");
  ASSERT_TRUE(out->Open(queued).IsOk());
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(out->Send("q", 1, SockAddr()).IsOk()) << i;
  // The ring has taken 100 datagrams, i from 0 to 99; the next one is refused with an error
  // instead of blocking the caller.
  ErrInfo overflow = out->Send("q", 1, SockAddr());
  EXPECT_NE(std::wstring::npos, overflow.GetErrorStr().find(L"UDP socket: Send buffer overflow"));
  overflow.Silent();
  idle.Start();
  EXPECT_TRUE(WaitUntil([&] { return receiver->Count() == 100; })) << receiver->Count();
  idle.Stop();
}

TEST_F(UdpNamespaceChild, SendNeedsADestination) {
  auto out = Open(UdpSockInfo(), nullptr);
  // Neither this call nor SendAddr names a destination, so the fallback to the default address
  // finds nothing.
  ErrInfo err = out->Send("x", 1, SockAddr());
  EXPECT_NE(std::wstring::npos, err.GetErrorStr().find(L"UDP socket: send address undefined"));
  err.Silent();
  EXPECT_EQ(L"UDP socket: can not open socket; already open", out->Open(UdpSockInfo()).GetErrorStr());
}

TEST_F(UdpNamespaceChild, NothingReachesTheReceiverAfterClose) {
  UdpSockInfo bound;
  bound.LocalAddr.Set(L"127.0.0.1:5003");
  auto in = Open(bound, receiver);
  in->Close();
  auto out = Open(UdpSockInfo(), nullptr);
  out->Send("late", 4, SockAddr(L"127.0.0.1:5003")).Silent();
  // The port taken again by a new receiver: the datagram sent next arrives there, after
  // anything that could still have reached the closed one.
  auto later = std::make_shared<RecordingReceiver>();
  auto again = Open(bound, later);
  ASSERT_TRUE(out->Send("probe", 5, SockAddr(L"127.0.0.1:5003")).IsOk());
  ASSERT_TRUE(WaitUntil([&] { return later->Count() == 1; })) << "the probe never arrived";
  EXPECT_EQ("probe", later->At(0).first);  // "late" found nobody bound
  EXPECT_EQ(0u, receiver->Count());
  // A Close made by the owner is not reported back through OnClose.
  EXPECT_EQ(0, receiver->closes);
}

}  // namespace
}  // namespace Network
