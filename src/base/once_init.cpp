#include "base/once_init.h"

#include "base/thread.h"

void SingletonMutexAllocator::_TakeState(int64_t state) {
  for (;;) {
    int64_t expected = kFree;
    if (_state.compare_exchange_strong(expected, state)) return;
    os::MyThread::Sleep(10);
  }
}

void SingletonMutexAllocator::EnsureAllocatedMutex(bool keepExtraReference) {
  if (_refCount.fetch_add(1) != 0) {
    // Another user holds a reference; a creation or deletion may still be under way.
    while (_state.load() != kFree || _mutex.load() == nullptr) os::MyThread::Sleep(10);
    return;
  }
  _TakeState(kCreating);
  if (_mutex.load() == nullptr) {
    _mutex.store(new std::mutex);
    if (keepExtraReference) _refCount.fetch_add(1);
  }
  _state.store(kFree);
}

bool SingletonMutexAllocator::ReleaseMutex() {
  if (_refCount.fetch_sub(1) != 1) return false;
  _TakeState(kDeleting);
  // A user that took a reference meanwhile keeps the mutex.
  if (_refCount.load() != 0) {
    _state.store(kFree);
    return false;
  }
  delete _mutex.exchange(nullptr);
  _state.store(kFree);
  return true;
}

namespace cmn::sync {

void spinner::Lock(std::atomic<long>& word) {
  for (;;) {
    long expected = 0;
    if (word.compare_exchange_strong(expected, 1)) return;
    os::MyThread::Sleep(1);
  }
}

void spinner::Release(std::atomic<long>& word) { word.store(0); }

bool spinner::IsLocked(std::atomic<long>& word) { return word.load() != 0; }

void SingleInitAndSingleTerm::_FirstTimeSlow(int64_t before, Callback init, void* fn) {
  if (before == 0) {
    spinner::Lock(_spin);
    // Still set up when the last user of an earlier round saw us arrive and kept it.
    if (_initialized.load() == 0) {
      init(fn);
      _initialized.store(1);
    }
    spinner::Release(_spin);
    while (_waiters.load() != 0) os::MyThread::Sleep(1);
    return;
  }
  _waiters.fetch_add(1);
  while (!_IsReady()) os::MyThread::Sleep(1);
  _waiters.fetch_sub(1);
}

bool SingleInitAndSingleTerm::_LastTimeSlow(int64_t before, Callback term, void* fn) {
  if (before < 1) {
    // Unbalanced call: a negative count would make the next first user wait for ever.
    _users.fetch_add(1);
    return false;
  }
  spinner::Lock(_spin);
  bool result = false;
  // A new first user may have arrived since the count reached 0: it keeps the set-up.
  if (_initialized.load() != 0 && _users.load() == 0) {
    term(fn);
    _initialized.store(0);
    _terminated.store(1);
    result = true;
  }
  spinner::Release(_spin);
  return result;
}

}  // namespace cmn::sync
