/*
 * Checks the signal registry with real signals sent to the test process, and the signal names and
 * thread masks beside it. The fixture sets up a fresh registry before a test and takes it down
 * afterwards; a counting handler notes what reaches it, and a helper sends a signal and waits for
 * that count. Refused or unknown signals are judged by the log records they leave.
 */
#include "base/signals.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <thread>

#include "base/testing/recording_debug_log.h"
#include "base/testing/wait_until.h"

namespace {

using Records = std::vector<std::wstring>;

class CountingHandler : public os::SignalHandler {
 public:
  ~CountingHandler() override { Unregister(); }
  void HandleSignal(int signal) override {
    // Stored before the count rises, so a test that has seen the count also sees the matching
    // signal.
    last.store(signal);
    count.fetch_add(1);
  }
  std::atomic<int> last{0};
  std::atomic<int> count{0};
};

class SignalRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { os::impl::signals_cpp_startup(); }
  void TearDown() override {
    os::impl::signals_cpp_cleanup();
    signal(SIGUSR1, SIG_DFL);
  }
  // The signal goes to the whole process: it is delivered to this thread or another one.
  static void RaiseAndWait(int signal, const std::atomic<int>& count, int expected) {
    ASSERT_EQ(os::SendSignalToSelf(signal), 0);
    ASSERT_TRUE(testing_wait::WaitUntil([&] { return count.load() >= expected; })) << "signal " << signal << " not handled";
  }
  testing_log::ScopedProcessLog log;
};

TEST(SignalNameTest, NamesAndBracketedForm) {
  struct Case { int signal; const char* name; };
  const Case cases[] = {{15, "SIGTERM"}, {1, "SIGHUP"}, {31, "SIGSYS"}, {32, "*UNKNOWN*"},
                        {0, "*UNKNOWN*"}, {-4, "*UNKNOWN*"}, {256, "SIGUNUSED"}, {257, "*UNKNOWN*"}};
  for (const auto& c : cases) EXPECT_STREQ(os::GetSignalName(c.signal), c.name) << c.signal;
  char buffer[23];
  EXPECT_STREQ(os::GetSignalName(2, buffer), "2(SIGINT)");
  // Eleven characters for the number, eleven for the bracketed name and the terminating zero make
  // exactly 23. The smallest int is written as a difference because 2147483648 does not fit an
  // int.
  EXPECT_STREQ(os::GetSignalName(-2147483647 - 1, buffer), "-2147483648(*UNKNOWN*)");  // fits 23
}

TEST_F(SignalRegistryTest, NewerHandlerReplacesTheOlder) {
  CountingHandler first;
  CountingHandler second;
  EXPECT_EQ(first.Register(SIGUSR1), nullptr);
  RaiseAndWait(SIGUSR1, first.count, 1);
  EXPECT_EQ(first.count.load(), 1);
  EXPECT_EQ(first.last.load(), SIGUSR1);

  EXPECT_EQ(second.Register(SIGUSR1), &first);
  RaiseAndWait(SIGUSR1, second.count, 1);
  EXPECT_EQ(second.count.load(), 1);
  EXPECT_EQ(first.count.load(), 1);
  EXPECT_EQ(second.Register(256), nullptr);  // no signal
  EXPECT_TRUE(log->Records().empty());
}

TEST_F(SignalRegistryTest, RemovingAForeignSignalOnlyLogs) {
  CountingHandler owner;
  CountingHandler stranger;
  owner.Register(SIGUSR1);
  // Signal 15 has no handler and SIGUSR1 has another's; both requests end in the same kind of
  // record and leave the owner's entry alone.
  stranger.Unregister(15);
  stranger.Unregister(SIGUSR1);
  EXPECT_EQ(log->Records(),
            (Records{L"SignalHandlerCollection::Unregister(): signal handler not found for remove; signal = 15(SIGTERM)",
                     L"<backtrace>",
                     L"SignalHandlerCollection::Unregister(): signal handler not found for remove; signal = 10(SIGUSR1)",
                     L"<backtrace>"}));
  RaiseAndWait(SIGUSR1, owner.count, 1);
  EXPECT_EQ(owner.count.load(), 1);
}

TEST_F(SignalRegistryTest, ListRegistrationAndCleanup) {
  CountingHandler handler;
  // 256 on both sides of the real signal shows that a skipped entry does not end the list.
  const int list[] = {256, SIGUSR1, 256};
  handler.Register(list, 3);
  RaiseAndWait(SIGUSR1, handler.count, 1);
  EXPECT_EQ(handler.count.load(), 1);
  // After cleanup the common entry stays installed and ignores the signal.
  os::impl::signals_cpp_cleanup();
  // TearDown runs the cleanup again, and the handler's destructor unregisters without a registry,
  // so both have to bear its absence.
  EXPECT_EQ(os::sighancol.load(), nullptr);
  // To this thread: handled before raise returns, so the count below has seen it.
  ASSERT_EQ(raise(SIGUSR1), 0);
  EXPECT_EQ(handler.count.load(), 1);
  EXPECT_EQ(handler.Register(SIGUSR1), nullptr);  // no registry: nothing happens
}

TEST_F(SignalRegistryTest, RefusedSigactionIsLoggedTwice) {
  {
    CountingHandler handler;
    handler.Register(SIGKILL);  // the system refuses a handler for SIGKILL
    handler.Register(70000);  // no such signal
  }
  auto records = log->Records();
  // Signal 70000 and the destructor may add records of their own, so just the first three, from
  // SIGKILL, are pinned down.
  ASSERT_GE(records.size(), 3u);
  EXPECT_NE(records[0].find(L"ErrType=1 ErrCode=22/16h"), std::wstring::npos) << records[0];
  EXPECT_NE(records[0].find(L"sigaction() error - handler not set; signal = 9(SIGKILL)"),
            std::wstring::npos);
  EXPECT_EQ(records[1], L"<backtrace>");
  EXPECT_EQ(records[2], records[0]);  // the record logs itself once more
}

// The mask belongs to a thread, so the calls run on one of their own and the test runner's mask
// stays as it was.
TEST(SignalMaskTest, BlockingAndTheMaskRecord) {
  testing_log::ScopedProcessLog log;
  std::thread([] {
    sigset_t none;
    sigemptyset(&none);
    // A new thread inherits its creator's mask; emptying it makes the first record read none.
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    os::WriteLogSignalMask();
    // The record follows signal numbers, not this list: SIGINT (2) comes before SIGTERM (15).
    int list[] = {SIGTERM, 256, SIGINT};
    os::BlockSignals(list, 3);
    os::WriteLogSignalMask();
    os::UnblockQuitSignals();
    os::BlockSignal(SIGHUP);
    os::BlockSignal(256);
    os::WriteLogSignalMask();
    os::BlockAllSignals();
    sigset_t now;
    pthread_sigmask(SIG_BLOCK, nullptr, &now);
    EXPECT_EQ(sigismember(&now, SIGPIPE), 1);
    EXPECT_EQ(sigismember(&now, SIGSEGV), 0);
  }).join();
  EXPECT_EQ(log->Records(), (Records{L"blocked signals: none.", L"blocked signals: SIGINT, SIGTERM ",
                                     L"blocked signals: SIGHUP "}));
}

}  // namespace
