// Reliability of JSON connections: a thousand idle peers, a peer that never reads, peers killed
// in the middle of a text or an attachment.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include "base/testing/percentile.h"
#include "base/testing/wait_until.h"
#include "jsonmsg/testing/jsonmsg_test_util.h"

namespace {

using namespace jsonmsg_testing;
using net_testing::WriteAll;
using testing_wait::WaitUntil;

constexpr const char* kKillChild = "VELMAR_JSONMSG_KILL_PORT";

// One frame up to its zero byte; what came before EOF or the socket's receive time-out.
std::string ReadFrame(int fd) {
  std::string frame;
  char c = 0;
  while (recv(fd, &c, 1, 0) == 1) {
    frame.push_back(c);
    if (c == '\0') break;
  }
  return frame;
}

size_t ResidentBytes() {
  std::ifstream in("/proc/self/statm");
  size_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

TEST_F(XchangeFixture, ThousandIdleConnectionsAnswerThenTimeOutOnceEach) {
  ASSERT_GE(net_testing::RaiseDescriptorLimit(4096), 2200u) << "needs descriptors for 1,000 connections on both sides";
  constexpr int kConnections = 1000;
  answer = [](std::shared_ptr<Network::IJsonTcpConnect>& c, const std::shared_ptr<Network::JsonMsg>& m) {
    Network::JsonMsgOk ok;
    ok.AckMsgId = m->MsgId;
    c->Post(ok);
  };
  Start(5000, 0, false);
  const size_t baseline = net_testing::OpenDescriptors();
  std::vector<int> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(net_testing::ConnectClient(port));
    ASSERT_GE(clients.back(), 0) << i;
  }
  ASSERT_TRUE(WaitUntil([&] { return ConnectionCount() == kConnections; }));
  const timeval wait{60, 0};
  for (int i = 0; i < kConnections; ++i) {
    setsockopt(clients[i], SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    ASSERT_TRUE(WriteAll(clients[i], Z("{\"msg\":\"ping\",\"msg_id\":" + std::to_string(i + 1) + ",\"req\":1}")));
  }
  for (int i = 0; i < kConnections; ++i) {
    const std::string reply = ReadFrame(clients[i]);
    ASSERT_EQ(reply.rfind("{\"ack_msg_id\":" + std::to_string(i + 1) + ",\"msg\":\"ok\",", 0), 0u) << i << ": " << reply;
  }

  clock.AdvanceMs(5001);
  xchange->IdleBackground();
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(ends.size(), static_cast<size_t>(kConnections));
    for (const auto& [connection, calls] : ends) EXPECT_EQ(calls, 1);
  }
  for (int fd : clients) EXPECT_TRUE(net_testing::WaitForEof(fd));
  for (int fd : clients) close(fd);
  xchange->IdleBackground();
  EXPECT_EQ(events.Count("end"), static_cast<size_t>(kConnections));
  EXPECT_TRUE(WaitUntil([&] { return net_testing::OpenDescriptors() == baseline; }))
      << net_testing::OpenDescriptors() << " descriptors open, " << baseline << " before";
}

// Four peers flooding before login and one pipelining after it, all on one manager: each
// readiness reads a bounded share, so new logins are still answered; reading until a busy
// peer paused would keep the service thread for as long as it kept sending.
TEST_F(XchangeFixture, FloodingPeersLeaveNewLoginsServed) {
  answer = [](std::shared_ptr<Network::IJsonTcpConnect>& c, const std::shared_ptr<Network::JsonMsg>& m) {
    if (m->Name != L"ping") return;
    Network::JsonMsgOk ok;
    ok.AckMsgId = m->MsgId;
    c->Post(ok);
  };
  Start(0, 0, true);
  // "idle" texts are parsed whole and then dropped, before and after login: work without records.
  std::string flood;
  while (flood.size() < (64u << 10)) flood += Z("{\"msg\":\"idle\",\"msg_id\":1}");
  std::vector<int> flooders;
  for (int i = 0; i < 5; ++i) flooders.push_back(Client());
  ASSERT_TRUE(WriteAll(flooders.back(), Z("{\"msg\":\"login\",\"msg_id\":1}")));  // the pipelining one
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int fd : flooders) {
    writers.emplace_back([&, fd] {
      while (!stop && WriteAll(fd, flood)) {
      }
    });
  }
  constexpr int kLogins = 20;
  std::vector<double> ms;
  for (int i = 0; i < kLogins; ++i) {
    const auto begin = std::chrono::steady_clock::now();
    const int fd = net_testing::ConnectClient(port);
    const timeval wait{60, 0};  // generous: sanitizer builds parse the flood ten times slower
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    ASSERT_TRUE(WriteAll(fd, Z("{\"msg\":\"login\",\"msg_id\":1}") + Z("{\"msg\":\"ping\",\"msg_id\":2,\"req\":1}")));
    const std::string reply = ReadFrame(fd);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count());
    close(fd);
    if (reply.rfind("{\"ack_msg_id\":2,\"msg\":\"ok\"", 0) != 0) {
      ADD_FAILURE() << "login " << i << " not answered within 20 s: " << reply;
      break;
    }
  }
  stop = true;
  for (int fd : flooders) shutdown(fd, SHUT_RDWR);
  for (auto& writer : writers) writer.join();
  for (int fd : flooders) close(fd);
  if (ms.size() != kLogins) return;
  std::printf("logins beside 5 flooding peers: p50 %.1f ms, p99 %.1f ms\n", testing_stats::Percentile(ms, 50),
              testing_stats::Percentile(ms, 99));
}

