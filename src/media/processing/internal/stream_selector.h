// stream_selector.h
//
// The stream-matching rule every single-stream stage shares: a cleared identity never matches;
// while the stage has no stream, the first identity tested is adopted (a copy of its own) and
// matches; afterwards only an equal identity matches. A unit matches when it holds audio of a
// matching stream.
#pragma once

#include "media/buffer/media_buffer.h"
#include "media/format/media_stream_id.h"

namespace media::impl {

class StreamSelector {
 public:
  const MediaStreamID& Id() const { return _id; }
  bool IsCleared() const { return _id.IsCleared(); }
  // A set stream equal to id; never adopts.
  bool IsSelected(const MediaStreamID& id) const { return !_id.IsCleared() && _id == id; }
  bool Matches(const MediaStreamID& id) {
    if (id.IsCleared()) return false;
    if (_id.IsCleared()) {
      _id = id.Clone();
      return true;
    }
    return _id == id;
  }
  bool MatchesUnit(const MediaBuffer& unit) { return unit.audio && Matches(unit.streamId); }
  void Select(const MediaStreamID& id) { _id = id.Clone(); }
  void SelectShared(const MediaStreamID& id) { _id = id; }
  void Clear() { _id = MediaStreamID(); }

 private:
  MediaStreamID _id;
};

}  // namespace media::impl
