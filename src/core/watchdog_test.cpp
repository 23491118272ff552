#include "core/watchdog.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/wait_until.h"
#include "core/base_brain.h"
#include "core/testing/brain_fixture.h"
#include "diag/environment.h"
#include "diag/testing/log_test_util.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kUnit = 100ms;  // one watchdog "second"

// In a child: a watchdog of 10 units, fed for a while, then a brain thread that blocks for the
// given number of units. The log goes to a file the parent reads.
int RunBlockedBrain(const std::string& logPath, int blockedUnits) {
  FILE* out = std::freopen(logPath.c_str(), "w", stderr);
  if (out == nullptr) return 2;
  // The abort's signal handler writes to the process log: here one that writes without
  // allocating, as the service's own does (the tests' in-memory log would not be signal-safe).
  Environment::SetDebugLogFactory([] { return cmn::StderrDebugLog(); });
  testing_fs::TempFolder tmp;
  Core::BaseBrain brain(core_test::InfoAt(tmp));
  Core::WatchDog dog(brain, 10, kUnit, cmn::StderrDebugLog());
  dog.Start();
  for (int i = 0; i < 5; ++i) {
    dog.OnMainThreadActivity();
    std::this_thread::sleep_for(kUnit);
  }
  dog.OnMainThreadActivity();
  std::this_thread::sleep_for(kUnit * blockedUnits);  // the brain thread hangs here
  // A brain blocked past the limit stays silent from here on, so a late check still aborts;
  // one that came back in time reports again.
  if (blockedUnits > 11) std::this_thread::sleep_for(kUnit * 100);
  dog.OnMainThreadActivity();
  dog.Stop();
  return 0;
}

// The child is this test binary run again for WatchDogChild.Body alone: a fresh process, since
// a forked copy of a threaded test process may not start threads (ThreadSanitizer refuses).
int RunChild(int blockedUnits, const std::string& logPath) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back("VELMAR_WATCHDOG_CHILD=" + std::to_string(blockedUnits));
  env.push_back("VELMAR_WATCHDOG_LOG=" + logPath);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char self[] = "/proc/self/exe";
  char filter[] = "--gtest_filter=WatchDogChild.Body";
  char* argv[] = {self, filter, nullptr};
  const pid_t pid = fork();
  if (pid == 0) {
    execve(self, argv, envp.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(WatchDogChild, Body) {
  const char* units = std::getenv("VELMAR_WATCHDOG_CHILD");
  const char* log = std::getenv("VELMAR_WATCHDOG_LOG");
  if (units == nullptr || log == nullptr) GTEST_SKIP() << "runs only as the child of the watchdog test";
  _exit(RunBlockedBrain(log, std::atoi(units)));
}

TEST(WatchDogTest, AbortsABrainBlockedPastItsLimitAndSparesOneWithin) {
  testing_fs::TempFolder tmp;
  struct Case {
    int blockedUnits;
    bool aborted;
  };
  // The spared brain blocks for 3 of its 10 units: a busy machine (a sanitizer, two cores) may
  // stall the feeding thread for several units more.
  for (const Case c : {Case{12, true}, Case{3, false}}) {
    const std::string logPath = tmp.Path("child" + std::to_string(c.blockedUnits) + ".log");
    const int code = RunChild(c.blockedUnits, logPath);
    const std::string log = testing_log::ReadFile(logPath);
    const bool hasLine = log.find("CoreWatchDog: Main thread activity timeout detected. abort()") != std::string::npos;
    if (c.aborted) {
      EXPECT_EQ(code, 100 + SIGABRT) << c.blockedUnits;
      EXPECT_TRUE(hasLine) << log;
    } else {
      EXPECT_EQ(code, 0) << c.blockedUnits;
      EXPECT_FALSE(hasLine) << log;
    }
  }
}

TEST(WatchDogTest, StopDuringTheWaitReturnsAtOnce) {
  core_test::ProcessLog()->Clear();
  testing_fs::TempFolder tmp;
  Core::BaseBrain brain(core_test::InfoAt(tmp));
  Core::WatchDog dog(brain, 10, std::chrono::seconds(100));
  dog.Start();
  dog.Start();  // one thread
  ASSERT_TRUE(
      testing_wait::WaitUntil([] { return core_test::CountRecords(L"CoreWatchDog: Started. TimeoutSec = 10") == 1; }));
  const auto before = std::chrono::steady_clock::now();
  dog.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(50));  // not the 100 s wait
  dog.Stop();
  EXPECT_EQ(core_test::CountRecords(L"CoreWatchDog: Stopped"), 1u);
}

}  // namespace
