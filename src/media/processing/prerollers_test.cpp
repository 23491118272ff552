/*
 * Checks both prerollers against a scripted source that hands out prepared units in order. The
 * point is set after connecting, because connecting disarms, and the pulls that follow show what
 * was dropped on the way. Audio points and positions count sample frames, video ones whole
 * pictures.
 */
#include "media/processing/prerollers.h"

#include <gtest/gtest.h>

#include <vector>

#include "media/buffer/video_buffer.h"
#include "media/testing/scripted_source.h"

namespace {

using namespace media;

// The vector holds one value per frame because the blocks are mono.
MediaBuffer Block(int64_t position, int64_t frames, const MediaStreamID& id) {
  return media_testing::Pcm(AudioCodecPCM16Fixed, 8000, 1, std::vector<double>(frames, 0.5), position, id);
}

struct Fixture {
  std::shared_ptr<media_testing::ScriptedSource> src = std::make_shared<media_testing::ScriptedSource>();
  std::shared_ptr<IAudioPcmPrerollProcessor> pre = CreateAudioPcmPrerollProcessor();
  Fixture() { pre->ConnectMediaSource(src); }
};

TEST(AudioPcmPrerollerTest, DropsAndTrimsUpToThePoint) {
  const MediaStreamID a(L"a");
  struct Case {
    int64_t point;
    int64_t firstPosition, firstFrames;
  };
  const Case cases[] = {
      {1000, 1000, 200},  // two dropped inside one call, the third trimmed
      {800, 800, 400},    // a point at a buffer's start passes it
      {400, 400, 400},    // a point at a buffer's end drops it
  };
  for (const auto& c : cases) {
    Fixture f;
    // The blocks cover frames 0 to 1199. For point 1000 the first two end too early, and the third
    // loses 1000 - 800 = 200 of its 400 frames.
    for (int64_t p : {0, 400, 800}) f.src->units.push_back(Block(p, 400, a));
    f.pre->ResetPreroll(SampleCounter(c.point));
    const MediaBuffer u = f.pre->GetMediaData();
    ASSERT_TRUE(u.audio) << c.point;
    EXPECT_EQ(int64_t(u.audio->GetAudioPositionCounter()), c.firstPosition) << c.point;
    EXPECT_EQ(int64_t(u.audio->GetNumPcmSamples()), c.firstFrames) << c.point;
  }
}

TEST(AudioPcmPrerollerTest, OtherStreamsAndEndUnitsPassWhileArmed) {
  Fixture f;
  const MediaStreamID a(L"a"), b(L"b");
  f.src->units.push_back(Block(0, 100, a));  // adopts stream a, passes: not armed yet
  f.src->units.push_back(Block(0, 100, b));
  f.src->units.push_back(Block(0, 100, a));
  f.src->units.push_back(
      MakeStreamEndUnit(std::make_shared<const AudioFormat>(AudioCodecPCM16Fixed, 8000, 1, nullptr), a));
  EXPECT_EQ(f.pre->GetMediaData().streamId, a);
  // Arming replaces the point but keeps the adopted stream, so a is still the stream being cut and
  // b passes although its position 0 is below 5000.
  f.pre->ResetPreroll(SampleCounter(5000));
  EXPECT_EQ(f.pre->GetMediaData().streamId, b);   // other stream, unchanged
  const MediaBuffer end = f.pre->GetMediaData();  // the a block is dropped, the end unit passes
  EXPECT_TRUE(IsStreamEndUnit(end));
  EXPECT_TRUE(f.pre->GetMediaData().IsEmpty());

  // Connecting disarms.
  f.src->units.push_back(Block(0, 100, a));
  // Connecting the same source again disarms too: the block at 0 would be dropped if the point of
  // 5000 still held.
  f.pre->ConnectMediaSource(f.src);
  EXPECT_TRUE(f.pre->GetMediaData().audio);

  EXPECT_EQ(QueryInterface<IAudioPrerollProcessor>(static_cast<IMediaSource*>(f.pre.get())), nullptr);
  EXPECT_NE(QueryInterface<IMediaProcessor>(static_cast<IMediaSource*>(f.pre.get())), nullptr);
}

TEST(VideoPrerollerTest, DropsWholeFramesBeforeThePoint) {
  auto src = std::make_shared<media_testing::ScriptedSource>();
  auto format = std::make_shared<VideoFormat>();
  format->Setup(VideoCodecBGR24, {1, 25}, 16, 16, ColorSpaceRGB);
  const MediaStreamID v(L"v");
  for (int64_t n : {9, 10}) {
    MediaBuffer u;
    u.video = VideoBuffer::Allocate(format, VideoBuffer::RasterFrame);
    u.video->SetVideoPositionCounter(FrameCounter(n));
    u.streamId = v;
    src->units.push_back(u);
  }
  auto pre = CreateVideoPrerollProcessor();
  pre->ConnectMediaSource(src);
  // The point itself is delivered: 9 < 10 is dropped, 10 >= 10 passes.
  pre->ResetPreroll(FrameCounter(10));
  const MediaBuffer u = pre->GetMediaData();
  ASSERT_TRUE(u.video);
  EXPECT_EQ(int64_t(u.video->GetVideoPositionCounter()), 10);
}

}  // namespace
