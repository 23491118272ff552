/*
 * Tells repeated message ids from new ones with a set of ids still awaiting their repeat and a
 * history, oldest first, of the arrivals reported as new. A check consults the set before it
 * trims, so an id past its window still counts as a repeat until some call has trimmed it. _Trim
 * takes no lock itself: its callers already hold the mutex.
 */
#include "jsonmsg/json_message_filter.h"

#include "base/clocks.h"

namespace Network {

std::shared_ptr<IJsonMessageFilter> CreateJsonMessageFilter(uint32_t windowMs, uint32_t maxCount,
                                                            std::function<uint64_t()> clock) {
  return std::make_shared<JsonMessageFilter>(windowMs, maxCount, std::move(clock));
}

JsonMessageFilter::JsonMessageFilter(uint32_t windowMs, uint32_t maxCount,
                                     std::function<uint64_t()> clock)
    : _window(uint64_t{windowMs} * 1'000'000),
      _maxCount(maxCount),
      _clock(clock ? std::move(clock) : std::function<uint64_t()>(&hrt::GetClock)) {}

JsonMessageFilter::~JsonMessageFilter() {
  std::lock_guard<std::mutex> lock(_mutex);
  _seen.clear();
  _history.clear();
}

bool JsonMessageFilter::CheckMessageId(uint32_t msgId) {
  std::lock_guard<std::mutex> lock(_mutex);
  if (_seen.erase(msgId) != 0) {
    // The entry of the first arrival stays: exactly one repeat of it is suppressed.
    _Trim();
    return true;
  }
  _seen.insert(msgId);
  _history.push_back({_clock(), msgId});
  _Trim();
  return false;
}

void JsonMessageFilter::ClearAll() {
  std::lock_guard<std::mutex> lock(_mutex);
  _seen.clear();
  _history.clear();
}

void JsonMessageFilter::IdleCycle() {
  std::lock_guard<std::mutex> lock(_mutex);
  _Trim();
}

void JsonMessageFilter::_Trim() {
  while (_history.size() > _maxCount) {
    _seen.erase(_history.front().msgId);
    _history.pop_front();
  }
  const uint64_t now = _clock();
  // A clock younger than the window would wrap the limit and forget everything at once.
  if (now < _window) return;
  const uint64_t limit = now - _window;
  // An arrival exactly one window old goes too: with 1000 ms, one from 5000 ms is dropped at 6000
  // ms, and a zero window drops it at once.
  while (!_history.empty() && _history.front().time <= limit) {
    _seen.erase(_history.front().msgId);
    _history.pop_front();
  }
}

}  // namespace Network
