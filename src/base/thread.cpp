#include "base/thread.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <exception>

namespace os {

int SchedPolicyOf(DispatchClass cls) {
  switch (cls) {
    case DispatchRoundRobin:
      return SCHED_RR;
    case DispatchFifo:
      return SCHED_FIFO;
    default:
      return SCHED_OTHER;
  }
}

MyThread::~MyThread() { _StopForDestroy(); }

MyThreadCb::~MyThreadCb() {
  // The body may still use the function: wait before it is released.
  _StopForDestroy();
}

void MyThread::_StopForDestroy() {
  _startRejected = true;
  _stopRequested = true;
  _WaitWhileActive(1);
  _DoCloseHandle();
  _stopRequested = false;
}

void MyThread::_WaitWhileActive(unsigned int stepMs) {
  while (_startPending || _running) {
    if (stepMs != 0)
      Sleep(stepMs);
    else
      sched_yield();
  }
}

bool MyThread::StartThread(unsigned int stepMs) {
  if (_startRejected) return false;
  if (_Busy()) {
    if (stepMs == 0) return true;  // an earlier start or run is still under way
    while (_Busy()) Sleep(stepMs);
  }
  _DoCloseHandle();
  _startPending = true;
  if (!_CreateNativeThread()) {
    _startPending = false;
    return false;
  }
  return true;
}

bool MyThread::_CreateNativeThread() {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  // Only the policy is set: the new thread inherits the creator's scheduling unless it
  // raises itself with MakeCurrentThreadRealtime, which needs no privilege to fail softly.
  bool ok = pthread_attr_setdetachstate(
                &attr, _detached ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE) == 0 &&
            pthread_attr_setschedpolicy(&attr, SchedPolicyOf(_dispatch)) == 0;
  pthread_t handle{};
  if (ok) ok = pthread_create(&handle, &attr, &MyThread::_ThreadBodyStab, this) == 0;
  pthread_attr_destroy(&attr);
  if (ok) _handle = handle;
  return ok;
}

void MyThread::StopThread(unsigned int stepMs) {
  _stopRequested = true;
  _WaitWhileActive(stepMs);
  _DoCloseHandle();
  _stopRequested = false;
}

void MyThread::_DoCloseHandle() {
  if (_handle == 0) return;
  if (!_detached) pthread_join(_handle, nullptr);
  _handle = 0;
}

void* MyThread::_ThreadBodyStab(void* self) {
  static_cast<MyThread*>(self)->_ThreadBodyWrapper();
  return nullptr;
}

void MyThread::_ThreadBodyWrapper() {
  _bodyFailed = false;
  _exceptionText.clear();
  // Running before pending is cleared: a poller never sees both clear before the body ran.
  _running = true;
  _startPending = false;
  try {
    _bodyResult = ThreadBody();
  } catch (const std::exception& e) {
    _bodyFailed = true;
    _exceptionText = e.what();
  } catch (...) {
    _bodyFailed = true;
    _exceptionText = "Unrecognized exception";
  }
  // Last touch of the object: once clear, the owner may destroy it.
  _running = false;
}

bool MyThread::Sleep(unsigned long ms) {
  timespec req{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  timespec rem{};
  while (nanosleep(&req, &rem) != 0) {
    if (errno != EINTR) return false;
    req = rem;
  }
  return true;
}

long MyThread::GetCurId() { return static_cast<long>(syscall(SYS_gettid)); }

long MyThread::MakeCurrentProcessRealtime(DispatchClass) { return 0; }

long MyThread::MakeCurrentThreadRealtime(DispatchClass cls, int priorityDelta) {
  const int policy = SchedPolicyOf(cls);
  const int minPrio = sched_get_priority_min(policy);
  const int maxPrio = sched_get_priority_max(policy);
  int prio = priorityDelta < 0 ? maxPrio + priorityDelta : maxPrio;
  if (prio < minPrio) prio = minPrio;
  sched_param param{};
  param.sched_priority = prio;
  if (sched_setscheduler(0, policy, &param) == 0) return 0;  // 0: the calling thread
  const long err = errno;

  // Fall back to the highest priority of normal scheduling.
  int defaultPolicy = SCHED_OTHER;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) == 0) {
    pthread_attr_getschedpolicy(&attr, &defaultPolicy);
    pthread_attr_destroy(&attr);
  }
  pthread_setschedprio(pthread_self(), sched_get_priority_max(defaultPolicy));
  return err;
}

}  // namespace os
