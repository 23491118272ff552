/*
 * Follows the process environment through its life: first access, shared use, failed build,
 * finalization and rebuild. The fixture installs a log factory that counts builds and returns a
 * WitnessLog, whose destructor records what was already gone when it died. The environment is
 * process-wide, so SetUp and TearDown both finalize what is left, and the tests read the static
 * pointer to see whether one exists.
 */
#include "diag/environment.h"

#include <gtest/gtest.h>

#include <csignal>
#include <stdexcept>
#include <thread>

#include "base/err_info.h"
#include "base/signals.h"
#include "base/testing/recording_debug_log.h"
#include "diag/c_debug_log.h"
#include "diag/stack_trace.h"
#include "diag/testing/log_test_util.h"
#include "diag/usage_counters.h"

namespace {

using testing_log::RecordingDebugLog;

// A log that notes, when it dies, whether the services built after it were already gone.
class WitnessLog : public RecordingDebugLog {
 public:
  explicit WitnessLog(std::atomic<int>* deaths, std::atomic<bool>* registryGoneFirst)
      : _deaths(deaths), _registryGoneFirst(registryGoneFirst) {}
  ~WitnessLog() override {
    // A null registry pointer here means that signal cleanup ran before the log died, the order
    // EnvironmentCommon's destructor has to keep.
    _registryGoneFirst->store(os::sighancol.load() == nullptr);
    _deaths->fetch_add(1);
  }

 private:
  std::atomic<int>* _deaths;
  std::atomic<bool>* _registryGoneFirst;
};

class EnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Start from no environment: drop one another test may have left behind.
    if (Environment::_ShPtEnvironment.load()) Environment::Finalize();
    ASSERT_EQ(Environment::_ShPtEnvironment.load(), nullptr);
    // The factory captures the fixture and its logs write to the fixture's atomics, so neither may
    // be used after it is gone; TearDown finalizes first and then installs a factory that captures
    // nothing.
    Environment::SetDebugLogFactory([this] {
      builds.fetch_add(1);
      registryExistedAtLogBuild.store(os::sighancol.load() != nullptr);
      return std::make_shared<WitnessLog>(&deaths, &registryGoneFirst);
    });
  }
  void TearDown() override {
    if (Environment::_ShPtEnvironment.load()) Environment::Finalize();
    Environment::SetDebugLogFactory(
        [] { return std::make_shared<RecordingDebugLog>(); });
  }
  std::atomic<int> builds{0};
  std::atomic<int> deaths{0};
  // This flag and the next start at the value that fails the checks, so a log that is never
  // destroyed or never built cannot pass unnoticed.
  std::atomic<bool> registryGoneFirst{false};
  std::atomic<bool> registryExistedAtLogBuild{true};
};

TEST_F(EnvironmentTest, BuildsInOrderAndHandsOutTheSameServices) {
  Environment env;
  std::shared_ptr<IDebugLog> log = env->DebugLog();
  ASSERT_TRUE(log);
  EXPECT_FALSE(registryExistedAtLogBuild.load());  // the log comes first
  EXPECT_NE(os::sighancol.load(), nullptr);
  EXPECT_EQ(env->DebugLog(), log);
  EXPECT_EQ(env->UsageCounterManager(), env->UsageCounterManager());
  EXPECT_EQ(env->StackTraceLogger(), env->StackTraceLogger());
  ASSERT_TRUE(env->UsageCounterManager());
  ASSERT_TRUE(env->StackTraceLogger());
  struct sigaction pipe;
  sigaction(SIGPIPE, nullptr, &pipe);
  EXPECT_EQ(pipe.sa_handler, SIG_IGN);  // the stack-trace logger was initialised
  EXPECT_EQ(raise(SIGPIPE), 0);         // and a broken pipe does not end the process
  EXPECT_EQ(builds.load(), 1);
}

TEST_F(EnvironmentTest, LivesUntilFinalizedAndTheLastHandleGoes) {
  IEnvironment* first = nullptr;
  std::weak_ptr<IDebugLog> firstLog;
  {
    Environment env;
    first = env.Get();
    // A weak reference leaves the log free to die; a shared one would keep it alive and the death
    // count would stay at 0.
    firstLog = env->DebugLog();
  }
  EXPECT_EQ(Environment::_ShPtEnvironment.load(), first);  // no Finalize yet: it stays
  {
    Environment held;
    // Finalize gives up only the kept reference; the handle still counts, so destruction happens
    // when held leaves its scope.
    Environment::Finalize();
    EXPECT_EQ(Environment::_ShPtEnvironment.load(), first);  // a handle is alive
    EXPECT_EQ(deaths.load(), 0);
  }
  EXPECT_EQ(Environment::_ShPtEnvironment.load(), nullptr);
  EXPECT_EQ(deaths.load(), 1);
  EXPECT_TRUE(registryGoneFirst.load());  // the debug log went last
  EXPECT_EQ(os::sighancol.load(), nullptr);
  EXPECT_TRUE(firstLog.expired());

  // A handle after destruction builds a new environment with a new log.
  Environment again;
  EXPECT_NE(again->DebugLog(), nullptr);
  EXPECT_EQ(builds.load(), 2);
}

