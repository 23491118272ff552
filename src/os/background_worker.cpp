/*
 * Runs queued jobs on a pool of threads, in batches that each belong to one workflow. AddJob
 * appends to the workflow's pending jobs and enters it in the ready list; a thread in _ThreadBody
 * takes all of those jobs with _TakeBatch, runs them unlocked and settles the workflow in
 * _FinishBatch. A workflow stays in the map while it has pending or running jobs, and its removal
 * in _EraseWorkflow is what releases Wait. _workflowLock guards the map, the ready list and the
 * statistics; the error counts and the thread list have locks of their own.
 */
#include "os/background_worker.h"

#include <exception>
#include <sstream>
#include <stdexcept>

#include "base/clocks.h"
#include "base/err_info.h"
#include "base/string_format.h"
#include "base/utfconv.h"
#include "diag/environment.h"

namespace os {

namespace {

const wchar_t kWaitAssertText[] =
    L"ASSERT(!L\"Workflow should have been deleted in the worker thread\") Method=Wait File='";

}  // namespace

BackgroundWorker::BackgroundWorker(const std::wstring& name)
    : BackgroundWorker(name, &SystemWallSeconds) {}

BackgroundWorker::BackgroundWorker(const std::wstring& name, WallSecondsClock minuteClock)
    : _name(name),
      _statistic(L"STATISTICS: BgWorker: " + name + L" (mks)"),
      _minuteDetector(1, std::move(minuteClock)) {
  // The factor turns clock ticks into microseconds: at 10,000,000 ticks per second it is 0.1, so a
  // batch of 250 ticks counts as 25.
  _statistic.Init(1, 1000000.0 / static_cast<double>(hrt::GetClockFreq()));
}

// The threads use the members through this, so they are joined before any member is destroyed.
BackgroundWorker::~BackgroundWorker() { StopThreads(); }

void BackgroundWorker::StartThreads(uint64_t count) { _Start(count, false, DispatchNormal, 0); }

void BackgroundWorker::StartRealtimeThreads(uint64_t count, DispatchClass dispatchClass,
                                            int priorityDelta) {
  _Start(count, true, dispatchClass, priorityDelta);
}

void BackgroundWorker::_Start(uint64_t count, bool realtime, DispatchClass dispatchClass,
                              int priorityDelta) {
  std::lock_guard<std::mutex> threadLock(_threadLock);
  if (_started.load()) return;
  _started.store(true);
  // Cleared before the first thread is created: a restarted pool still has the flag set from the
  // last StopThreads, and a thread that saw it would end at once.
  _stopping.store(false);
  _threads.clear();
  for (uint64_t i = 0; i < count; ++i) {
    const auto index = static_cast<unsigned>(i);
    if (realtime) {
      _threads.emplace_back(&BackgroundWorker::_RealtimeThreadBody, this, index, dispatchClass,
                            priorityDelta);
    } else {
      _threads.emplace_back([this, index] { _ThreadBody(index, _DebugLog()); });
    }
  }
}

void BackgroundWorker::_RealtimeThreadBody(unsigned index, DispatchClass dispatchClass,
                                           int priorityDelta) {
  // Has to run on the new thread itself, because the call changes the current thread. A nonzero
  // result is the error code.
  if (const long code = MyThread::MakeCurrentThreadRealtime(dispatchClass, priorityDelta)) {
    // Logged when the record is dropped; the thread works on at its normal priority.
    ErrInfo("RealtimeThreadBody", __FILE__, __LINE__)
        .ApiError(static_cast<unsigned>(code), L"Can not set realtime priority");
  }
  _ThreadBody(index, _DebugLog());
}

void BackgroundWorker::AddJob(uint64_t workflowId, std::function<void()>&& job) {
  if (!_started.load() || _stopping.load()) return;
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(_workflowLock);
    auto workflow = _workflows.try_emplace(workflowId).first;
    // A workflow stands in the ready list exactly while it has pending jobs, so it is entered on
    // the first job only; a second entry would let it be taken with nothing to run. Map iterators
    // stay valid while other workflows come and go, which is why the list can hold them.
    if (workflow->second.jobs.empty()) _readyList.push_back(workflow);
    workflow->second.jobs.push_back(std::move(job));
    // A busy workflow needs no wake-up: its thread looks for work again when the batch ends.
    if (!workflow->second.busy) {
      _workSignal.store(true);
      wake = true;
    }
  }
  // Woken after the unlock, the thread does not block at once on the lock just released.
  if (wake) _workCondition.notify_one();
}

