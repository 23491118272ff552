#include "dbservice/clients/login_throttle.h"

#include <gtest/gtest.h>

#include <vector>

namespace VelmarDbService {
namespace {

using Outcome = LoginThrottle::Outcome;

class LoginThrottleTest : public ::testing::Test {
 protected:
  // A login of the address checked at once and refused; false when it was made to wait.
  bool RefusedAtOnce(uint32_t address) {
    if (throttle.Attempt(address) != 0) return false;
    throttle.Done(address, Outcome::Refused);
    return true;
  }

  int64_t nowMs = 5'000'000;
  LoginThrottle throttle{[this] { return nowMs; }};
};

TEST_F(LoginThrottleTest, FiveRefusalsAMinuteThenWaitsDoubleUpToThirtySeconds) {
  const uint32_t guesser = 1, neighbour = 2;
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(RefusedAtOnce(guesser)) << i;
    nowMs += 1000;
  }
  std::vector<uint32_t> waits;
  for (int i = 0; i < 8; ++i) {
    bool slowedNow = false;
    waits.push_back(throttle.Attempt(guesser, &slowedNow));
    EXPECT_EQ(slowedNow, i == 0) << i;
    // One waits at a time: the others of the address meanwhile are turned away.
    EXPECT_EQ(throttle.Attempt(guesser), LoginThrottle::kBusy) << i;
    EXPECT_EQ(throttle.Attempt(neighbour), 0u) << "another address is slowed";
    nowMs += waits.back();
    throttle.Done(guesser, Outcome::Refused);
  }
  EXPECT_EQ(waits, (std::vector<uint32_t>{1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
}

TEST_F(LoginThrottleTest, OnlyFiveRefusalsWithinAMinuteSlow) {
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(RefusedAtOnce(7)) << i;
    nowMs += 15000;  // four within any minute
  }
  nowMs += LoginThrottle::kWindowMs;
  const int64_t start = nowMs;
  for (int64_t at : {0, 15000, 30000, 45000, 59999}) {
    nowMs = start + at;
    EXPECT_TRUE(RefusedAtOnce(7)) << at;
    nowMs = start + (at == 59999 ? 60000 : at);  // the fifth a minute after the first
    EXPECT_TRUE(RefusedAtOnce(8)) << at;
  }
  nowMs = start + 59999;
  EXPECT_EQ(throttle.Attempt(7), 1000u);
  nowMs = start + 60000;
  EXPECT_EQ(throttle.Attempt(8), 0u);
}

TEST_F(LoginThrottleTest, SuccessOrAQuietMinuteClearsTheAddress) {
  for (int i = 0; i < 5; ++i) RefusedAtOnce(3);
  EXPECT_EQ(throttle.Attempt(3), 1000u);
  throttle.Done(3, Outcome::Accepted);
  EXPECT_EQ(throttle.AddressesHeld(), 0u);
  EXPECT_TRUE(RefusedAtOnce(3));

  for (int i = 0; i < 5; ++i) RefusedAtOnce(4);
  EXPECT_EQ(throttle.Attempt(4), 1000u);
  throttle.Done(4, Outcome::Refused);
  EXPECT_EQ(throttle.Attempt(4), 2000u);
  throttle.Done(4, Outcome::Dropped);  // closed while it waited: no refusal, no longer waiting
  EXPECT_EQ(throttle.Attempt(4), 4000u);
  throttle.Done(4, Outcome::Dropped);
  nowMs += LoginThrottle::kWindowMs;  // a minute since the last refusal
  EXPECT_EQ(throttle.Attempt(4), 0u);
  EXPECT_EQ(throttle.Attempt(3), 0u);
  EXPECT_EQ(throttle.AddressesHeld(), 0u);
}

}  // namespace
}  // namespace VelmarDbService
