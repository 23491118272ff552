/*
 * Drives preloaders with a synthetic source that counts its reads, to show how far ahead they
 * read, when they stop and what the consumer gets at an end, a reset or a stopped worker. The
 * reads happen on a worker thread, so a test connects a source, waits for the preloader's jobs to
 * settle and then compares the counter. The fixture gives each of its tests a private one-thread
 * worker, while the last test uses the library's shared one. Calls that could block for ever run
 * under a 30 s limit.
 */
#include "media/processing/buffer_preloader.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/testing/finishes_within.h"
#include "base/testing/recording_debug_log.h"
#include "base/testing/wait_until.h"
#include "os/background_worker.h"

namespace media {
namespace {

using namespace std::chrono_literals;
using testing_wait::WaitUntil;

// Hands out PCM buffers of a fixed duration, `count` of them (negative: without end), then
// empty ones; counts every read. Reads come from the worker thread.
class TimedSource : public IMediaSource {
 public:
  // At 1000 frames a second 0.3 s becomes 300 frames; the cast cuts off any fraction of a frame.
  TimedSource(double seconds, int count) : _frames(static_cast<long>(seconds * kRate)), _count(count) {}

  MediaBuffer GetMediaData() override {
    // The read that finds the end is counted too: with a count of 20, the read with n = 20 returns
    // an empty unit and leaves reads at 21.
    const int n = reads++;
    if (_count >= 0 && n >= _count) return MediaBuffer();
    MediaBuffer unit;
    unit.audio = AudioBuffer::Allocate(AudioFormat(AudioCodecPCM32Float, kRate, 1, nullptr), SampleCounter(_frames));
    // Units follow each other without gaps: with 300 frames each, the unit with n = 3 starts at
    // frame 900.
    unit.audio->SetAudioPosition(AudioPosition(n * _frames, kRate));
    return unit;
  }
  AudioCodecType SuggestAudioFormat(AudioCodecType t, MediaStreamID) override { return t; }
  VideoCodecType SuggestVideoFormat(VideoCodecType t, MediaStreamID) override { return t; }
  SampleCounter SuggestAudioBufferSampleSize(SampleCounter f, MediaStreamID) override { return f; }

  std::atomic<int> reads{0};

 private:
  static constexpr unsigned kRate = 1000;
  long _frames;
  int _count;
};

struct PreloaderFixture : testing::Test {
  PreloaderFixture() { worker.StartThreads(1); }
  ~PreloaderFixture() override { worker.StopThreads(); }

  std::shared_ptr<IBufferPreloader> Make(double audio, uint32_t mode) {
    BufferPreloaderInfo info;
    info.AudioQueueThreshold = audio;
    info.SourceMode = mode;
    info.Worker = &worker;
    return CreateBufferPreloader(info);
  }
  // The preloader's jobs run as the workflow named by its own address.
  void Settle(const std::shared_ptr<IBufferPreloader>& p) {
    // The cast to void* yields the address of the complete object, which may differ from the
    // interface pointer that p holds; the wait has to name the same address as the jobs do.
    worker.Wait(reinterpret_cast<uintptr_t>(dynamic_cast<void*>(p.get())), true);
  }

