// buffer_preloader.cpp
#include "media/processing/buffer_preloader.h"

#include <atomic>
#include <condition_variable>
#include <deque>

#include "base/debug_log.h"
#include "base/string_format.h"
#include "diag/usage_counters.h"
#include "media/internal/modules.h"
#include "media/library_init.h"
#include "os/background_worker.h"

namespace media {
namespace {

// Guards g_worker itself: its creation, its start on first use and its deletion.
std::mutex g_workerMutex;
os::BackgroundWorker* g_worker = nullptr;

uint64_t Microseconds(double seconds) {
  // 0.5 s gives 500000. Zero, negative and NaN inputs all give 0, because the comparison fails for
  // them.
  return seconds > 0 ? static_cast<uint64_t>(seconds * 1000000.0) : 0;
}

// LiveEmpty means the last read gave nothing but a later one may. Ended stops all reading until
// Reset or ConnectMediaSource sets Delivering again.
enum SourceState : int32_t { Delivering = 0, LiveEmpty = 1, Ended = 2 };

class BufferPreloader final : public IBufferPreloader, private impl::LibraryInitTerm {
 public:
  BufferPreloader(const BufferPreloaderInfo& info, os::BackgroundWorker* worker);
  // Queued jobs capture this, so they must be gone before the members are destroyed.
  ~BufferPreloader() override { _StopJobs(); }

  MediaBuffer GetMediaData() override;
  AudioCodecType SuggestAudioFormat(AudioCodecType wanted, MediaStreamID stream) override {
    auto source = QueryMediaSource();
    return source ? source->SuggestAudioFormat(wanted, stream) : AudioCodecUndefined;
  }
  VideoCodecType SuggestVideoFormat(VideoCodecType wanted, MediaStreamID stream) override {
    auto source = QueryMediaSource();
    return source ? source->SuggestVideoFormat(wanted, stream) : VideoCodecType{};
  }
  SampleCounter SuggestAudioBufferSampleSize(SampleCounter frames, MediaStreamID stream) override {
    auto source = QueryMediaSource();
    return source ? source->SuggestAudioBufferSampleSize(frames, stream) : SampleCounter(0);
  }
  void Reset() override;
  void ClearProcessingState() override {}
  void ConnectMediaSource(std::shared_ptr<IMediaSource> source) override;
  // Returns a shared copy, so the source stays alive for the caller even if Reset lets go of it
  // meanwhile.
  std::shared_ptr<IMediaSource> QueryMediaSource() const override {
    std::lock_guard lock(_sourceMutex);
    return _source;
  }
  void SelectStreamToProcess(MediaStreamID, MediaType) override {}

 private:
  struct QueueItem {
    MediaBuffer buffer;
    // Kept with the item so that exactly the amount added to the totals is subtracted later; the
    // totals are unsigned and would wrap on a mismatch.
    uint64_t duration = 0;
    cmn::UsageCounter<QueueItem> usage{"QueueItem"};
  };

  // The object's address keys its jobs, so on a worker shared by several preloaders _StopJobs
  // names only its own.
  uint64_t _WorkflowId() const { return reinterpret_cast<uintptr_t>(this); }
  void _AddRefillJob() {
    _worker->AddJob(_WorkflowId(), [this] { _RefillJob(); });
  }
  void _RefillJob();
  bool _ReadDueLocked() const {
    if (_mode == 1) return true;
    // A threshold of 0 takes that kind out of the test, since 0 < 0 is false. Otherwise reading
    // goes on while either kind is short, even if the other is well above its threshold.
    return _audioQueued < _audioThreshold || _videoQueued < _videoThreshold;
  }
  // Ends a running job at its next read and waits for it; pending jobs are dropped.
  void _StopJobs();

