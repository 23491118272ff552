// concurrent_queue.h
//
// A double-ended FIFO with its own mutex and a closed flag. The brain's event queue and each
// TCP socket's send queue keep their items in one.
//
//   ConcurrentQueue<std::shared_ptr<Sync::Event>> q;
//   q.Push(event);                  // does nothing while the queue is closed
//   std::shared_ptr<Sync::Event> e;
//   while (q.TryPop(e)) Deliver(e); // oldest first
//
// Every operation takes the queue's mutex only for its own duration: safe from any thread.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

template <class T>
class ConcurrentQueue {
 public:
  ConcurrentQueue() = default;
  virtual ~ConcurrentQueue() = default;
  ConcurrentQueue(const ConcurrentQueue&) = delete;
  ConcurrentQueue& operator=(const ConcurrentQueue&) = delete;

  // Appends at the tail; false (item dropped) while closed.
  bool Push(T item) {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_closed) return false;
    _items.push_back(std::move(item));
    return true;
  }

  // Puts an item back at the head, so it is taken next; false while closed.
  bool PushFront(T item) {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_closed) return false;
    _items.push_front(std::move(item));
    return true;
  }

  // Appends [first, last) in order under one lock: no other Push falls between them.
  template <class It>
  bool PushAll(It first, It last) {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_closed) return false;
    _items.insert(_items.end(), first, last);
    return true;
  }

  // Puts [first, last) back at the head, in order, under one lock.
  template <class It>
  bool PushFrontAll(It first, It last) {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_closed) return false;
    _items.insert(_items.begin(), first, last);
    return true;
  }

  // Takes the oldest item; false when empty.
  bool TryPop(T& item) {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_items.empty()) return false;
    item = std::move(_items.front());
    _items.pop_front();
    return true;
  }

  // Takes every item at once, oldest first.
  std::deque<T> PopAll() {
    std::lock_guard<std::mutex> lock(_mutex);
    return std::exchange(_items, std::deque<T>());
  }

  // Runs f on the head item under the lock (for partly written heads); false when empty.
  template <class F>
  bool WithFront(F&& f) {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_items.empty()) return false;
    f(_items.front());
    return true;
  }

  bool Empty() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _items.empty();
  }

  size_t Size() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _items.size();
  }

  // Drops every item; they are destroyed after the lock is released.
  void Clear() { PopAll(); }

  // While closed, pushes do nothing; items already queued stay until taken or cleared.
  void SetClosed(bool closed) {
    std::lock_guard<std::mutex> lock(_mutex);
    _closed = closed;
  }

  bool IsClosed() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _closed;
  }

 private:
  mutable std::mutex _mutex;
  std::deque<T> _items;
  bool _closed = false;
};