// A client that keeps starting big attachments and hanging up: every ended connection stays on
// the retired list for ten seconds, but not its half-received attachment.
TEST_F(XchangeFixture, ClientCyclingBigAttachmentsLeavesNoMemoryBehind) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "resident memory counts the sanitizer's shadow and quarantine; "
                  "EndedConnectionKeepsNoBufferOfAHalfReceivedMessage checks the buffers themselves";
#endif
  constexpr size_t kAttachment = 200u << 20;
  constexpr size_t kSent = 120u << 20;
  constexpr int kCycles = 3;
  Start(0, 0, false);
  const std::string chunk(1u << 20, 'a');
  const size_t before = ResidentBytes();
  size_t peak = before;
  for (int i = 0; i < kCycles; ++i) {
    const int fd = Client();
    ASSERT_TRUE(WriteAll(fd, Z("{\"msg\":\"big\",\"msg_id\":1,\"att\":" + std::to_string(kAttachment) + "}")));
    for (size_t sent = 0; sent < kSent; sent += chunk.size()) ASSERT_TRUE(WriteAll(fd, chunk));
    // Everything written has been read once the peer's close is seen.
    close(fd);
    ASSERT_TRUE(WaitUntil([&] { return events.Count("end") == static_cast<size_t>(i + 1); }));
    peak = std::max(peak, ResidentBytes());
  }
  const size_t bound = kAttachment + (64u << 20);
  EXPECT_LT(peak - before, bound) << "resident memory grew by " << ((peak - before) >> 20) << " MiB over " << kCycles
                                  << " cycles";
  std::printf("resident growth over %d cycles of %zu MiB: %zu MiB\n", kCycles, kSent >> 20, (peak - before) >> 20);
}

TEST_F(XchangeFixture, PeerThatNeverReadsEndsAtTheQueueLimitOthersServed) {
  sendQueueLimit = 256u << 10;
  Start(0, 0, false);
  const int stuck = Client(4096);
  auto connection = Connection(0);
  Network::JsonMsgError news;  // about 2 KB a frame
  news.Text = std::wstring(2000, L'n');
  const size_t before = ResidentBytes();
  // Far past the limit and the kernel's socket buffers: an unbounded queue would take them all.
  constexpr int kMaxPosts = 20000;
  int posts = 0;
  for (; posts < kMaxPosts; ++posts) {
    ErrInfo err = connection->Post(news);
    if (!err) {
      err.Silent();
      break;
    }
  }
  ASSERT_LT(posts, kMaxPosts) << "every post was queued";
  const size_t after = ResidentBytes();
  EXPECT_LT(after > before ? after - before : 0, sendQueueLimit + (16u << 20));
  ASSERT_TRUE(WaitUntil([&] { return events.Count("end ") == 1; })) << "no error end";
  EXPECT_EQ(events.Count("end"), 1u);

  const int good = Client();
  ASSERT_TRUE(WriteAll(good, Z("{\"msg\":\"work\",\"msg_id\":3}")));
  EXPECT_TRUE(WaitUntil([&] { return events.Count("message work") == 1; }));
  EXPECT_EQ(events.Count("end"), 1u);
  ErrInfo late = connection->Post(news);
  EXPECT_FALSE(late.IsOk());
  late.Silent();
  close(stuck);
  close(good);
}

