#include "dbservice/clients/descriptor_budget.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "core/testing/brain_fixture.h"
#include "dbengine/internal/session_pool.h"
#include "dbservice/testing/service_fixture.h"

extern char** environ;

namespace VelmarDbService {
namespace {

using core_test::CountRecords;
using dbservice_testing::WireClient;

TEST(DescriptorBudgetTest, AdmitsWhileMoreThanTheReserveIsFree) {
  struct Case {
    size_t open;  // counted, the new connection among them
    uint64_t limit;
    bool addressWaiting;  // its address has connections waiting for login
    bool admitted;
  };
  // A reserve of 64 and a share of 32 above it.
  const Case cases[] = {
      {10, 200, false, true},                              // 190 free
      {135, 200, false, true},                             // 65 free: one more than the reserve
      {136, 200, false, false},                            // 64 free: only the reserve is left
      {200, 200, false, false}, {250, 200, false, false},  // the limit lowered below what is open
      {103, 200, true, true},                              // 97 free: one more than reserve and share
      {104, 200, true, false},                             // 96 free: the share is kept from an address already waiting
      {135, 200, true, false},
  };
  for (const auto& c : cases) {
    DescriptorBudget::Hooks hooks;
    hooks.nowMs = [] { return int64_t{0}; };
    hooks.countOpen = [&] { return c.open; };
    hooks.softLimit = [&] { return c.limit; };
    DescriptorBudget budget(64, 32, nullptr, hooks);
    EXPECT_EQ(budget.Admit(c.addressWaiting), c.admitted) << c.open << " of " << c.limit << " " << c.addressWaiting;
  }
}

TEST(DescriptorBudgetTest, CountsAdmittedConnectionsBetweenCountsAndLogsOnceAMinute) {
  core_test::ProcessLog()->Clear();
  int64_t now = 0;
  size_t counts = 0;
  DescriptorBudget::Hooks hooks;
  hooks.nowMs = [&] { return now; };
  hooks.countOpen = [&] { return ++counts, size_t{30}; };
  hooks.softLimit = [] { return uint64_t{100}; };
  DescriptorBudget budget(64, 0, core_test::ProcessLog(), hooks);
  EXPECT_TRUE(budget.Admit());   // counted: 30
  EXPECT_TRUE(budget.Admit());   // 31, not counted again within 100 ms
  EXPECT_TRUE(budget.Admit());   // 32
  EXPECT_TRUE(budget.Admit());   // 33
  EXPECT_TRUE(budget.Admit());   // 34
  EXPECT_TRUE(budget.Admit());   // 35
  EXPECT_FALSE(budget.Admit());  // 36: refused and closed, 35 again
  EXPECT_FALSE(budget.Admit());
  EXPECT_EQ(counts, 1u);
  now = 59000;
  EXPECT_TRUE(budget.Admit());  // counted anew: 30 open
  EXPECT_EQ(counts, 2u);
  EXPECT_EQ(CountRecords(L"Client connections refused"), 1u);
  for (int i = 0; i < 10; ++i) budget.Admit();  // refusals within the minute: no new line
  EXPECT_EQ(CountRecords(L"Client connections refused"), 1u);
  now = 61000;
  while (budget.Admit()) {
  }
  EXPECT_EQ(CountRecords(L"Client connections refused"), 2u);
}

TEST(DescriptorBudgetTest, RaisesTheSoftLimitToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_max, 512);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  core_test::ProcessLog()->Clear();
  const DescriptorLimits limits = RaiseDescriptorLimit(core_test::ProcessLog());
  EXPECT_EQ(limits.softBefore, low.rlim_cur);
  EXPECT_EQ(limits.soft, limits.hard);
  EXPECT_EQ(DescriptorSoftLimit(), limits.hard);
  EXPECT_EQ(CountRecords(L"soft " + std::to_wstring(low.rlim_cur) + L" raised to " + std::to_wstring(limits.hard)), 1u);
  setrlimit(RLIMIT_NOFILE, &saved);
}

// Connects N clients from a process of its own (so only the service's descriptors count here),
// logs each in and keeps the admitted ones until its input closes; prints "admitted refused".
const char kHolder[] = R"(
import json, socket, sys
port, n = int(sys.argv[1]), int(sys.argv[2])
held, refused = [], 0
for i in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(20)
    s.sendall(json.dumps({"msg": "login", "msg_id": 1, "client_id": "h%d" % i, "client_type": "None",
                          "login": "pelur", "password": "pelur"}).encode() + b"\0")
    data = b""
    try:
        while b"\0" not in data:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    except OSError:
        pass
    if b"\0" in data:
        held.append(s)
    else:
        refused += 1
        s.close()
print(len(held), refused, flush=True)
sys.stdin.read()
)";

class DescriptorBudgetServiceTest : public dbservice_testing::ServiceFixture {};

TEST_F(DescriptorBudgetServiceTest, PastTheClientCapTheDatabaseKeepsWorking) {
  auto cfg = Config();
  cfg->DescriptorReserve = 40;
  cfg->DbPoolSize = 4;
  StartService(cfg);
  auto client = LoggedIn("a");

  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct Restore {
    rlimit limit;
    ~Restore() { setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{saved};
  // Room for 20 clients above the reserve.
  rlimit low = saved;
  low.rlim_cur = CountOpenDescriptors() + 40 + 20;
  ASSERT_LE(low.rlim_cur, saved.rlim_max);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string portText = std::to_string(port);
  const char* argv[] = {"python3", "-c", kHolder, portText.c_str(), "60", nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawnp(&pid, "python3", &actions, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  char line[64] = {};
  FILE* result = fdopen(out[0], "r");
  ASSERT_NE(result, nullptr);
  int admitted = -1, refused = -1;
  const bool read = fgets(line, sizeof(line), result) != nullptr && sscanf(line, "%d %d", &admitted, &refused) == 2;

  // The logged-in client's requests still reach the database, on sessions opened now.
  brain->GetDbSchedule()->Engine()->Sessions().Clear();
  for (int i = 0; i < 4; ++i) {
    client->Send(R"({"msg":"select_networks","msg_id":)" + std::to_string(10 + i) + "}");
    EXPECT_EQ(WireClient::Text(client->Receive(), L"msg"), L"select_networks_result");
  }
  close(in[1]);
  fclose(result);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(read) << "the holder printed no counts: " << line;
  std::cout << admitted << " clients admitted, " << refused << " refused\n";
  EXPECT_GT(admitted, 0);
  // 20, give or take the database sessions (a pool of 4 and the check's) open when the
  // descriptors were counted and closed since.
  EXPECT_LE(admitted, 25);
  EXPECT_EQ(admitted + refused, 60);
  EXPECT_EQ(CountRecords(L"Client connections refused"), 1u) << "refusals are logged once a minute";
  EXPECT_EQ(CountRecords(L"Too many open files"), 0u);
}

}  // namespace
}  // namespace VelmarDbService
