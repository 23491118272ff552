/*
 * Checks the filter's answers to sequences of ids, with time moved by hand so that both sides of
 * the window's edge can be hit exactly. Each test makes its own filter, so no ids carry over from
 * one to another.
 */
#include "jsonmsg/json_message_filter.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr uint64_t kMs = 1'000'000;

// The filter's clock reads `now` through the captured fixture, so changing it moves time for a
// filter already made.
struct FilterFixture : ::testing::Test {
  uint64_t now = 1'000'000 * kMs;
  std::shared_ptr<Network::IJsonMessageFilter> Make(uint32_t windowMs, uint32_t maxCount) {
    return Network::CreateJsonMessageFilter(windowMs, maxCount, [this] { return now; });
  }
  std::vector<bool> Run(Network::IJsonMessageFilter& f, const std::vector<uint32_t>& ids) {
    std::vector<bool> out;
    for (uint32_t id : ids) out.push_back(f.CheckMessageId(id));
    return out;
  }
};

TEST_F(FilterFixture, ReportsOneRepeatOfEachRememberedArrival) {
  struct Case { std::vector<uint32_t> ids; std::vector<bool> repeats; };
  // With a limit of 10, ten ids still fit and the closing 1 is a repeat; the eleventh id pushes
  // the first 1 out, so there the closing 1 is new.
  const Case cases[] = {
      {{1, 1}, {false, true}},
      {{1, 1, 1}, {false, true, false}},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 1}, {false, false, false, false, false, false, false, false, false, false, true}},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 1}, {false, false, false, false, false, false, false, false, false, false, false, false}},
  };
  for (const auto& c : cases) {
    auto f = Make(1000, 10);
    EXPECT_EQ(Run(*f, c.ids), c.repeats) << c.ids.size();
  }
}

TEST_F(FilterFixture, ZeroWindowOrZeroCountForgetsAtOnce) {
  auto noCount = Make(1000, 0);
  auto noWindow = Make(0, 10);
  EXPECT_EQ(Run(*noCount, {1, 1, 1}), (std::vector<bool>{false, false, false}));
  EXPECT_EQ(Run(*noWindow, {1, 1, 1}), (std::vector<bool>{false, false, false}));
}

TEST_F(FilterFixture, ForgetsAfterTheWindowOnceTrimmed) {
  auto f = Make(1000, 10);
  EXPECT_FALSE(f->CheckMessageId(1));
  // At 999 ms the limit lies 1 ms before the arrival, which stays; the full 1000 ms given to id 2
  // below reaches its arrival time and drops it.
  now += 999 * kMs;
  f->IdleCycle();
  EXPECT_TRUE(f->CheckMessageId(1));  // still inside the window
  EXPECT_FALSE(f->CheckMessageId(2));
  now += 1000 * kMs;
  f->IdleCycle();
  EXPECT_FALSE(f->CheckMessageId(2));
}

TEST_F(FilterFixture, ExpiryOfFirstArrivalForgetsTheThird) {
  auto f = Make(1000, 10);
  EXPECT_EQ(Run(*f, {1, 1}), (std::vector<bool>{false, true}));
  now += 600 * kMs;
  // The history now holds id 1 twice, at 0 and 600 ms, but the set holds it once, so expiry of the
  // older entry removes it.
  EXPECT_FALSE(f->CheckMessageId(1));  // third arrival, remembered anew
  now += 400 * kMs;                     // the first arrival's entry expires
  f->IdleCycle();
  EXPECT_FALSE(f->CheckMessageId(1));  // within the third's window, yet forgotten
}

TEST_F(FilterFixture, ClearAllForgetsAndIdleOnEmptyIsHarmless) {
  auto f = Make(1000, 10);
  f->IdleCycle();
  EXPECT_FALSE(f->CheckMessageId(5));
  f->ClearAll();
  EXPECT_FALSE(f->CheckMessageId(5));
  EXPECT_TRUE(f->CheckMessageId(5));
}

TEST_F(FilterFixture, YoungClockDoesNotForgetEverything) {
  // Unsigned 10 ms - 1000 ms would wrap to a huge limit, and the second 1 would then pass as new.
  now = 10 * kMs;  // a clock that started less than a window ago
  auto f = Make(1000, 10);
  EXPECT_EQ(Run(*f, {1, 1}), (std::vector<bool>{false, true}));
}

}  // namespace