TEST_F(EnvironmentTest, FinalizeWritesOutRecordsOfALogOthersStillHold) {
  testing_fs::TempFolder tmp;
  Environment::SetDebugLogFactory([&tmp] {
    return std::make_shared<CDebugLog>(testing_log::FolderParameters(tmp, L"env"));
  });
  std::shared_ptr<IDebugLog> kept = Environment()->DebugLog();
  for (int i = 0; i < 1000; ++i) kept->LogRecord(L"queued before exit");
  // Finalize flushes a CDebugLog before dropping its reference, which matters here because kept
  // prevents the log's destructor from running.
  Environment::Finalize();
  // The log lives on in `kept`, yet every record is already on disk.
  auto files = testing_log::LogFiles(tmp.Root());
  ASSERT_EQ(1u, files.size());
  std::string text = testing_log::ReadFile(files[0]);
  size_t count = 0;
  for (size_t at = text.find("queued before exit"); at != std::string::npos;
       at = text.find("queued before exit", at + 1))
    ++count;
  EXPECT_EQ(1000u, count);
}

TEST_F(EnvironmentTest, FinalizeWithoutHandlesDestroysAtOnce) {
  Environment().Get();
  EXPECT_NE(Environment::_ShPtEnvironment.load(), nullptr);
  Environment::Finalize();
  EXPECT_EQ(Environment::_ShPtEnvironment.load(), nullptr);
  EXPECT_EQ(deaths.load(), 1);
}

TEST_F(EnvironmentTest, ConcurrentFirstAccessBuildsOne) {
  IEnvironment* seen[8] = {};
  std::vector<std::thread> threads;
  // Each thread writes its own slot, so the slots need no lock. The temporary handles end at once,
  // but the kept reference lets late threads find the same object.
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = Environment().Get(); });
  for (auto& t : threads) t.join();
  for (auto* env : seen) EXPECT_EQ(env, seen[0]);
  EXPECT_EQ(builds.load(), 1);
}

TEST_F(EnvironmentTest, FailedBuildLeavesNothingAndIsRetried) {
  Environment::SetDebugLogFactory([]() -> std::shared_ptr<IDebugLog> { throw std::runtime_error("no log"); });
  Environment env;
  // The exception leaves Create before the pointer is stored, and the guards in Get release the
  // lock and clear the building mark, so the same handle can try again.
  EXPECT_THROW(env.Get(), std::runtime_error);
  EXPECT_EQ(Environment::_ShPtEnvironment.load(), nullptr);
  Environment::SetDebugLogFactory([] { return std::make_shared<RecordingDebugLog>(); });
  EXPECT_NE(env.Get(), nullptr);
}

TEST_F(EnvironmentTest, ErrorRecordsLogThroughTheEnvironment) {
  Environment env;
  auto log = std::dynamic_pointer_cast<RecordingDebugLog>(env->DebugLog());
  ASSERT_TRUE(log);
  { ErrInfo("F", "f.cpp", 3).StrError("lost disk"); }
  // The record is written when the ErrInfo in the block above is destroyed; the exact comparison
  // also shows that nothing else was logged.
  EXPECT_EQ(log->Records(), std::vector<std::wstring>{L" ErrStr=lost disk Method=F File=f.cpp Line=3"});
}

TEST_F(EnvironmentTest, ErrorDuringBuildOrTeardownNeitherHangsNorRebuilds) {
  // A record logged while the log is being made would wait for the lock its own thread holds.
  Environment::SetDebugLogFactory([] {
    // This thread is marked as building, so the process-log hook answers with the stderr log
    // instead of calling Get again.
    ErrInfo("Build", "b.cpp", 2).StrError("logged to stderr");
    return std::make_shared<RecordingDebugLog>();
  });
  testing::internal::CaptureStderr();
  Environment().Get();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("logged to stderr"), std::string::npos);

  // A record logged while the environment goes must not build a new one.
  class LoggingOnDeath : public RecordingDebugLog {
   public:
    // By now the log has been taken out of the teardown state while teardown is still marked, so
    // the hook returns a null pointer and the record cannot start a build.
    ~LoggingOnDeath() override { ErrInfo("Down", "d.cpp", 1).StrError("closing"); }
  };
  // The existing environment must go first, since a factory is consulted only when one is built.
  Environment::Finalize();
  Environment::SetDebugLogFactory([] { return std::make_shared<LoggingOnDeath>(); });
  Environment().Get();
  Environment::Finalize();
  EXPECT_EQ(Environment::_ShPtEnvironment.load(), nullptr);
}

TEST_F(EnvironmentTest, SignalHandlersKeepTheEnvironment) {
  Environment().Get();
  {
    // The handler holds an environment reference of its own, so Finalize leaves the destruction to
    // the end of this block.
    os::SignalHandler handler;
    Environment::Finalize();
    EXPECT_NE(Environment::_ShPtEnvironment.load(), nullptr);
  }
  EXPECT_EQ(Environment::_ShPtEnvironment.load(), nullptr);
}

}  // namespace
