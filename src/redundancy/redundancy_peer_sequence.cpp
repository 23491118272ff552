/*
 * Take judges a message by its run and id against state that _Start replaces and Reset leaves for
 * the next Take.
 */
#include "redundancy/redundancy_peer_sequence.h"

#include <algorithm>

namespace Redundancy {

PeerSequence::Verdict PeerSequence::Take(uint64_t run, uint32_t id, uint64_t nowMs) {
  if (run != 0 && _IsRetired(run)) return Verdict::Stale;
  if (!_started) {
    // The run of the pairing that just ended: a link it made before then may bring old bytes.
    const bool recalled = _ended && run != 0 && run == _run && nowMs - _endedMs < kRememberMs;
    // With 900 the highest before the end, 850 is stale but 901 starts a pairing.
    if (recalled && !IsAfter(id, _highest)) return Verdict::Stale;
    _Start(run, id);
    return Verdict::Take;
  }
  // A run first named mid-pairing is adopted and the id order goes on.
  if (run == 0 || _run == 0 || run == _run) {
    if (_run == 0) _run = run;
    if (!IsAfter(id, _highest)) return Verdict::Stale;
    _highest = id;
    return Verdict::Take;
  }
  _Start(run, id);
  return Verdict::NewPairing;
}

// Repeated calls keep the first end time.
void PeerSequence::Reset(uint64_t nowMs) {
  if (_started) {
    _ended = true;
    _endedMs = nowMs;
  }
  _started = false;
}

bool PeerSequence::_IsRetired(uint64_t run) const {
  return std::find(_retired.begin(), _retired.end(), run) != _retired.end();
}

// The replaced run is retired only when both are named; past eight, the oldest is forgotten.
void PeerSequence::_Start(uint64_t run, uint32_t id) {
  if (_run != 0 && run != 0 && run != _run) {
    _retired.push_back(_run);
    if (_retired.size() > kRetiredRuns) _retired.pop_front();
  }
  _started = true;
  _ended = false;
  _run = run;
  _highest = id;
}

}  // namespace Redundancy
