/*
 * Tests the daemonizer inside the test process, in two groups. The first drives the option parser,
 * the help output and the stop request through small subclasses and function objects, with no
 * service body meant to run. The second raises real signals and watches the relay hand them on,
 * inside the signal handler for period 0 and on its own thread otherwise. A fixture brackets each
 * test of the second group with the signal support's start-up and clean-up.
 */
#include "os/daemonizer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/build_info.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/testing/finishes_within.h"
#include "base/testing/recording_debug_log.h"
#include "base/testing/wait_until.h"

namespace {

// Reaches the option parser without running anything.
class ParsingDaemonizer : public os::Daemonizer {
 public:
  ParsingDaemonizer(bool daemonByDefault, bool verboseByDefault)
      : Daemonizer("Owner", "Title", daemonByDefault, verboseByDefault) {}
  bool ExecuteServiceBody(bool, const std::vector<std::string>&) override { return true; }

  // Takes the list by value, so the caller's copy stays without the program name and can serve as
  // the label of a failure.
  Options Parse(std::vector<const char*> args) {
    args.insert(args.begin(), "prog");
    return _ParseArguments(static_cast<int>(args.size()), args.data());
  }
  using Daemonizer::ServiceArguments;
  using Daemonizer::StopSignal;
};

TEST(DaemonizerTest, ParsesOptions) {
  // A row holds the arguments, the two defaults, the three expected options and the arguments left
  // for the service. The row x, -h, y expects help and both x and y, so parsing goes on after a
  // help option.
  struct Case {
    std::vector<const char*> args;
    bool daemonDefault, verboseDefault;
    bool daemon, verbose, help;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{}, false, false, false, false, false, {}},
      {{}, true, true, true, true, false, {}},
      {{"-d"}, false, false, true, false, false, {}},
      {{"--daemon", "-a"}, false, false, false, false, false, {}},  // a later option wins
      {{"--runapp"}, true, false, false, false, false, {}},
      {{"-v", "-s"}, false, false, false, false, false, {}},
      {{"-s", "--verbose"}, false, false, false, true, false, {}},
      {{"--silent"}, false, true, false, false, false, {}},
      {{"x", "-h", "y"}, false, false, false, false, true, {"x", "y"}},
      {{"--help"}, false, false, false, false, true, {}},
      // Options are whole arguments, compared case-sensitively; joined letters are not options.
      {{"-dv", "-D", "--Daemon", "-d", "port=1", ""}, false, false, true, false, false,
       {"-dv", "-D", "--Daemon", "port=1", ""}},
  };
  for (const auto& c : cases) {
    // A new parser for each row: service arguments are appended, so a shared one would pile them
    // up.
    ParsingDaemonizer d(c.daemonDefault, c.verboseDefault);
    const auto options = d.Parse(c.args);
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(c.daemon, options.daemon) << label;
    EXPECT_EQ(c.verbose, options.verbose) << label;
    EXPECT_EQ(c.help, options.help) << label;
    EXPECT_EQ(c.rest, d.ServiceArguments()) << label;
  }
}

TEST(DaemonizerTest, HelpPrintsBannerUsageAndExtraLinesOnly) {
  bool bodyRan = false;
  os::DaemonizerCB d(
      "Owner", "Title", [&](bool, const std::vector<std::string>&) { return bodyRan = true; },
      [](int) {}, [] { std::cout << "    -x, --extra    : extra line\n"; });
  // The daemon option stands before the help option, so help must win whatever came earlier.
  const char* argv[] = {"prog", "-d", "-h", "arg"};
  ::testing::internal::CaptureStdout();
  const int rc = d.RunService(4, argv);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(0, rc);
  EXPECT_FALSE(bodyRan);
  EXPECT_EQ(
      "*** Title -- Owner\n"
      "    velmar_db_service 2.18.0.1 -- build " + std::string(build::build_timestamp) + " Linux " +
          build::compiler + "\n"
      "Usage: velmar_db_service [ options ]...\n"
      "Recognized options:\n"
      "    -h, --help     : print this message and exit\n"
      "    -d, --daemon   : run as daemon process\n"
      "    -v, --verbose  : copy debug log to console\n"
      "    -x, --extra    : extra line\n",
      out);
}

