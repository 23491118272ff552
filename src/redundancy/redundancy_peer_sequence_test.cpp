#include "redundancy/redundancy_peer_sequence.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Redundancy::PeerSequence;
using V = PeerSequence::Verdict;

constexpr uint64_t kRun = 0x1111, kNextRun = 0x2222;
constexpr uint32_t kLast = 0xFFFFFFFFu;

struct Step {
  enum Kind { Msg, Reset } kind;
  uint64_t run;
  uint32_t id;
  V expected;
  uint64_t atMs;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

Step Msg(uint64_t run, uint32_t id, V expected, uint64_t atMs = 0) { return {Step::Msg, run, id, expected, atMs}; }
Step Reset(uint64_t atMs = 0) { return {Step::Reset, 0, 0, V::Take, atMs}; }

void Play(const Case& c) {
  PeerSequence sequence;
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const Step& s = c.steps[i];
    if (s.kind == Step::Reset) {
      sequence.Reset(s.atMs);
      EXPECT_FALSE(sequence.Started()) << c.name;
    } else {
      EXPECT_EQ(static_cast<int>(s.expected), static_cast<int>(sequence.Take(s.run, s.id, s.atMs)))
          << c.name << ", step " << i << ": id " << s.id << " of run " << s.run;
    }
  }
}

TEST(PeerSequenceTest, TakesEachMessageOnceAndInOrder) {
  const std::vector<Case> cases = {
      {"twins on the other link are dropped",
       {Msg(kRun, 5, V::Take), Msg(kRun, 5, V::Stale), Msg(kRun, 6, V::Take), Msg(kRun, 6, V::Stale)}},
      // A link that held its bytes back releases them after newer ones came on the other.
      {"a held-back link's old messages are dropped",
       {Msg(kRun, 10, V::Take), Msg(kRun, 11, V::Take), Msg(kRun, 30, V::Take), Msg(kRun, 10, V::Stale),
        Msg(kRun, 30, V::Stale), Msg(kRun, 31, V::Take)}},
      {"a message lost on one link comes on the other", {Msg(kRun, 1, V::Take), Msg(kRun, 2, V::Take)}},
      // The peer's counter is process-wide: a new link's first message may be a twin of one
      // taken long ago, and more than any short history keeps came between.
      {"a link re-made while the other stood still brings only old messages",
       {Msg(kRun, 100, V::Take), Msg(kRun, 300, V::Take), Msg(kRun, 120, V::Stale), Msg(kRun, 299, V::Stale),
        Msg(kRun, 301, V::Take)}},
      {"a restarted peer starts a new pairing, and its previous run is not heard again",
       {Msg(kRun, 500, V::Take), Msg(kNextRun, 1, V::NewPairing), Msg(kNextRun, 2, V::Take), Msg(kRun, 501, V::Stale),
        Msg(kNextRun, 2, V::Stale)}},
      // Replies and an older peer name no run: they belong to the run in course.
      {"a message without a run is judged by its id",
       {Msg(0, 7, V::Take), Msg(kRun, 8, V::Take), Msg(0, 8, V::Stale), Msg(0, 9, V::Take), Msg(kRun, 9, V::Stale)}},
  };
  for (const auto& c : cases) Play(c);
}

// The counter wraps after 2^32 - 1 and skips 0: the ids after the wrap come after those before.
TEST(PeerSequenceTest, OrderHoldsAcrossTheWrap) {
  PeerSequence sequence;
  std::vector<uint32_t> ids;
  for (uint32_t id = kLast - 3; id != 4; ++id) {
    if (id != 0) ids.push_back(id);
  }
  for (const uint32_t id : ids) {
    EXPECT_EQ(V::Take, sequence.Take(kRun, id, 0)) << id;
    EXPECT_EQ(V::Stale, sequence.Take(kRun, id, 0)) << "the twin of " << id;
  }
  EXPECT_EQ(3u, sequence.Highest());
  // Held back from before the wrap.
  EXPECT_EQ(V::Stale, sequence.Take(kRun, kLast - 1, 0));
  EXPECT_EQ(V::Take, sequence.Take(kRun, 5, 0));
  struct Case {
    uint32_t id, than;
    bool after;
  };
  const Case order[] = {
      {1, kLast, true}, {kLast, 1, false}, {0x80000000u, 1, true}, {0x80000001u, 1, false}, {7, 7, false},
  };
  for (const auto& c : order) EXPECT_EQ(c.after, PeerSequence::IsAfter(c.id, c.than)) << c.id << " after " << c.than;
}

// The pairing ends with the last link. The same run, soon after, is still held to what it sent:
// a link made before the end brings its old bytes only. Another run, or the same much later,
// counts afresh.
TEST(PeerSequenceTest, ResetKeepsTheRunInCourseAWhile) {
  const std::vector<Case> cases = {
      {"the same run's old bytes after the end",
       {Msg(kRun, 900, V::Take, 10), Reset(20), Msg(kRun, 850, V::Stale, 30), Msg(kRun, 901, V::Take, 40)}},
      {"the same run a minute later", {Msg(kRun, 900, V::Take, 10), Reset(20), Msg(kRun, 5, V::Take, 60020)}},
      {"another run",
       {Msg(kRun, 900, V::Take, 10), Reset(20), Msg(kNextRun, 1, V::Take, 30), Msg(kRun, 901, V::Stale, 40)}},
      {"a peer that names no run", {Msg(0, 900, V::Take, 10), Reset(20), Msg(0, 1, V::Take, 30)}},
  };
  for (const auto& c : cases) Play(c);
}

}  // namespace