void BackgroundWorker::ClearPending(uint64_t workflowId) {
  std::vector<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(_workflowLock);
    auto workflow = _workflows.find(workflowId);
    if (workflow == _workflows.end()) return;
    dropped.swap(workflow->second.jobs);
    // Keeps the ready list in step with the emptied job list, and leaves no iterator there to a
    // workflow about to be erased.
    _readyList.remove(workflow);
    // A busy workflow is erased by its thread when the running batch ends.
    if (!workflow->second.busy) _EraseWorkflow(workflow);
  }
  // Job objects may own resources whose release calls back into the pool: not under the lock.
}

void BackgroundWorker::Wait(uint64_t workflowId, bool /*flag*/) {
  if (!_started.load() || _stopping.load()) return;
  std::unique_lock<std::mutex> lock(_workflowLock);
  auto workflow = _workflows.find(workflowId);
  if (workflow == _workflows.end()) return;
  if (workflow->second.busy || !workflow->second.jobs.empty()) {
    auto& slot = workflow->second.waitHandle;
    if (!slot) slot = std::make_shared<WaitHandle>();
    slot->done = false;
    // The waiter's own reference keeps the condition variable alive after the map entry is erased.
    // Waiting on done rather than looking the workflow up again also covers an id that is reused
    // at once: a new job for the same id creates a new entry, but this handle stays done.
    const std::shared_ptr<WaitHandle> handle = slot;
    handle->cv.wait(lock, [&handle] { return handle->done; });
    return;
  }
  // An idle workflow should have been erased by the thread that ran its last batch.
  const auto log = _DebugLog();
  if (log && log->GetLogLevel() >= 0) {
    std::wostringstream text;
    text << kWaitAssertText << __FILE__ << L"' Line=" << __LINE__;
    log->LogRecord(text.str());
  }
  _EraseWorkflow(workflow);
}

void BackgroundWorker::StopThreads() {
  _stopping.store(true);
  {
    // Taking the lock closes the gap between a worker's check of its wait condition and its going
    // to sleep. Without it the notification could fall into that gap and the join below would
    // hang.
    std::lock_guard<std::mutex> lock(_workflowLock);
    _workCondition.notify_all();
  }
  std::lock_guard<std::mutex> threadLock(_threadLock);
  for (auto& thread : _threads) {
    if (thread.joinable()) thread.join();
  }
  _threads.clear();
  _started.store(false);
}

void BackgroundWorker::AddError(std::wstring_view text) {
  std::lock_guard<std::mutex> lock(_errorLock);
  // The map's transparent comparison finds a string_view directly, so a string is built only for a
  // text not yet counted in this period.
  auto found = _errorCounts.find(text);
  if (found != _errorCounts.end()) {
    ++found->second;
  } else {
    _errorCounts.emplace(std::wstring(text), 1u);
  }
}

void BackgroundWorker::_ThreadBody(unsigned index, const std::shared_ptr<IDebugLog>& log) {
  _LogThreadState(log, index, L"Started");
  std::unique_lock<std::mutex> lock(_workflowLock);
  while (!_stopping.load()) {
    _workCondition.wait(lock, [this] { return _workSignal.load() || _stopping.load(); });
    if (_stopping.load()) break;
    Workflows::iterator workflow;
    std::vector<std::function<void()>> batch;
    // After a batch, scan again at once: a stop lets running threads drain what is runnable.
    while (_TakeBatch(workflow, batch)) {
      const uint64_t workflowId = workflow->first;
      // The iterator stays valid without the lock because the workflow is marked busy:
      // ClearPending leaves busy entries in the map, and only this thread's _FinishBatch may erase
      // it.
      lock.unlock();
      const uint64_t startTick = hrt::GetClock();
      _RunBatch(workflowId, batch, log);
      const uint64_t endTick = hrt::GetClock();
      lock.lock();
      _FinishBatch(workflow, startTick, endTick, log);
      lock.unlock();
      // Destroys the job objects outside the lock, as their release may call back into the pool.
      // The vector must also be empty before the next _TakeBatch, whose swap would otherwise put
      // finished jobs back into a pending list.
      batch.clear();
      lock.lock();
    }
    // Reset under the lock that AddJob holds when setting it, after a scan that found nothing
    // runnable, so no wake-up is lost. Workflows skipped as busy are scanned again by the threads
    // running them.
    _workSignal.store(false);
  }
  lock.unlock();
  _LogThreadState(log, index, L"Ended");
}

