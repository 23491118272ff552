// fake_media_file.h
//
// Test helper: a media-file reader over a MemoryFile whose streams hand out prepared buffers,
// one per read, and report their end once all are out. It records where the file asked it to
// position and can be told to read only while the merge's queue is empty.
//
//   auto file = media_testing::FakeMediaFile::Make({{pcm16, {buffer0, buffer1}}});
//   file->SetupAudioStreaming(0, pcm16, L"a");
//
// One thread at a time.
#pragma once

#include <deque>
#include <memory>
#include <vector>

#include "media/file/media_file.h"
#include "media/testing/memory_file.h"

namespace media_testing {

class FakeMediaFile : public media::MediaFile {
 public:
  struct AudioStream {
    std::shared_ptr<media::AudioFormat> format;
    std::deque<media::AudioBufferPtr> buffers;
    bool neverEnds = false;  // reads give nothing and the end is never reported
  };
  struct VideoStream {
    std::shared_ptr<media::VideoFormat> format;
    std::deque<media::VideoBufferPtr> buffers;
  };

  static std::unique_ptr<FakeMediaFile> Make(std::vector<AudioStream> audio,
                                             std::vector<VideoStream> video = {}, fs::IFile* file = nullptr) {
    if (!file) file = new MemoryFile(std::vector<unsigned char>(64, 0));
    std::unique_ptr<FakeMediaFile> f(new FakeMediaFile(file, std::move(audio), std::move(video)));
    f->_OpenMediaFile();
    return f;
  }

  bool IsOpened() const { return _opened; }
  using MediaFile::_audioStreams;

  double preroll = 0;
  bool readOnlyWhenQueueEmpty = false;
  std::vector<double> positionedAt;
  int reads = 0;
  int silentReads = 0;  // reads of streams that never deliver

 protected:
  FakeMediaFile(fs::IFile* file, std::vector<AudioStream> audio, std::vector<VideoStream> video)
      : MediaFile(file, L"/fake/file.wav", 64), _audio(std::move(audio)), _video(std::move(video)) {}

  bool _SetupStreams() override {
    for (auto& s : _audio) {
      const uint64_t i = _AddAudioStream(s.format);
      int64_t frames = 0;
      for (const auto& b : s.buffers) frames += int64_t(b->GetNumPcmSamples());
      _audioStreams[i]->originDuration = media::AudioPosition(frames, s.format->GetSampleFrequency());
    }
    for (auto& s : _video) {
      const uint64_t i = _AddVideoStream(s.format);
      _videoStreams[i]->originDuration =
          media::VideoPosition(long(s.buffers.size()), s.format->GetFrameRate());
    }
    return true;
  }
  void _SetupMetadata() override {}
  void _FinalSetupAtOpenFile() override {}
  bool _SetupAudioStreamingStart(uint64_t) override { return true; }
  bool _SetupVideoStreamingStart(uint64_t) override { return true; }
  media::AudioBufferPtr _TryReadFileAudioData(uint64_t index) override {
    ++reads;
    auto& s = _audio[index];
    if (s.neverEnds) ++silentReads;
    if (s.neverEnds || s.buffers.empty() || (readOnlyWhenQueueEmpty && !_mediaQueue.IsEmpty())) return {};
    auto b = s.buffers.front();
    s.buffers.pop_front();
    return b;
  }
  media::VideoBufferPtr _TryReadFileVideoData(uint64_t index) override {
    auto& s = _video[index];
    if (s.buffers.empty() || (readOnlyWhenQueueEmpty && !_mediaQueue.IsEmpty())) return {};
    auto b = s.buffers.front();
    s.buffers.pop_front();
    return b;
  }
  bool _IsStreamAtEnd(uint64_t index) override {
    return !_audio[index].neverEnds && _audio[index].buffers.empty();
  }
  bool _SetMediaPositionInternal(double seconds) override {
    positionedAt.push_back(seconds);
    return true;
  }
  double _GetPrerollValue(double) override { return preroll; }

 private:
  std::vector<AudioStream> _audio;
  std::vector<VideoStream> _video;
};

}  // namespace media_testing