TEST_F(XchangeFixture, GarbageBeforeLoginReachesNoCallbackAndTheConnectionLivesOn) {
  Start(0, 0, true);
  std::mt19937 random(4096);
  std::string noise(4096, '\0');
  // Random bytes but the binary-frame marker, so the login after them starts a text.
  for (char& c : noise) c = static_cast<char>(random() % 255);
  noise.push_back('\0');
  const std::string garbage[] = {noise, Z("{\"msg\":\"\xff\xfe\",\"msg_id\":1}"), Z("[1,2")};
  std::vector<int> fds;
  for (const auto& bytes : garbage) {
    fds.push_back(Client());
    ASSERT_TRUE(WriteAll(fds.back(), bytes + Z("{\"msg\":\"login\",\"msg_id\":9}")));
  }
  // The same connection's login comes after its garbage: once it is seen the garbage was read.
  ASSERT_TRUE(WaitUntil([&] { return events.Count("login") == 3; }));
  EXPECT_EQ(events.Count("login login"), 3u);
  const int huge = Client();
  ASSERT_TRUE(WriteAll(huge, Z("{\"att\":3000000000,\"msg\":\"login\",\"msg_id\":1}")));
  ASSERT_TRUE(WaitUntil([&] { return events.Count("end") == 1; }));
  EXPECT_NE(events.Events().back().find("Attachment size is too big"), std::string::npos) << events.Events().back();
  EXPECT_EQ(events.Count("login"), 3u);
  EXPECT_EQ(events.Count("message"), 0u);
  for (int fd : fds) ASSERT_TRUE(WriteAll(fd, Z("{\"msg\":\"work\",\"msg_id\":10}")));
  EXPECT_TRUE(WaitUntil([&] { return events.Count("message work") == 3; }));
  for (int fd : fds) close(fd);
  close(huge);
}

// The child side of the killed-peer test: half a text on one connection, half an attachment on
// another, once the parent writes a byte to its standard input; then it waits to be killed.
TEST(JsonChild, HalfMessagesThenWait) {
  const char* port = std::getenv(kKillChild);
  if (!port) GTEST_SKIP() << "runs inside the child of XchangeFixture.PeersKilledMid...";
  const auto number = static_cast<uint16_t>(std::atoi(port));
  const int text = net_testing::ConnectClient(number);
  const int attached = net_testing::ConnectClient(number);
  char go = 0;
  ASSERT_EQ(read(0, &go, 1), 1);
  ASSERT_TRUE(WriteAll(text, "{\"msg\":\"half\",\"msg_id\":1,\"txt\":\"abc"));
  ASSERT_TRUE(WriteAll(attached, Z("{\"att\":1000,\"msg\":\"half\",\"msg_id\":2}") + std::string(10, 'a')));
  for (;;) pause();
}

TEST_F(XchangeFixture, PeersKilledMidTextAndMidAttachmentEndOnceDeliverNothing) {
  Start(60000, 0, false);
  int input[2];
  ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  const pid_t pid = net_testing::SpawnChild("JsonChild.HalfMessagesThenWait",
                                            std::string(kKillChild) + "=" + std::to_string(port), &actions);
  posix_spawn_file_actions_destroy(&actions);
  close(input[0]);
  ASSERT_GT(pid, 0);
  struct KillOnExit {
    pid_t pid;
    int input;
    ~KillOnExit() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      close(input);
    }
  } guard{pid, input[1]};
  ASSERT_TRUE(WaitUntil([&] { return ConnectionCount() == 2; })) << "the child did not connect";
  // The bytes stamp both connections with a time later than their accept.
  clock.AdvanceMs(1);
  const uint64_t written = clock.now.load();
  ASSERT_EQ(write(input[1], "g", 1), 1);
  ASSERT_TRUE(WaitUntil([&] {
    return Connection(0)->GetLastRecvTimeStamp() == written && Connection(1)->GetLastRecvTimeStamp() == written;
  })) << "the halves did not arrive";
  kill(pid, SIGKILL);

  ASSERT_TRUE(WaitUntil([&] { return events.Count("end") == 2; }));
  // Closed sockets call nobody; an idle pass past the receive time-out finds nothing to end.
  ASSERT_TRUE(
      WaitUntil([&] { return Connection(0)->GetConnectState() == 0 && Connection(1)->GetConnectState() == 0; }));
  clock.AdvanceMs(60001);
  xchange->IdleBackground();
  EXPECT_EQ(events.Count("end"), 2u);
  EXPECT_EQ(events.Count("message"), 0u);
  std::lock_guard<std::mutex> lock(mutex);
  for (const auto& [connection, calls] : ends) EXPECT_EQ(calls, 1);
}

}  // namespace
