// Many clients at once, a client that leaves while its request runs, and bad input, each
// followed by another client's round trip.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <random>
#include <thread>

#include "base/testing/process_memory.h"
#include "base/testing/wait_until.h"
#include "dbengine/testing/lock_holder.h"
#include "dbservice/clients/json_server.h"
#include "dbservice/clients/network_message_controller.h"
#include "dbservice/testing/service_fixture.h"

namespace VelmarDbService {
namespace {

using dbservice_testing::ServiceFixture;
using dbservice_testing::WireClient;
using namespace std::chrono_literals;

using testing_memory::ResidentKiB;

class ReliabilityTest : public ServiceFixture {
 protected:
  // One more client's login and select, answered. Pushes may come first (a loaded machine can
  // make the database check miss a beat and announce it): the reply is the one that acknowledges.
  // The wait covers work the service may still have queued, such as thousands of closes.
  void RoundTrip(const std::string& id, std::chrono::milliseconds wait = dbservice_testing::kWait,
                 const char* from = nullptr) {
    auto c = LoggedIn(id, from);
    c->Send(R"({"msg":"select_networks","msg_id":2})");
    const auto asked = std::chrono::steady_clock::now();
    const JSON::Value reply = c->ReceiveNamed(L"select_networks_result", wait);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    std::printf("%s: select answered after %lld ms\n", id.c_str(), static_cast<long long>(took.count()));
    EXPECT_EQ(WireClient::Number(reply, L"ack_msg_id"), 2) << id << ": no reply within " << wait.count() << " ms\n"
                                                           << LogTail();
  }

