// once_init.h
//
// Lock-free helpers for start-up and shut-down of process-wide objects:
// - SingletonMutexAllocator: a mutex made on first use and deleted with its last reference,
//   for handles that build a singleton lazily under it;
// - cmn::sync::SingleInitAndSingleTerm: set-up for the first of many users, tear-down for the last;
// - cmn::sync::spinner: a sleeping spin lock on a std::atomic<long>.
//
//   static SingletonMutexAllocator s_mutex;        // constant-initialised, no constructor runs
//   s_mutex.EnsureAllocatedMutex(false);           // one reference; the mutex now exists
//   { std::lock_guard<std::mutex> lock(*s_mutex.GetMutex()); ...build the singleton... }
//   if (s_mutex.ReleaseMutex()) ...destroy the singleton...
//
// All calls may come from any thread at any time; the waits poll with 1 or 10 ms sleeps, as
// they only happen while something is being set up or torn down.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>

class SingletonMutexAllocator {
 public:
  constexpr SingletonMutexAllocator() = default;
  SingletonMutexAllocator(const SingletonMutexAllocator&) = delete;
  SingletonMutexAllocator& operator=(const SingletonMutexAllocator&) = delete;

  // Takes one reference and makes sure the mutex exists. When this call creates it and
  // keepExtraReference is true, one more reference is taken for an extra ReleaseMutex().
  void EnsureAllocatedMutex(bool keepExtraReference);
  // Drops one reference; true when it was the last one and the mutex has been deleted.
  bool ReleaseMutex();

  // The mutex; valid while the caller holds a reference.
  std::mutex* GetMutex() const { return _mutex.load(); }
  int64_t GetRefCount() const { return _refCount.load(); }

 private:
  enum : int64_t { kFree = 0, kCreating = 1, kDeleting = 2 };
  void _TakeState(int64_t state);

  std::atomic<std::mutex*> _mutex{nullptr};
  std::atomic<int64_t> _refCount{0};
  std::atomic<int64_t> _state{kFree};
};

// Inside cmn: a global namespace sync would clash with POSIX sync() from <unistd.h>.
namespace cmn::sync {

// A sleeping spin lock: waiters retry every 1 ms; not re-entrant.
struct spinner {
  static void Lock(std::atomic<long>& word);
  static void Release(std::atomic<long>& word);
  static bool IsLocked(std::atomic<long>& word);
};

class SingleInitAndSingleTerm {
 public:
  constexpr SingleInitAndSingleTerm() = default;
  SingleInitAndSingleTerm(const SingleInitAndSingleTerm&) = delete;
  SingleInitAndSingleTerm& operator=(const SingleInitAndSingleTerm&) = delete;

  // Counts a user; the first runs init; every user returns once the set-up is complete.
  // init must not throw. Once set up, a call is one atomic add and two loads: objects that
  // hold a user each are made per audio frame.
  template <class Init>
  void CallOnceFirstTime(Init&& init) {
    const int64_t before = _users.fetch_add(1);
    if (_IsReady()) return;
    _FirstTimeSlow(before, &_Invoke<std::remove_reference_t<Init>>, _Address(init));
  }
  // Drops a user; the last runs term if the set-up had run and then returns true.
  // term must not throw.
  template <class Term>
  bool CallOnceLastTime(Term&& term) {
    const int64_t before = _users.fetch_sub(1);
    if (before > 1) return false;
    return _LastTimeSlow(before, &_Invoke<std::remove_reference_t<Term>>, _Address(term));
  }

  bool IsInitialized() const { return _initialized.load() != 0; }
  bool IsTerminated() const { return _terminated.load() != 0; }

 private:
  using Callback = void (*)(void*);
  template <class Fn>
  static void _Invoke(void* fn) {
    (*static_cast<Fn*>(fn))();
  }
  template <class Fn>
  static void* _Address(Fn& fn) {
    return const_cast<void*>(static_cast<const void*>(std::addressof(fn)));
  }

  // The spin word first: it is held through a whole set-up or tear-down, so a free word
  // followed by the flag set means no tear-down can still undo that set-up.
  bool _IsReady() const { return _spin.load() == 0 && _initialized.load() != 0; }
  void _FirstTimeSlow(int64_t before, Callback init, void* fn);
  bool _LastTimeSlow(int64_t before, Callback term, void* fn);

  std::atomic<int64_t> _users{0};
  std::atomic<long> _spin{0};
  std::atomic<int64_t> _waiters{0};
  std::atomic<int32_t> _initialized{0};
  std::atomic<int32_t> _terminated{0};
};

// The object behind a counted handle, built on first use under the handle's mutex; later calls
// take no lock.
template <class T>
T* GetOrCreate(std::atomic<T*>& object, std::mutex& mutex) {
  T* current = object.load(std::memory_order_acquire);
  if (current != nullptr) return current;
  std::lock_guard<std::mutex> lock(mutex);
  current = object.load(std::memory_order_acquire);
  if (current == nullptr) {
    current = new T();
    object.store(current, std::memory_order_release);
  }
  return current;
}

}  // namespace cmn::sync
