// buffer_preloader.h
//
// A media processor that reads ahead from its source on a background worker: refill jobs pull
// buffers into a queue bounded by the playing time of queued audio and of queued video, and the
// consumer takes them from memory with GetMediaData. By default every preloader shares the
// library's worker "PreloadersStaticBackgroundWorker" (two realtime threads).
//
//   media::BufferPreloaderInfo info;
//   info.AudioQueueThreshold = 2.0;                // seconds of audio to keep queued
//   auto pre = media::CreateBufferPreloader(info); // empty when there is no worker
//   pre->ConnectMediaSource(file);
//   media::MediaBuffer b = pre->GetMediaData();    // waits for the first read of a file
//
// The consumer's thread calls GetMediaData and the control operations; refill jobs run on the
// worker, one at a time per preloader. Reset and destruction stop a running job early.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "media/media_interfaces.h"

namespace os {
class BackgroundWorker;
}

namespace media {

struct BufferPreloaderInfo {
  double AudioQueueThreshold = 0;  // seconds
  double VideoQueueThreshold = 0;
  uint32_t SourceMode = 0;  // 0 finite source (a file), 1 live source
  os::BackgroundWorker* Worker = nullptr;  // running, not owned; null: the shared worker
  std::mutex* ReadMutex = nullptr;  // preloaders sharing it never read at the same time
};

// Empty when neither a worker is given nor the shared worker exists (library not running).
std::shared_ptr<IBufferPreloader> CreateBufferPreloader(const BufferPreloaderInfo& info);

// The shared worker, its threads started on first use; null outside the library's lifetime.
os::BackgroundWorker* GetPreloadersBackgroundWorkerPtr();

}  // namespace media
