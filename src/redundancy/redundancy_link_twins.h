// redundancy_link_twins.h
//
// Recognises the second arrival of a peer message before it is parsed. The peer writes each
// message once and sends the same bytes on both links, so a text equal, byte for byte, to one
// already parsed from the other link is its twin: the message parsed from the first stands in for
// it, and the peer sequence check on the brain thread decides about it as about a parsed copy (it
// drops it, or forwards it when the first was never taken, e.g. it came on a connection
// that was no link by then).
//
//   Redundancy::LinkTwins twins;
//   // network thread, each text of a connection before it is parsed:
//   if (auto first = twins.Take(connection, text)) { hand `first` on for this connection; skip the parse }
//   // same thread, right after: the message parsed from the text last offered on that connection
//   twins.Parsed(connection, msg);
//
// Any thread; one mutex. A text is kept (copied) only until its twin arrives, at most `maxTexts`
// of them and `maxBytes` in all, none longer than `windowMs`; a twin that comes later is parsed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "jsonmsg/json_msg.h"

namespace Redundancy {

class LinkTwins {
 public:
  // The clock gives monotonic nanosecond ticks; by default hrt::GetClock.
  LinkTwins(size_t maxTexts, size_t maxBytes, uint32_t windowMs, std::function<uint64_t()> clock = {});

  // A text arrived on `link`: the message parsed from its twin on another link, or null (the
  // text is then kept for its own twin, once Parsed gives its message).
  std::shared_ptr<Network::JsonMsg> Take(const void* link, std::string_view text);
  // The message parsed from the text last offered on `link` (one with an attachment is never
  // stood in for: the twin's attachment bytes must be read off its stream).
  void Parsed(const void* link, const std::shared_ptr<Network::JsonMsg>& msg);
  void Clear();

  size_t TakenCount() const;
  size_t KeptBytes() const;

 private:
  struct Kept {
    const void* link;
    std::string text;
    std::shared_ptr<Network::JsonMsg> msg;  // null while the text is being parsed
    uint64_t time;
  };
  void _Forget(const void* link, uint64_t now);
  std::deque<Kept>::iterator _Erase(std::deque<Kept>::iterator it);

  const size_t _maxTexts;
  const size_t _maxBytes;
  const uint64_t _window;
  const std::function<uint64_t()> _clock;
  mutable std::mutex _mutex;
  std::deque<Kept> _kept;
  size_t _bytes = 0;
  size_t _taken = 0;
};

}  // namespace Redundancy
