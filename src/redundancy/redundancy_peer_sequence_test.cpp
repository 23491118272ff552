#include "redundancy/redundancy_peer_sequence.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Redundancy::PeerSequence;
using V = PeerSequence::Verdict;

struct Step {
  enum Kind { Up, Msg } kind;
  int link;
  uint32_t id;
  V expected;  // for Msg
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

Step Up(int link) { return {Step::Up, link, 0, V::Take}; }
Step Msg(int link, uint32_t id, V expected) { return {Step::Msg, link, id, expected}; }

TEST(PeerSequenceTest, TakesEachMessageOnceAndInOrder) {
  const std::vector<Case> cases = {
      {"twins on the other link are dropped",
       {Up(0), Up(1), Msg(0, 5, V::Take), Msg(1, 5, V::Stale), Msg(1, 6, V::Take), Msg(0, 6, V::Stale)}},
      // A link that held its bytes back releases them after newer ones came on the other.
      {"a held-back link's old messages are dropped",
       {Up(0), Up(1), Msg(1, 10, V::Take), Msg(1, 11, V::Take), Msg(1, 30, V::Take), Msg(0, 10, V::Stale),
        Msg(0, 11, V::Stale), Msg(0, 30, V::Stale), Msg(0, 31, V::Take)}},
      {"a message lost on one link comes on the other", {Up(0), Up(1), Msg(0, 1, V::Take), Msg(1, 2, V::Take)}},
      // The peer sent 8 on both links while this end's second connection was still coming up.
      {"a link that came up late starts with a twin taken just before",
       {Up(1), Msg(1, 7, V::Take), Msg(1, 8, V::Take), Up(0), Msg(0, 8, V::Stale), Msg(0, 9, V::Take), Msg(1, 9, V::Stale)}},
      // Held from its start: its first message is newer than the link but older than the rest.
      {"a link held from its start is not a new pairing",
       {Up(1), Msg(1, 7, V::Take), Up(0), Msg(1, 8, V::Take), Msg(1, 9, V::Take), Msg(0, 8, V::Stale),
        Msg(0, 9, V::Stale)}},
      // The peer started again: it counts from 1 on a new connection.
      {"a restarted peer starts a new pairing",
       {Up(0), Up(1), Msg(0, 500, V::Take), Msg(1, 500, V::Stale), Up(0), Msg(0, 1, V::NewPairing), Msg(0, 2, V::Take),
        Up(1), Msg(1, 2, V::Stale), Msg(1, 3, V::Take)}},
      {"only a link's first message can start a new pairing",
       {Up(1), Msg(1, 500, V::Take), Up(0), Msg(0, 501, V::Take), Msg(0, 3, V::Stale)}},
  };
  for (const auto& c : cases) {
    PeerSequence sequence;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      if (s.kind == Step::Up) {
        sequence.Begin(s.link);
      } else {
        EXPECT_EQ(static_cast<int>(s.expected), static_cast<int>(sequence.Take(s.link, s.id)))
            << c.name << ", step " << i << ": id " << s.id << " on link " << s.link;
      }
    }
  }
}

// The pairing ends with the last link: the next one counts afresh.
TEST(PeerSequenceTest, ResetStartsANewSequence) {
  PeerSequence sequence;
  sequence.Begin(0);
  EXPECT_EQ(V::Take, sequence.Take(0, 900));
  sequence.Reset();
  EXPECT_FALSE(sequence.Started());
  sequence.Begin(1);
  EXPECT_EQ(V::Take, sequence.Take(1, 1));
  EXPECT_EQ(V::Stale, sequence.Take(1, 1));
  EXPECT_EQ(1u, sequence.Highest());
}

}  // namespace
