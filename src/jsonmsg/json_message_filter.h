// json_message_filter.h
//
// The duplicate-message filter: a peer reached over two links may get one message twice; the
// filter recognises the second copy by its "msg_id" within a time window and a bounded history.
//
//   auto filter = Network::CreateJsonMessageFilter(1000, 10);
//   if (filter->CheckMessageId(msg.MsgId)) return;   // a repeat: drop it
//   filter->IdleCycle();                             // every 500 ms
//
// Any thread may call it; one mutex guards each filter.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>

namespace Network {

class IJsonMessageFilter {
 public:
  virtual ~IJsonMessageFilter() = default;
  // True when the id is a repeat to be dropped.
  virtual bool CheckMessageId(uint32_t msgId) = 0;
  virtual void ClearAll() = 0;
  // Removes the ids that are too old or too many.
  virtual void IdleCycle() = 0;
};

// The clock gives monotonic nanosecond ticks; by default hrt::GetClock.
std::shared_ptr<IJsonMessageFilter> CreateJsonMessageFilter(
    uint32_t windowMs, uint32_t maxCount, std::function<uint64_t()> clock = {});

class JsonMessageFilter final : public IJsonMessageFilter {
 public:
  JsonMessageFilter(uint32_t windowMs, uint32_t maxCount, std::function<uint64_t()> clock);
  ~JsonMessageFilter() override;
  bool CheckMessageId(uint32_t msgId) override;
  void ClearAll() override;
  void IdleCycle() override;

  struct HistoryItem {
    uint64_t time;
    uint32_t msgId;
  };

 private:
  void _Trim();

  const uint64_t _window;
  const uint32_t _maxCount;
  const std::function<uint64_t()> _clock;
  std::mutex _mutex;
  std::unordered_set<uint32_t> _seen;
  std::deque<HistoryItem> _history;
};

}  // namespace Network
