#include "redundancy/redundancy_peer_sequence.h"

#include <algorithm>

namespace Redundancy {

void PeerSequence::Begin(int link) {
  Link& l = _links[link];
  l.armed = _started;
  l.base = _highest;
  l.twins.assign(_recent.begin(), _recent.end());
}

PeerSequence::Verdict PeerSequence::Take(int link, uint32_t id) {
  if (!_started || id > _highest) {
    _Accept(link, id);
    return Verdict::Take;
  }
  Link& l = _links[link];
  if (!l.armed || id > l.base || std::find(l.twins.begin(), l.twins.end(), id) != l.twins.end()) return Verdict::Stale;
  // Sent after this link came up, yet below what the peer had sent before: another run of it.
  Reset();
  _Accept(link, id);
  return Verdict::NewPairing;
}

void PeerSequence::_Accept(int link, uint32_t id) {
  _started = true;
  _highest = id;
  _recent.push_back(id);
  if (_recent.size() > kRecent) _recent.pop_front();
  _links[link].armed = false;
}

void PeerSequence::Reset() {
  _started = false;
  _highest = 0;
  _recent.clear();
  for (auto& l : _links) l = Link{};
}

}  // namespace Redundancy