TEST(DaemonizerTest, HelpShowsTheOptionThatChangesTheDefault) {
  // With both defaults on, the usage must offer the options that switch them off, and not the
  // other two.
  class DefaultsOn : public os::Daemonizer {
   public:
    DefaultsOn() : Daemonizer("O", "T", true, true) {}
    bool ExecuteServiceBody(bool, const std::vector<std::string>&) override { return true; }
  } d;
  const char* argv[] = {"prog", "--help"};
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(0, d.RunService(2, argv));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, ::testing::HasSubstr("    -a, --runapp   : run as plain process\n"));
  EXPECT_THAT(out, ::testing::HasSubstr("    -s, --silent   : suppress debug output to console\n"));
  EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("--daemon")));
  EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("--verbose")));
}

TEST(DaemonizerTest, StopRequestStoresTheSignalThenCallsBack) {
  int seen = 0;
  os::DaemonizerCB d(
      "O", "T", [](bool, const std::vector<std::string>&) { return true; }, [&](int s) { seen = s; },
      [] {});
  d.ServiceStopRequest(15);
  EXPECT_EQ(15, seen);

  // Empty function objects are accepted at construction; the exception comes only with the call.
  os::DaemonizerCB empty("O", "T", {}, {}, {});
  EXPECT_THROW(empty.ServiceStopRequest(2), std::bad_function_call);
  EXPECT_THROW(empty.PrintStdoutHelp(), std::bad_function_call);
}

}  // namespace

namespace {

// The log member is built before SetUp and destroyed after TearDown, so it is in place during both
// calls.
class SignalHandlerStubTest : public ::testing::Test {
 protected:
  void SetUp() override { os::impl::signals_cpp_startup(); }
  void TearDown() override { os::impl::signals_cpp_cleanup(); }
  testing_log::ScopedProcessLog log;
};

TEST_F(SignalHandlerStubTest, PeriodZeroCallsTheHandlerInsideTheSignalHandler) {
  // Static, so the handler needs no capture; it therefore keeps its value when the test is
  // repeated in one process, and is cleared first.
  static std::atomic<int> seen{0};
  seen = 0;
  {
    os::SignalHandlerStub stub({SIGUSR1, SIGUSR2}, 0, [](int s) { seen.store(s); });
    // raise() delivers to this thread before it returns.
    ASSERT_EQ(0, raise(SIGUSR2));
    EXPECT_EQ(SIGUSR2, seen.load());
  }
  // Unregistered at destruction: the default action is back.
  struct sigaction current {};
  sigaction(SIGUSR1, nullptr, &current);
  EXPECT_EQ(SIG_DFL, current.sa_handler);
}

TEST_F(SignalHandlerStubTest, PolledSignalReachesTheHandlerOnTheStubThread) {
  // Declared outside the stub's block because the stub's thread writes them. They are read without
  // the mutex below, once the stub is gone.
  std::mutex m;
  std::condition_variable cv;
  std::vector<int> calls;
  std::thread::id caller;
  {
    // Locking and growing a vector are allowed here only because the period is not 0: neither is
    // async-signal-safe.
    os::SignalHandlerStub stub({SIGUSR1, SIGUSR2}, 20, [&](int s) {
      std::lock_guard<std::mutex> lock(m);
      calls.push_back(s);
      caller = std::this_thread::get_id();
      cv.notify_all();
    });
    ASSERT_EQ(0, raise(SIGUSR1));
    ASSERT_EQ(0, raise(SIGUSR2));
    // Declared after the stub, so it unlocks before the stub is destroyed. Were it still held
    // then, a handler call waiting for the mutex could keep the thread from ending.
    std::unique_lock<std::mutex> lock(m);
    // The predicate looks at the stored calls, so one made before the wait began is not missed.
    // Either SIGUSR2 alone or SIGUSR1 followed by SIGUSR2 satisfies it.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30),
                            [&] { return !calls.empty() && calls.back() == SIGUSR2; }));
  }
  // Both signals arrived within one period in almost every run: then one call, the later one.
  EXPECT_LE(calls.size(), 2u);
  EXPECT_NE(std::this_thread::get_id(), caller);
}

// A stub that slept out its hour-long period before stopping would hang the test run here.
TEST_F(SignalHandlerStubTest, DestructionEndsTheThreadsSleep) {
  // Shared and captured by value, so the counter lives as long as the lambda, even if that
  // outlasts this function.
  auto calls = std::make_shared<std::atomic<int>>(0);
  EXPECT_TRUE(testing_wait::FinishesWithin(testing_wait::kPatience, [calls] {
    os::SignalHandlerStub stub({SIGUSR1}, 3600 * 1000, [calls](int) { ++*calls; });
  })) << "the stub's destruction waits for its thread's hour-long sleep";
  EXPECT_EQ(0, calls->load());
}

}  // namespace