  os::BackgroundWorker* _worker;
  uint64_t _audioThreshold, _videoThreshold;
  // 0 reads up to the thresholds and takes an empty read as the end. 1 reads regardless of the
  // thresholds and drops what exceeds them. Other values read up to the thresholds and take an
  // empty read as a pause.
  uint32_t _mode;
  std::mutex* _readMutex;
  // The queue and both totals change together under _queueMutex.
  std::deque<QueueItem> _queue;
  uint64_t _audioQueued = 0, _videoQueued = 0;
  std::mutex _queueMutex;
  std::condition_variable _queueChanged;
  std::shared_ptr<IMediaSource> _source;
  std::atomic<int32_t> _state{Delivering};
  mutable std::mutex _sourceMutex;
  std::atomic<bool> _stop{false};
};

BufferPreloader::BufferPreloader(const BufferPreloaderInfo& info, os::BackgroundWorker* worker)
    : _worker(worker),
      _audioThreshold(Microseconds(info.AudioQueueThreshold)),
      _videoThreshold(Microseconds(info.VideoQueueThreshold)),
      _mode(info.SourceMode),
      _readMutex(info.ReadMutex) {
  if (auto log = cmn::ProcessDebugLog()) {
    log->LogRecord(string_format("BufferPreloader: Audio Queue Threshold = %llu, Video Queue Threshold = %llu",
                                      static_cast<unsigned long long>(_audioThreshold),
                                      static_cast<unsigned long long>(_videoThreshold)));
  }
}

void BufferPreloader::_StopJobs() {
  // Raised before the wait, because in mode 1 a job would otherwise run until the source gives
  // nothing. It is lowered afterwards so that later jobs can read.
  _stop = true;
  _worker->ClearPending(_WorkflowId());
  _worker->Wait(_WorkflowId(), true);
  _stop = false;
}

void BufferPreloader::Reset() {
  // Must come before the clearing: a job being stopped still queues the buffer it has just read.
  _StopJobs();
  {
    std::lock_guard lock(_queueMutex);
    _queue.clear();
    _audioQueued = _videoQueued = 0;
  }
  std::lock_guard lock(_sourceMutex);
  _source.reset();
  _state = Delivering;
}

void BufferPreloader::ConnectMediaSource(std::shared_ptr<IMediaSource> source) {
  {
    std::lock_guard lock(_sourceMutex);
    _source = std::move(source);
    _state = Delivering;
  }
  // Starts reading ahead at once, before the first GetMediaData.
  _AddRefillJob();
}

void BufferPreloader::_RefillJob() {
  if (_state == Ended) return;
  std::unique_lock<std::mutex> readLock;
  // Held for the whole job, so preloaders given the same mutex read one after another. It is taken
  // before the other two locks.
  if (_readMutex) readLock = std::unique_lock(*_readMutex);
  std::unique_lock queueLock(_queueMutex);
  while (!_stop && _ReadDueLocked()) {
    // _sourceMutex is never requested while _queueMutex is held; the empty-read branch below nests
    // them the other way round. Releasing here also lets GetMediaData take buffers during a slow
    // read.
    queueLock.unlock();
    std::unique_lock sourceLock(_sourceMutex);
    MediaBuffer buffer = _source ? _source->GetMediaData() : MediaBuffer();
    if (buffer.IsEmpty()) {
      // The state changes under _queueMutex, so a reader between its test and its wait can't miss
      // the notification.
      std::lock_guard endLock(_queueMutex);
      _state = _mode == 0 ? Ended : LiveEmpty;
      _queueChanged.notify_all();
      return;
    }
    _state = Delivering;
    sourceLock.unlock();
    queueLock.lock();
    const uint64_t duration = static_cast<uint64_t>(std::max<int64_t>(buffer.GetDurationMicrosecs(), 0));
    // Tested before the new buffer is added. With a threshold of 500000 and 20 ms buffers, one
    // more still enters at exactly 500000; at 520000 new ones are discarded, whichever kind they
    // are.
    const bool drop = _mode == 1 && (_audioQueued > _audioThreshold || _videoQueued > _videoThreshold);
    if (!drop) {
      if (buffer.audio) _audioQueued += duration;
      if (buffer.video) _videoQueued += duration;
      _queue.push_back(QueueItem{std::move(buffer), duration});
    }
    _queueChanged.notify_one();
  }
}

// Takes the oldest queued buffer and requests a refill. With an empty queue it waits only while
// the source counts as delivering; after an empty read in a live mode it requests another read and
// returns empty at once.
MediaBuffer BufferPreloader::GetMediaData() {
  if (!QueryMediaSource()) return MediaBuffer();
  std::unique_lock lock(_queueMutex);
  if (_queue.empty()) {
    if (_state == Ended) return MediaBuffer();
    _AddRefillJob();
    if (_state == LiveEmpty) return MediaBuffer();
    // A stopped worker runs no job: waiting for one would never end.
    while (_queue.empty() && _state == Delivering && _worker->Started()) {
      // Releases the lock so the job can add to the queue. The time limit makes the loop look at
      // Started() again even if no notification comes.
      _queueChanged.wait_for(lock, std::chrono::milliseconds(100));
    }
    if (_queue.empty()) return MediaBuffer();
  }
  QueueItem item = std::move(_queue.front());
  _queue.pop_front();
  if (item.buffer.audio) _audioQueued -= item.duration;
  if (item.buffer.video) _videoQueued -= item.duration;
  _AddRefillJob();
  return std::move(item.buffer);
}

}  // namespace

std::shared_ptr<IBufferPreloader> CreateBufferPreloader(const BufferPreloaderInfo& info) {
  // A worker passed in is used as it is and not started here. It must outlive the preloader, whose
  // destructor still calls it.
  os::BackgroundWorker* worker = info.Worker ? info.Worker : GetPreloadersBackgroundWorkerPtr();
  if (worker == nullptr) return nullptr;
  return std::make_shared<BufferPreloader>(info, worker);
}

os::BackgroundWorker* GetPreloadersBackgroundWorkerPtr() {
  std::lock_guard lock(g_workerMutex);
  // Threads start on the first request, not at module initialisation, and again if the worker is
  // found stopped.
  if (g_worker && !g_worker->Started()) g_worker->StartRealtimeThreads(2, os::DispatchFifo, -10);
  return g_worker;
}

namespace impl {

void init_module_buffer_preloader() {
  std::lock_guard lock(g_workerMutex);
  if (g_worker == nullptr) g_worker = new os::BackgroundWorker(L"PreloadersStaticBackgroundWorker");
}

void term_module_buffer_preloader() {
  std::lock_guard lock(g_workerMutex);
  if (g_worker == nullptr) return;
  // Threads are stopped before the worker is deleted. The null pointer then lets a later
  // initialisation create a new one.
  g_worker->StopThreads();
  delete g_worker;
  g_worker = nullptr;
}

}  // namespace impl
}  // namespace media
