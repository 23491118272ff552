// thread.h
//
// The library's thread object: a derived class supplies ThreadBody(), the owner starts and
// stops runs of it, and an exception that escapes the body is kept as text. Beside it stand
// the millisecond sleep, the kernel id of the calling thread and the real-time helpers.
//
//   os::MyThreadCb worker([&] { while (!worker.IsStopRequested()) Step(); return 0; });
//   worker.StartThread(10);
//   ...
//   worker.StopThread(1);   // sets the stop request, waits for the body, joins
//
// One controlling thread calls StartThread, StopThread and the destructor; the body runs on
// its own thread and reads only the stop request. The flags are atomics polled with sleeps.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace os {

// Scheduling class of a new thread; any other value means normal scheduling.
enum DispatchClass : int32_t {
  DispatchNormal = 0,      // SCHED_OTHER
  DispatchRoundRobin = 1,  // SCHED_RR
  DispatchFifo = 2,        // SCHED_FIFO
};

// Kept for the next start; it has no effect on this platform.
enum ThreadPriority : int32_t {
  ThreadPriorityIdle = 0,
  ThreadPriorityLowest = 1,
  ThreadPriorityBelowNormal = 2,
  ThreadPriorityNormal = 3,
  ThreadPriorityAboveNormal = 4,
  ThreadPriorityHighest = 5,
  ThreadPriorityTimeCritical = 6,
};

// The platform policy of a dispatch class.
int SchedPolicyOf(DispatchClass cls);

class MyThread {
 public:
  explicit MyThread(bool detached = false) : _detached(detached) {}
  virtual ~MyThread();
  MyThread(const MyThread&) = delete;
  MyThread& operator=(const MyThread&) = delete;

  // Starts a run of the body. While an earlier start or run is under way: with stepMs 0
  // returns true at once without starting, otherwise polls every stepMs until it has ended.
  bool StartThread(unsigned int stepMs);
  // Asks the body to end, waits for it (polling every stepMs) and joins the thread.
  void StopThread(unsigned int stepMs);

  void SetPriority(ThreadPriority priority) { _priority = priority; }
  void SetDispatch(DispatchClass cls) { _dispatch = cls; }
  ThreadPriority GetPriority() const { return _priority; }
  DispatchClass GetDispatch() const { return _dispatch; }
  // Every later StartThread returns false.
  void SetStartRejectMode() { _startRejected = true; }

  bool IsStartPending() const { return _startPending; }
  bool IsRunning() const { return _running; }
  bool IsStopRequested() const { return _stopRequested; }
  bool IsStartRejected() const { return _startRejected; }
  // The outcome of the last run; read once it has ended.
  bool IsBodyFailed() const { return _bodyFailed; }
  int GetBodyResult() const { return _bodyResult; }
  std::string GetExceptionText() const { return _exceptionText; }

  // Sleeps ms milliseconds, resuming after signals; false if the sleep failed otherwise.
  static bool Sleep(unsigned long ms);
  // Kernel id of the calling thread.
  static long GetCurId();
  static long MakeCurrentProcessRealtime(DispatchClass cls);
  // 0 on success, else the errno of the failure (the thread is then set back to normal).
  static long MakeCurrentThreadRealtime(DispatchClass cls, int priorityDelta);

 protected:
  virtual int ThreadBody() = 0;
  // Joins the handle unless the thread is detached, and forgets it.
  void _DoCloseHandle();
  // The destructor's wait; a derived class calls it first when the body uses its members.
  void _StopForDestroy();

  static void* _ThreadBodyStab(void* self);
  void _ThreadBodyWrapper();

  // Kernel-level thread handle; only the controlling thread touches it.
  pthread_t _handle = 0;
  ThreadPriority _priority = ThreadPriorityNormal;
  DispatchClass _dispatch = DispatchNormal;
  const bool _detached;
  std::atomic<bool> _startPending{false};
  std::atomic<bool> _running{false};
  std::atomic<bool> _stopRequested{false};
  std::atomic<bool> _startRejected{false};
  // Written by the body thread before it clears _running, read after: ordered by that flag.
  bool _bodyFailed = false;
  int _bodyResult = 0;
  std::string _exceptionText;

 private:
  bool _CreateNativeThread();
  bool _Busy() const { return _startPending || _running || _stopRequested; }
  void _WaitWhileActive(unsigned int stepMs);
};

// A thread whose body is a function object.
class MyThreadCb : public MyThread {
 public:
  explicit MyThreadCb(std::function<int()> body = {}, bool detached = false)
      : MyThread(detached), _body(std::move(body)) {}
  ~MyThreadCb() override;

 protected:
  int ThreadBody() override { return _body(); }

 private:
  std::function<int()> _body;
};

}  // namespace os
