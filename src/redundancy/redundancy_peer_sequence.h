// redundancy_peer_sequence.h
//
// The order of the peer's messages over both links. The peer numbers its messages from one
// counter and sends each on both links, so while it runs a message whose id is not above the
// highest already taken is a twin or a message that a link held back: acting on it again would
// undo what came after it. A peer that started again counts from the beginning: the first
// message of a link that came up since, below what was taken when the link came up and not one
// of the twins taken just before, starts a new pairing.
//
//   Redundancy::PeerSequence sequence;
//   sequence.Begin(link);                        // the link's connection came up
//   switch (sequence.Take(link, msg.MsgId)) ...  // Take, Stale or NewPairing
//   sequence.Reset();                            // no link left
//
// One thread (the brain's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace Redundancy {

class PeerSequence {
 public:
  enum class Verdict { Take, Stale, NewPairing };

  void Begin(int link);
  Verdict Take(int link, uint32_t id);
  void Reset();
  bool Started() const { return _started; }
  uint32_t Highest() const { return _highest; }

 private:
  struct Link {
    bool armed = false;         // came up during the pairing and has taken nothing yet
    uint32_t base = 0;          // the highest id when it came up
    std::vector<uint32_t> twins;  // ids taken just before it came up
  };
  // More than the peer sends between its end of a connection coming up and this end's.
  static constexpr size_t kRecent = 64;

  void _Accept(int link, uint32_t id);

  bool _started = false;
  uint32_t _highest = 0;
  std::deque<uint32_t> _recent;
  Link _links[2];
};

}  // namespace Redundancy
