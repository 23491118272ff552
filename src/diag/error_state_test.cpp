/*
 * Drives ErrorState with a clock the tests set by hand and checks both the record handed back and
 * what reaches the process log. A record is logged when its ErrInfo is destroyed unless it was
 * silenced, so the inner blocks decide when the log count changes. The longest test walks a run of
 * failures from the first to the recovery and on to a new failure.
 */
#include "diag/error_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/testing/recording_debug_log.h"

namespace {

// The clock is passed as a plain function, which cannot capture state, so the time lives in a
// global; it is atomic because the threads test reads it from several threads.
std::atomic<int64_t> g_seconds{0};
int64_t FakeSeconds() { return g_seconds.load(); }

ErrInfo Failure() {
  ErrInfo err("Send", __FILE__, __LINE__);
  err.StrError(L"send failed");
  return err;
}

bool Contains(const std::wstring& text, const std::wstring& part) {
  return text.find(part) != std::wstring::npos;
}

class ErrorStateTest : public ::testing::Test {
 protected:
  void SetUp() override { g_seconds = 600 * 60 + 30; }  // 10:00:30 UTC of day 0

  testing_log::ScopedProcessLog _log;
  ErrorState _state{L"X", &FakeSeconds};
};

TEST_F(ErrorStateTest, SuccessWhileOkChangesNothing) {
  {
    ErrInfo ok("Send", __FILE__, __LINE__);
    EXPECT_EQ(&_state.SetState(ok), &ok);
    EXPECT_TRUE(ok.IsOk());
    EXPECT_FALSE(ok.IsSilent());
  }
  EXPECT_TRUE(_state.IsOk());
  EXPECT_TRUE(_log->Records().empty());
}

TEST_F(ErrorStateTest, FailingMinutesThenBackToOk) {
  {
    ErrInfo err = Failure();
    EXPECT_EQ(&_state.SetState(err), &err);
    EXPECT_FALSE(err.IsSilent());
    EXPECT_TRUE(Contains(err.GetErrorStr(), L"send failed"));
    EXPECT_TRUE(Contains(err.GetErrorStr(), L"ErrState: Ok->Error, Info='X', ErrCount = 1"));
  }
  ASSERT_EQ(_log->Records().size(), 1u);  // logged once, when the caller let it go
  EXPECT_TRUE(Contains(_log->Records()[0], L"ErrState: Ok->Error, Info='X', ErrCount = 1"));
  EXPECT_FALSE(_state.IsOk());

  // Within the same minute: silent, nothing appended, yet counted.
  for (int64_t s : {600 * 60 + 31, 600 * 60 + 59}) {
    g_seconds = s;
    ErrInfo err = Failure();
    _state.SetState(err);
    EXPECT_TRUE(err.IsSilent());
    EXPECT_EQ(err.GetErrorStr(), L"send failed");
  }
  EXPECT_EQ(_log->Records().size(), 1u);

  // Only 32 seconds after the first failure, but 36062 / 60 is 601 and no longer 600: the
  // wall-clock minute counts, not the elapsed time. The next failure is the fourth, the two silent
  // ones included.
  g_seconds = 601 * 60 + 2;  // the next minute: one record with the count reached
  {
    ErrInfo err = Failure();
    _state.SetState(err);
    EXPECT_FALSE(err.IsSilent());
    EXPECT_TRUE(Contains(err.GetErrorStr(), L"ErrState: Error->Error, Info='X', ErrCount = 4"));
    ErrInfo again = Failure();
    EXPECT_TRUE(_state.SetState(again).IsSilent());
  }
  EXPECT_EQ(_log->Records().size(), 2u);

  ErrInfo ok("Send", __FILE__, __LINE__);
  _state.SetState(ok);
  EXPECT_TRUE(ok.IsOk());
  EXPECT_TRUE(_state.IsOk());
  auto records = _log->Records();
  ASSERT_EQ(records.size(), 3u);
  // The count of 5 includes the failure silenced just before the recovery.
  EXPECT_TRUE(Contains(records[2], L"ErrState: Error->OK, Info='X', ErrCount = 5")) << records[2];
  EXPECT_TRUE(Contains(records[2], L"Method=SetState")) << records[2];

  _state.SetState(ok);  // already OK: nothing more
  EXPECT_EQ(_log->Records().size(), 3u);

  // A new failure after the return is logged at once, even in the same minute.
  ErrInfo err = Failure();
  _state.SetState(err);
  EXPECT_FALSE(err.IsSilent());
  EXPECT_TRUE(Contains(err.GetErrorStr(), L"ErrState: Ok->Error, Info='X', ErrCount = 1"));
}

TEST_F(ErrorStateTest, InfoTextIsAnArgumentNotAPattern) {
  _state.SetInfoStr(L"100%s %u done");
  ErrInfo err = Failure();
  _state.SetState(err);
  // The text is passed through %ls, so its percent signs are not read as format directives.
  EXPECT_TRUE(Contains(err.GetErrorStr(), L"Info='100%s %u done', ErrCount = 1"));
  err.Silent();
}

TEST(ErrorStateThreadsTest, ConcurrentFailuresAreAllCounted) {
  testing_log::ScopedProcessLog log;
  g_seconds = 3000 * 60;
  ErrorState state(L"T", &FakeSeconds);
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  std::atomic<int> notSilent{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        ErrInfo err = Failure();
        if (!state.SetState(err).IsSilent()) ++notSilent;
        // Keeps the one loud failure out of the log, so the recovery record is the only one
        // counted below.
        err.Silent();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(notSilent.load(), 1);  // one minute: only the first failure stays loud
  ErrInfo ok("Send", __FILE__, __LINE__);
  state.SetState(ok);
  const auto records = log->Records();
  ASSERT_EQ(records.size(), 1u);
  // 4 threads with 200 failures make 800; a lost increment would show here.
  EXPECT_TRUE(Contains(records[0], L"ErrCount = 800")) << records[0];
}

}  // namespace