  os::BackgroundWorker worker{L"PreloaderTest"};
};

TEST_F(PreloaderFixture, ReadsAheadToTheThreshold) {
  struct Case {
    double buffer;
    int queued;
  };
  // Four buffers of 0.5 s reach 2.0 s exactly and reading stops there. Six of 0.3 s make 1.8 s,
  // still short, so a seventh is read and the queue holds 2.1 s.
  for (const Case c : {Case{0.5, 4}, Case{0.3, 7}}) {  // 7 x 0.3 s: the threshold is passed by one
    auto pre = Make(2.0, 0);
    EXPECT_TRUE(pre->GetMediaData().IsEmpty());  // no source yet
    auto src = std::make_shared<TimedSource>(c.buffer, -1);
    pre->ConnectMediaSource(src);
    Settle(pre);
    EXPECT_EQ(src->reads, c.queued) << c.buffer;
    EXPECT_FALSE(pre->GetMediaData().IsEmpty());
    // Taking one buffer leaves 1.5 s or 1.8 s, both under the threshold, and a single read brings
    // the queue back to 2.0 s or 2.1 s.
    Settle(pre);
    EXPECT_EQ(src->reads, c.queued + 1) << "one taken, one read";
  }
}

TEST_F(PreloaderFixture, FiniteSourceEnds) {
  // Three buffers of 0.5 s never fill 10 s, so it is the end of the source that stops the reading
  // here, not the threshold.
  auto pre = Make(10.0, 0);
  auto src = std::make_shared<TimedSource>(0.5, 3);
  pre->ConnectMediaSource(src);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(pre->GetMediaData().IsEmpty()) << i;
  Settle(pre);
  // How many reads it takes to notice the end is left open; the test requires that the number no
  // longer grows.
  const int reads = src->reads;
  EXPECT_TRUE(pre->GetMediaData().IsEmpty());
  EXPECT_TRUE(pre->GetMediaData().IsEmpty());
  Settle(pre);
  EXPECT_EQ(src->reads, reads);  // an ended source is not read again
  // A new source starts behind nothing: reading resumes.
  pre->ConnectMediaSource(std::make_shared<TimedSource>(0.5, 1));
  EXPECT_FALSE(pre->GetMediaData().IsEmpty());
}

TEST_F(PreloaderFixture, LiveSourceDropsPastTheThresholdAndNeverWaits) {
  auto pre = Make(1.0, 1);
  auto src = std::make_shared<TimedSource>(0.25, 20);  // then momentarily empty
  pre->ConnectMediaSource(src);
  Settle(pre);
  // Twenty buffers and the empty read that ends the job: the reading went on although the queue
  // was full.
  EXPECT_EQ(src->reads, 21);
  int taken = 0;
  EXPECT_TRUE(testing_wait::FinishesWithin(30s, [&] {
    while (!pre->GetMediaData().IsEmpty()) ++taken;
  }));
  // Five buffers make 1.25 s: a live queue holding exactly 1.0 s still takes one more, whereas the
  // finite queue above stops on reaching its threshold.
  EXPECT_EQ(taken, 5);  // 1.0 s and one buffer more; the rest was read and dropped
}

TEST_F(PreloaderFixture, ResetAndDestructionEndAnEndlessLiveJob) {
  auto pre = Make(1.0, 1);
  auto src = std::make_shared<TimedSource>(0.01, -1);
  pre->ConnectMediaSource(src);
  // More than 200 reads of 0.01 s are over 2 s of audio, twice the threshold, so the job is past
  // its limit and still running when Reset comes.
  ASSERT_TRUE(WaitUntil([&] { return src->reads > 200; }));
  EXPECT_TRUE(testing_wait::FinishesWithin(30s, [&] { pre->Reset(); })) << "Reset waited for ever";
  EXPECT_EQ(pre->QueryMediaSource(), nullptr);
  EXPECT_TRUE(pre->GetMediaData().IsEmpty());
  pre->ConnectMediaSource(src);
  // The same source is connected again and its counter carries on, so progress is measured from
  // here.
  const int before = src->reads;
  ASSERT_TRUE(WaitUntil([&] { return src->reads > before + 200; }));
  // This is the shared pointer's own reset, which destroys the preloader; the call above was the
  // preloader's Reset method.
  EXPECT_TRUE(testing_wait::FinishesWithin(30s, [&] { pre.reset(); })) << "destruction waited for ever";
}

TEST_F(PreloaderFixture, StoppedWorkerGivesEmptyInsteadOfWaiting) {
  auto pre = Make(1.0, 0);
  // Stopped before the source is connected, so no job can fill the queue that a finite source's
  // consumer would wait on. The fixture's destructor then stops the worker a second time.
  worker.StopThreads();
  pre->ConnectMediaSource(std::make_shared<TimedSource>(0.5, -1));
  EXPECT_TRUE(testing_wait::FinishesWithin(30s, [&] { EXPECT_TRUE(pre->GetMediaData().IsEmpty()); }));
}

TEST(PreloaderTest, ThresholdsInWholeMicrosecondsAndTheSharedWorker) {
  // The recording must begin before the preloader is created, because the thresholds are looked up
  // in the last record present right after creation.
  testing_log::ScopedProcessLog records;
  BufferPreloaderInfo info;
  // This is 1000000.5 microseconds, and the record shows 1000000.
  info.AudioQueueThreshold = 1.0000005;
  auto pre = CreateBufferPreloader(info);  // the library's shared worker
  ASSERT_TRUE(pre);
  ASSERT_FALSE(records->Records().empty());
  EXPECT_NE(records->Records().back().find(L"Audio Queue Threshold = 1000000, Video Queue Threshold = 0"),
            std::wstring::npos);
  pre->ConnectMediaSource(std::make_shared<TimedSource>(0.5, 2));
  EXPECT_FALSE(pre->GetMediaData().IsEmpty());
  EXPECT_EQ(pre->SuggestAudioFormat(AudioCodecMP3, MediaStreamID()), AudioCodecMP3);
}

}  // namespace
}  // namespace media
