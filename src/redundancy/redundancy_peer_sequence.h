// redundancy_peer_sequence.h
//
// The order of the peer's messages over both links. The peer numbers its messages from one
// process-wide 32-bit counter, which wraps, and sends each on both links; its messages also
// name its run, a number it draws when it starts. Within a run a message whose id does not
// come after the latest taken (in serial-number arithmetic) is a twin or a message that a link
// held back: acting on it again would undo what came after it. A message of another run means
// the peer started again, however late this end hears of the link that brings it: the pairing
// starts anew and the previous run is never heard again.
//
//   Redundancy::PeerSequence sequence;
//   switch (sequence.Take(run, msg.MsgId, nowMs)) ...  // Take, Stale or NewPairing
//   sequence.Reset(nowMs);                             // no link left
//
// One thread (the brain's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

namespace Redundancy {

class PeerSequence {
 public:
  enum class Verdict { Take, Stale, NewPairing };

  // `run` 0: the message names none (a reply, or a peer that does not send its run): it
  // belongs to the run in course.
  Verdict Take(uint64_t run, uint32_t id, uint64_t nowMs);
  // The last link went. What the run in course sent is still remembered a while: a link made
  // before then may yet bring its older bytes.
  void Reset(uint64_t nowMs);
  bool Started() const { return _started; }
  uint32_t Highest() const { return _highest; }
  // `id` comes after `than`: less than half the id range ahead of it, across the wrap.
  static bool IsAfter(uint32_t id, uint32_t than) { return static_cast<int32_t>(id - than) > 0; }

 private:
  // Far less time than the peer needs to send half of its id range.
  static constexpr uint64_t kRememberMs = 60000;
  static constexpr size_t kRetiredRuns = 8;

  bool _IsRetired(uint64_t run) const;
  void _Start(uint64_t run, uint32_t id);

  bool _started = false;  // taking for a pairing in course
  bool _ended = false;    // a pairing ended at _endedMs, and its run and highest id are kept
  uint64_t _endedMs = 0;
  uint64_t _run = 0;  // of the pairing in course or last ended; 0 while none was named
  uint32_t _highest = 0;
  std::deque<uint64_t> _retired;  // runs that a later one replaced
};

}  // namespace Redundancy
