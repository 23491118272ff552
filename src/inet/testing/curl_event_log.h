// curl_event_log.h
//
// Test helper: a Curl::ICurlCallback that records everything a connection reports, with the
// time of each event, and can run a hook on each event (to stop a transfer from inside).
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "inet/curl_connection.h"

namespace inet_testing {

class CurlEventLog : public Curl::ICurlCallback {
 public:
  struct Event {
    Events event;
    long value;
    std::chrono::steady_clock::time_point at;
  };

  unsigned long CurlUpload(unsigned char*, unsigned long) override { return 0; }
  unsigned long CurlDownload(unsigned char const* data, unsigned long size) override {
    std::lock_guard lock(_mutex);
    _body.append(reinterpret_cast<const char*>(data), size);
    return size;
  }
  unsigned long CurlHeader(char const* text, unsigned long size) override {
    std::lock_guard lock(_mutex);
    _headers.emplace_back(text, size);
    return size;
  }
  void CurlEvent(Events event, long value) override {
    {
      std::lock_guard lock(_mutex);
      _events.push_back({event, value, std::chrono::steady_clock::now()});
    }
    if (hook) hook(event);
  }

  std::vector<Event> EventsSeen() const {
    std::lock_guard lock(_mutex);
    return _events;
  }
  std::vector<std::pair<Events, long>> Sequence() const {
    std::vector<std::pair<Events, long>> out;
    for (const Event& e : EventsSeen()) out.emplace_back(e.event, e.value);
    return out;
  }
  size_t Count(Events event) const {
    size_t n = 0;
    for (const Event& e : EventsSeen()) n += e.event == event;
    return n;
  }
  std::string Body() const {
    std::lock_guard lock(_mutex);
    return _body;
  }
  std::vector<std::string> Headers() const {
    std::lock_guard lock(_mutex);
    return _headers;
  }

  std::function<void(Events)> hook;  // set before the transfer starts

 private:
  mutable std::mutex _mutex;
  std::vector<Event> _events;
  std::string _body;
  std::vector<std::string> _headers;
};

}  // namespace inet_testing