// Called with _workflowLock held and an empty batch. Say workflow 7 has jobs A and B: both are
// taken, and a job C added meanwhile enters 7 at the end of the ready list. Other threads skip it
// while it is busy, so C starts only after B has ended, and workflows that were ready earlier get
// their turn first.
bool BackgroundWorker::_TakeBatch(Workflows::iterator& workflow,
                                  std::vector<std::function<void()>>& batch) {
  for (auto entry = _readyList.begin(); entry != _readyList.end(); ++entry) {
    if ((*entry)->second.busy) continue;
    workflow = *entry;
    _readyList.erase(entry);
    batch.swap(workflow->second.jobs);
    workflow->second.busy = true;
    return true;
  }
  return false;
}

void BackgroundWorker::_RunBatch(uint64_t workflowId, std::vector<std::function<void()>>& batch,
                                 const std::shared_ptr<IDebugLog>& log) {
  for (auto& job : batch) {
    // Jobs serve client requests: one failing job must not end the process or its workflow.
    try {
      job();
    } catch (const std::exception& e) {
      _JobFailed(workflowId, e.what(), log);
    } catch (...) {
      _JobFailed(workflowId, "unknown exception", log);
    }
  }
}

// Called with _workflowLock held, which also serialises the statistic and the minute detector. A
// statistics record is therefore only written when a batch ends; an idle pool writes none.
void BackgroundWorker::_FinishBatch(Workflows::iterator workflow, uint64_t startTick,
                                    uint64_t endTick, const std::shared_ptr<IDebugLog>& log) {
  // One step per batch, not per job: the batch runs without any lock.
  _statistic.AddStep(static_cast<int64_t>(startTick), static_cast<int64_t>(endTick));
  if (_minuteDetector.CheckMinue()) _WriteStatistics(log);
  if (workflow->second.jobs.empty()) {
    _EraseWorkflow(workflow);
  } else {
    workflow->second.busy = false;  // it stands in the ready list already
  }
}

void BackgroundWorker::_EraseWorkflow(Workflows::iterator workflow) {
  if (auto& handle = workflow->second.waitHandle) {
    // Set before the entry goes, while the handle can still be reached through it. The waiters run
    // on once the caller releases _workflowLock.
    handle->done = true;
    handle->cv.notify_all();
  }
  _workflows.erase(workflow);
}

void BackgroundWorker::_JobFailed(uint64_t workflowId, const std::string& what,
                                  const std::shared_ptr<IDebugLog>& log) {
  std::wstring text;
  try {
    // If the conversion throws, text is still empty and the fallback fills it. The cast through
    // unsigned char there keeps byte 0xE9 as character 0xE9 where char is signed, instead of a
    // negative value.
    text = text::UTF8_UTF16(what);
  } catch (const std::range_error&) {
    // Not UTF-8: one character per byte.
    for (const char c : what) text += static_cast<wchar_t>(static_cast<unsigned char>(c));
  }
  AddError(L"Job exception: " + text);
  if (log && log->GetLogLevel() >= 0) {
    std::wostringstream record;
    record << L"BgWorker: " << _name << L": Workflow " << workflowId << L": Job exception: " << text;
    log->LogRecord(record.str());
  }
}

void BackgroundWorker::_LogThreadState(const std::shared_ptr<IDebugLog>& log, unsigned index,
                                       const wchar_t* state) {
  if (!log || log->GetLogLevel() < 1) return;
  log->LogRecord(wstring_format(L"BgWorker: %ls: Thread %02u: %ls", _name.c_str(), index, state));
}

void BackgroundWorker::_WriteStatistics(const std::shared_ptr<IDebugLog>& log) {
  std::wostringstream text;
  _statistic.StatDataToStream(text);  // takes the figures and starts a new period
  {
    // Taken while _workflowLock is already held, so code holding _errorLock must not ask for
    // _workflowLock.
    std::lock_guard<std::mutex> lock(_errorLock);
    for (const auto& [error, count] : _errorCounts) {
      text << (log ? log->NewLine : std::wstring(L"\r\n")) << L"Error: " << error << L"=" << count;
    }
    _errorCounts.clear();
  }
  // Without a log the text is discarded, but the counts have been cleared all the same and do not
  // pile up.
  if (log) log->LogRecord(text.str());
}

// Each worker asks for the log once, at its start, and keeps that pointer until it ends.
std::shared_ptr<IDebugLog> BackgroundWorker::_DebugLog() { return Environment()->DebugLog(); }

}  // namespace os
