// background_worker.h
//
// A named pool of worker threads that runs jobs grouped into workflows. The jobs of one
// workflow run one after another, in the order added, never on two threads at once; jobs of
// different workflows run in parallel. The service runs each client's requests as one workflow.
//
//   os::BackgroundWorker pool(L"Requests");
//   pool.StartThreads(10);
//   pool.AddJob(clientId, [=] { Handle(request); });
//   pool.ClearPending(clientId); pool.Wait(clientId, true);   // take one client down
//   pool.StopThreads();
//
// AddJob, ClearPending, Wait and AddError may be called from any thread; start and stop from
// one controlling thread, never from a job. A job must not Wait on its own workflow.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/debug_log.h"
#include "base/thread.h"
#include "diag/statistics.h"

namespace os {

class BackgroundWorker {
 public:
  // Wakes the callers of Wait once the workflow is gone.
  struct WaitHandle {
    std::condition_variable cv;
    bool done = false;
  };

  struct Workflow {
    bool busy = false;  // a thread runs a batch of this workflow
    std::vector<std::function<void()>> jobs;  // pending, oldest first
    std::shared_ptr<WaitHandle> waitHandle;
  };

  explicit BackgroundWorker(const std::wstring& name);
  // Tests drive the wall clock that decides when a statistics record is due.
  BackgroundWorker(const std::wstring& name, WallSecondsClock minuteClock);
  ~BackgroundWorker();
  BackgroundWorker(const BackgroundWorker&) = delete;
  BackgroundWorker& operator=(const BackgroundWorker&) = delete;

  // Does nothing when already started.
  void StartThreads(uint64_t count);
  // Each thread first switches itself to the scheduling class and priority; a thread that
  // cannot logs the failure and works on at its normal priority.
  void StartRealtimeThreads(uint64_t count, DispatchClass dispatchClass, int priorityDelta);
  bool Started() const { return _started.load(); }

  // Ignored (the job is left untouched) unless started and not stopping.
  void AddJob(uint64_t workflowId, std::function<void()>&& job);
  // Drops the jobs not yet taken; a batch already running goes on.
  void ClearPending(uint64_t workflowId);
  // Blocks until the workflow has no pending jobs and no running batch. The flag is unused.
  void Wait(uint64_t workflowId, bool flag);
  void StopThreads();
  // Counts one occurrence of the text for the next statistics record.
  void AddError(std::wstring_view text);

 private:
  using Workflows = std::map<uint64_t, Workflow>;

  void _Start(uint64_t count, bool realtime, DispatchClass dispatchClass, int priorityDelta);
  void _ThreadBody(unsigned index, const std::shared_ptr<IDebugLog>& log);
  void _RealtimeThreadBody(unsigned index, DispatchClass dispatchClass, int priorityDelta);
  bool _TakeBatch(Workflows::iterator& workflow, std::vector<std::function<void()>>& batch);
  void _RunBatch(uint64_t workflowId, std::vector<std::function<void()>>& batch,
                 const std::shared_ptr<IDebugLog>& log);
  void _FinishBatch(Workflows::iterator workflow, uint64_t startTick, uint64_t endTick,
                    const std::shared_ptr<IDebugLog>& log);
  void _EraseWorkflow(Workflows::iterator workflow);
  void _JobFailed(uint64_t workflowId, const std::string& what, const std::shared_ptr<IDebugLog>& log);
  void _LogThreadState(const std::shared_ptr<IDebugLog>& log, unsigned index, const wchar_t* state);
  void _WriteStatistics(const std::shared_ptr<IDebugLog>& log);
  static std::shared_ptr<IDebugLog> _DebugLog();

  const std::wstring _name;
  DurStatistic _statistic;  // durations of job batches, in microseconds
  MinuteDetector _minuteDetector;

  std::mutex _errorLock;
  std::map<std::wstring, uint32_t, std::less<>> _errorCounts;

  std::mutex _threadLock;
  std::vector<std::thread> _threads;

  std::atomic<bool> _workSignal{false};
  std::atomic<bool> _started{false};
  std::atomic<bool> _stopping{false};

  std::mutex _workflowLock;
  std::condition_variable _workCondition;
  Workflows _workflows;
  std::list<Workflows::iterator> _readyList;
};

}  // namespace os
