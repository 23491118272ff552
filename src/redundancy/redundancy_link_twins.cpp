/*
 * Pairs equal texts from different links through one queue in arrival order. Take adds an entry
 * without a message, Parsed fills or removes it, and a later Take from another link consumes it.
 * The private helpers expect the mutex to be held.
 */
#include "redundancy/redundancy_link_twins.h"

#include <iterator>

#include "base/clocks.h"

namespace Redundancy {

LinkTwins::LinkTwins(size_t maxTexts, size_t maxBytes, uint32_t windowMs, std::function<uint64_t()> clock)
    : _maxTexts(maxTexts),
      _maxBytes(maxBytes),
      _window(hrt::GetClockTicksByMillisecs(windowMs)),
      _clock(clock ? std::move(clock) : std::function<uint64_t()>(&hrt::GetClock)) {}

std::shared_ptr<Network::JsonMsg> LinkTwins::Take(const void* link, std::string_view text) {
  std::lock_guard<std::mutex> lock(_mutex);
  const uint64_t now = _clock();
  // Dropping this link's unparsed text first leaves at most one such entry per link, so Parsed
  // cannot credit a message to an older text.
  _Forget(link, now);
  for (auto it = _kept.begin(); it != _kept.end(); ++it) {
    if (it->link == link || !it->msg || it->text != text) continue;
    auto first = std::move(it->msg);
    _Erase(it);
    ++_taken;
    return first;
  }
  // Refused before the eviction loop, which would otherwise empty the queue for a text that can
  // never fit.
  if (text.size() > _maxBytes || _maxTexts == 0) return nullptr;
  while (!_kept.empty() && (_kept.size() >= _maxTexts || _bytes + text.size() > _maxBytes)) _Erase(_kept.begin());
  _kept.push_back({link, std::string(text), nullptr, now});
  _bytes += text.size();
  return nullptr;
}

void LinkTwins::Parsed(const void* link, const std::shared_ptr<Network::JsonMsg>& msg) {
  std::lock_guard<std::mutex> lock(_mutex);
  for (auto it = _kept.begin(); it != _kept.end(); ++it) {
    if (it->link != link || it->msg) continue;
    if (msg && msg->Attachment.empty()) {
      it->msg = msg;
    } else {
      _Erase(it);
    }
    return;
  }
}

void LinkTwins::Clear() {
  std::lock_guard<std::mutex> lock(_mutex);
  _kept.clear();
  _bytes = 0;
}

size_t LinkTwins::TakenCount() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _taken;
}

size_t LinkTwins::KeptBytes() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _bytes;
}

// Drops the texts past the window, and this link's text still without a message: its parse
// failed or gave nothing to deliver (an idle message, a reply).
void LinkTwins::_Forget(const void* link, uint64_t now) {
  for (auto it = _kept.begin(); it != _kept.end();) {
    // The window's end counts as old: at 1000 ms, a text exactly 1000 ms old goes.
    const bool old = it->time + _window <= now;
    it = old || (it->link == link && !it->msg) ? _Erase(it) : std::next(it);
  }
}

// Subtracts the size before erasing, while the text still exists.
std::deque<LinkTwins::Kept>::iterator LinkTwins::_Erase(std::deque<Kept>::iterator it) {
  _bytes -= it->text.size();
  return _kept.erase(it);
}

}  // namespace Redundancy
