/*
 * Runs the real service body against a test database and judges it by its return value and the
 * records in the process log. The stop flag is global to the process, so the stop test has to
 * follow its value closely: a request sent before the body resets the flag is lost.
 */
#include "dbservice/run_service.h"

#include <gtest/gtest.h>

#include <csignal>
#include <future>

#include "base/testing/wait_until.h"
#include "dbservice/testing/service_fixture.h"

namespace VelmarDbService {
namespace {

using core_test::ProcessLog;
using dbservice_testing::ServiceFixture;
using testing_wait::WaitUntil;

class RunServiceTest : public ServiceFixture {};

// Index of the first record that starts with the text; -1 when none.
long IndexOf(const std::vector<std::wstring>& records, const std::wstring& text) {
  // rfind with position 0 can match only at the start of the record, which makes it a prefix test.
  for (size_t i = 0; i < records.size(); ++i) {
    if (records[i].rfind(text, 0) == 0) return static_cast<long>(i);
  }
  return -1;
}

TEST_F(RunServiceTest, StopBeforeWorkingIsDiscardedAndTheNextOneStops) {
  // The body blocks until it is stopped, so it needs its own thread while the test watches the
  // log.
  auto done = std::async(std::launch::async, [this] {
    // A stop that comes while the service starts.
    return RunServiceWith(Info(Config()), [] { RequestStopService(SIGTERM); });
  });
  ASSERT_TRUE(WaitUntil([] { return IndexOf(ProcessLog()->Records(), L"Working velmar-db-service") >= 0; }));
  // The "Working" record is written before the flag is reset, so seeing it is not enough. The hook
  // has already stored SIGTERM by then, so reading 0 here proves that the reset is done and the
  // next request will count.
  ASSERT_TRUE(WaitUntil([] { return signal_name.load() == 0; }));
  // A zero wait only polls: timeout means the body is still running despite the first SIGTERM.
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  const auto asked = std::chrono::steady_clock::now();
  RequestStopService(SIGTERM);
  ASSERT_TRUE(WaitUntil([] { return IndexOf(ProcessLog()->Records(), L"Stopping velmar-db-service") >= 0; }));
  std::printf("stop began %lld ms after the request\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - asked)
                                         .count()));
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(done.get());
  const auto records = ProcessLog()->Records();
  const long signal = IndexOf(records, L"Signal received: SIGTERM");
  const long stopping = IndexOf(records, L"Stopping velmar-db-service");
  const long stopped = IndexOf(records, L"Stopped velmar-db-service");
  // IndexOf gives -1 for a missing record, which would pass the "less than" check below, so
  // presence is checked first.
  EXPECT_GE(signal, 0);
  EXPECT_LT(signal, stopping);
  EXPECT_LT(stopping, stopped);
  EXPECT_LT(IndexOf(records, L"Starting velmar-db-service"), signal);
}

TEST_F(RunServiceTest, FailedInitEndsTheBodyWithFalse) {
  // Makes the stored version 2 while the component expects 1, so Init fails. The body then returns
  // by itself and can be called on this thread.
  pg.Exec(db, "update components set veri = 2");
  EXPECT_FALSE(RunServiceWith(Info(Config()), nullptr));
  const auto records = ProcessLog()->Records();
  EXPECT_GE(IndexOf(records, L"velmar-db-service brain Init() error: "), 0);
  EXPECT_EQ(IndexOf(records, L"Working velmar-db-service"), -1);
  bool found = false;
  // The version text sits somewhere inside a longer record, so this searches whole records, not
  // just their starts.
  for (const auto& r : records) found |= r.find(L"Component version v:1 is not equals of db version v:2") != std::wstring::npos;
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace VelmarDbService