  static std::string LogTail() {
    const auto records = core_test::ProcessLog()->Records();
    std::string out = "last log records:\n";
    for (size_t i = records.size() > 20 ? records.size() - 20 : 0; i < records.size(); ++i) {
      out += std::string(records[i].begin(), records[i].end()) + "\n";
    }
    return out;
  }
};

TEST_F(ReliabilityTest, TwoHundredClientsGetEachReplyOnceInOrder) {
  StartService();
  std::vector<std::unique_ptr<WireClient>> clients;
  for (int i = 0; i < 200; ++i) clients.push_back(LoggedIn("c" + std::to_string(i)));
  for (auto& c : clients) {
    for (int r = 1; r <= 10; ++r) c->Send(R"({"msg":"select_networks","msg_id":)" + std::to_string(100 + r) + "}");
  }
  for (auto& c : clients) {
    for (int r = 1; r <= 10; ++r) ASSERT_EQ(WireClient::Number(c->Receive(), L"ack_msg_id"), 100 + r);
    std::string extra;
    EXPECT_EQ(c->Next(extra, 0ms), WireClient::State::Silent) << extra;  // nothing twice
  }
  std::printf("RSS after 200 clients x 10 requests: %ld KiB\n", ResidentKiB());
}

TEST_F(ReliabilityTest, LeavingWhileARequestRunsNeverBlocksOthersAndDropsItsQueue) {
  // Every run of "select_networks" counts itself in a sequence, through a view over the table.
  pg.Exec(db,
          "create sequence probe; alter table networks rename to networks_t;"
          "insert into networks_t (name) values ('North');"
          "create view networks as select * from networks_t where nextval('probe') > 0;");
  StartService();
  // The test holds the table, so the leaving client's first select waits in the database.
  testing_pg::LockHolder holder(pg, db);
  ASSERT_NO_FATAL_FAILURE(holder.Exec("begin; lock table networks_t in access exclusive mode"));
  const auto waiting = [this] { return testing_pg::LockHolder::WaitingOn(pg, db, "networks_t"); };
  // Runs after the service's own handler of the same event, which drops the leaver's queue.
  std::atomic<int> ends{0};
  const Sync::EventHandlerId counter = brain->AddEventHandler(kEvClientDisconnect, [&](const Sync::Event&) { ++ends; });
  {
    auto leaving = LoggedIn("leaving");
    for (int r = 1; r <= 4; ++r) leaving->Send(R"({"msg":"select_networks","msg_id":)" + std::to_string(r) + "}");
    ASSERT_TRUE(testing_wait::WaitUntil([&] { return waiting() == 1; }));
  }
  ASSERT_TRUE(testing_wait::WaitUntil([&] { return ends.load() == 1; })) << "the leaving client's end was not handled";
  brain->RemoveEventHandler(counter);
  const auto asked = std::chrono::steady_clock::now();
  auto other = LoggedIn("other-login");  // answered while the leaving client's job still waits
  std::printf(
      "another login answered after %lld ms while a leaving client's job ran\n",
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count()));
  EXPECT_EQ(waiting(), 1);
  holder.Exec("rollback");
  other->Send(R"({"msg":"select_networks","msg_id":2})");
  EXPECT_EQ(WireClient::Text(other->Receive(), L"msg"), L"select_networks_result");
  RoundTrip("after");
  // The running select and the two of the others: the three queued ones never ran.
  ASSERT_TRUE(testing_wait::WaitUntil([&] { return pg.QueryValue(db, "select last_value from probe") == "3"; }))
      << pg.QueryValue(db, "select last_value from probe");
  RoundTrip("last");
  EXPECT_EQ(pg.QueryValue(db, "select last_value from probe"), "4");
}

// More writers than client workers on a table another session holds locked: a request that
// needs no database, and one on another table, are answered while the writers still wait (they
// wait for the lock, or for the statement time-out); each client's requests keep their order.
TEST_F(ReliabilityTest, WritersOnALockedTableLeaveOtherRequestsServed) {
  pg.Exec(db, "insert into networks (name) values ('n'); insert into schedules (name, network_id) values ('a', 1);");
  StartService();
  constexpr int kWriters = static_cast<int>(kClientWorkerThreads) + 2;
  std::vector<std::unique_ptr<WireClient>> writers;
  for (int i = 0; i < kWriters; ++i) writers.push_back(LoggedIn("writer" + std::to_string(i)));
  auto probe = LoggedIn("probe");
  testing_pg::LockHolder holder(pg, db);
  ASSERT_NO_FATAL_FAILURE(holder.Exec("begin; lock table blocks in access exclusive mode"));
  const auto waiting = [this] { return testing_pg::LockHolder::WaitingOn(pg, db, "blocks"); };
  for (auto& w : writers) {
    w->Send(
        R"({"msg":"create_schedule_block","msg_id":2,"schedule_id":1,"block_date_time":1000,"plist_type":"Block","block_json":"w"})");
  }
  writers[0]->Send(R"({"msg":"get_redundancy_mode_request","msg_id":3})");  // behind its own write
  const int held = static_cast<int>(std::min<uint32_t>(kWriters, ServiceConfig().MaxDbWorkersPerTable));
  ASSERT_TRUE(testing_wait::WaitUntil([&] { return waiting() >= held; })) << waiting() << " writers wait for the lock";

  probe->Send(R"({"msg":"get_redundancy_mode_request","msg_id":2})");
  EXPECT_EQ(WireClient::Number(probe->ReceiveNamed(L"get_redundancy_mode_result"), L"ack_msg_id"), 2)
      << "no answer to a request that needs no database\n"
      << LogTail();
  probe->Send(R"({"msg":"select_settings_by_key","msg_id":3,"key":"k","storage_type":"DbStorage"})");
  EXPECT_EQ(WireClient::Number(probe->ReceiveNamed(L"select_settings_by_key_result"), L"ack_msg_id"), 3)
      << "no answer to a request on another table\n"
      << LogTail();
  // Answered while the writers wait, not once their statements timed out.
  EXPECT_GE(waiting(), held);
  size_t timedOut = 0;
  for (const auto& r : core_test::ProcessLog()->Records())
    timedOut += r.find(L"statement timeout") != std::wstring::npos;
  EXPECT_EQ(timedOut, 0u) << "the probe waited for the writers' statement time-out";

  holder.Exec("rollback");
  for (int i = 0; i < kWriters; ++i) {
    const JSON::Value reply = writers[i]->Receive();
    EXPECT_EQ(WireClient::Number(reply, L"ack_msg_id"), 2) << "writer " << i << " got no answer, or another first";
  }
  EXPECT_EQ(WireClient::Number(writers[0]->ReceiveNamed(L"get_redundancy_mode_result"), L"ack_msg_id"), 3);
}

TEST_F(ReliabilityTest, BadInputLeavesOthersServed) {
  StartService();
  const long before = ResidentKiB();
  std::mt19937 random(7);
  const std::vector<std::string> loggedInInputs = {
      "\x01\x02\xff\xfe",
      std::string("{\"msg\":\"select_networks\",\"msg_id\":1,\"x\":\"\xc3\x28\"}") + '\0',
      std::string("[1,2,3]") + '\0',
      std::string("\"text\"") + '\0',
      std::string(R"({"msg":"select_networks"})") + '\0',
      std::string(R"({"msg":"select_networks","msg_id":"1"})") + '\0',
      std::string(R"({"msg":"select_networks","msg_id":-1})") + '\0',
      std::string(R"({"msg":"select_networks","msg_id":4294967296})") + '\0',
      std::string(R"({"msg":"select_networks","msg_id":1,"att":-1})") + '\0',
      std::string(R"({"msg":"select_networks","msg_id":1,"att":3000000000})") + '\0',
      std::string(R"({"msg":"no_such_request","msg_id":1})") + '\0',
      std::string(R"({"msg":"select_schedules","msg_id":1,"network_id":"3"})") + '\0',
  };
  for (size_t i = 0; i < loggedInInputs.size(); ++i) {
    auto c = LoggedIn("bad" + std::to_string(i));
    c->SendBytes(loggedInInputs[i]);
    RoundTrip("good" + std::to_string(i));
  }
  {
    WireClient c(port);
    std::string noise(4096, '\0');
    for (auto& ch : noise) ch = static_cast<char>(random());
    c.SendBytes(noise);
  }
  {
    // 100 MB before login: the connection ends long before that.
    WireClient c(port);
    const std::string chunk(1 << 20, 'x');
    c.SendBytes(R"({"msg":"login","pad":")");
    for (int i = 0; i < 100 && c.SendBytes(chunk); ++i) {
    }
  }
  RoundTrip("among-unlogged");  // (the many unlogged connections: their own test below)
  RoundTrip("last");
  std::printf("RSS before %ld KiB, after bad input %ld KiB\n", before, ResidentKiB());
}

TEST_F(ReliabilityTest, TenThousandUnloggedConnectionsLeaveOthersServed) {
  // The connections come from a child process, so each side has its own descriptor table.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  const int count = static_cast<int>(std::min<rlim_t>(10000, limit.rlim_cur > 600 ? limit.rlim_cur - 500 : 100));
  StartService();
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t child = fork();
  if (child == 0) {
    // Only system calls here: the child of a threaded process.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int opened = 0;
    for (int i = 0; i < count; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) break;
      ++opened;
    }
    const ssize_t w = write(ready[1], &opened, sizeof(opened));
    char byte = 0;
    const ssize_t r = read(release[0], &byte, 1);
    _exit(w == sizeof(opened) && r >= 0 ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  int opened = 0;
  ASSERT_EQ(read(ready[0], &opened, sizeof(opened)), static_cast<ssize_t>(sizeof(opened)));
  std::printf("%d unlogged connections open (of %d tried); RSS %ld KiB\n", opened, count, ResidentKiB());
  EXPECT_EQ(opened, count);
  // From another machine: one address may keep only a few connections waiting for login.
  RoundTrip("among-unlogged", dbservice_testing::kWait, "127.0.0.2");
  ASSERT_EQ(write(release[1], "x", 1), 1);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
  // Ten thousand closes at once: on a loaded machine under a sanitizer they take a while.
  RoundTrip("after-unlogged", std::chrono::seconds(120));
}

}  // namespace
}  // namespace VelmarDbService
