#include "media/buffer/media_buffer.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace media {
namespace {

std::shared_ptr<const VideoFormat> Video25() {
  auto f = std::make_shared<VideoFormat>();
  f->Setup(VideoCodecRGB24, {1, 25}, 4, 4, ColorSpaceRGB);
  return f;
}

TEST(MediaBufferTest, NewBufferIsNull) {
  MediaBuffer m;
  EXPECT_TRUE(m.IsEmpty());
  EXPECT_TRUE(m.IsNull());
  EXPECT_EQ(0.0, m.GetPosSeconds());
  EXPECT_EQ(0, m.GetDurationMicrosecs());
  m.streamId.SetRandomStreamId();
  EXPECT_TRUE(m.IsEmpty());
  EXPECT_FALSE(m.IsNull());
}

// Queues and stages hand units on by moving them: the blocks change hands, nothing is shared
// with the unit left behind.
TEST(MediaBufferTest, MoveHandsTheBlocksOver) {
  static_assert(std::is_nothrow_move_constructible_v<MediaBuffer>);
  static_assert(std::is_nothrow_move_assignable_v<MediaBuffer>);
  MediaBuffer m;
  m.audio = AudioBuffer::Allocate(std::make_shared<const AudioFormat>(AudioCodecPCM16Fixed, 8000, 1, nullptr),
                                  SampleCounter(10));
  m.video = VideoBuffer::Allocate(Video25(), VideoBuffer::RasterFrame);
  m.streamId.SetStreamId(L"s");
  const AudioBuffer* audio = m.audio.get();
  MediaBuffer moved(std::move(m));
  EXPECT_TRUE(m.IsNull());  // NOLINT(bugprone-use-after-move): the state after a move is the point
  EXPECT_EQ(moved.audio.get(), audio);
  EXPECT_EQ(moved.audio.use_count(), 1);
  EXPECT_EQ(moved.video.use_count(), 1);
  EXPECT_EQ(moved.streamId.GetStreamId(), L"s");
  MediaBuffer assigned;
  assigned = std::move(moved);
  EXPECT_TRUE(moved.IsNull());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(assigned.audio.get(), audio);
  EXPECT_EQ(assigned.audio.use_count(), 1);
  MediaBuffer copy = assigned;  // a copy shares
  EXPECT_EQ(assigned.audio.use_count(), 2);
}

TEST(MediaBufferTest, PositionsComeFromAudioWithARateElseVideo) {
  MediaBuffer m;
  m.video = VideoBuffer::Allocate(Video25(), VideoBuffer::RasterFrame);
  m.video->SetVideoPositionCounter(FrameCounter(50));
  m.audio = AudioBuffer::Allocate();  // position rate 0
  EXPECT_EQ(2.0, m.GetPosSeconds());
  EXPECT_EQ(2040000, m.GetEndingPosMicroseconds());
  EXPECT_EQ(40000, m.GetDurationMicrosecs());

  auto format = std::make_shared<AudioFormat>(AudioCodecPCM16Fixed, 48000, 1, nullptr);
  m.audio = AudioBuffer::Allocate(format, SampleCounter(480));
  m.audio->SetAudioPositionCounter(SampleCounter(48000));
  EXPECT_EQ(1.0, m.GetPosSeconds());
  EXPECT_EQ(1010000, m.GetEndingPosMicroseconds());
  EXPECT_DOUBLE_EQ(0.01, m.GetDurationSeconds());

  // A copy shares blocks and identity.
  MediaBuffer copy = m;
  EXPECT_EQ(m.audio.get(), copy.audio.get());
  EXPECT_EQ(m.streamId, copy.streamId);
}

// A buffer is counted while any handle holds it and uncounted once the last one goes, through
// the pool or, once the pool is gone, directly; a later buffer is counted again.
template <class Buffer, class Make>
void ExpectCountedOncePerBuffer(ObjectPool<Buffer>*& pool, Make make) {
  ASSERT_NE(nullptr, pool);
  const int64_t before = cmn::UsageCounter<Buffer>::Count();
  auto a = make();
  ASSERT_TRUE(a);
  auto copy = a;
  EXPECT_EQ(before + 1, cmn::UsageCounter<Buffer>::Count());
  a.reset();
  EXPECT_EQ(before + 1, cmn::UsageCounter<Buffer>::Count()) << "freed while a copy holds it";
  copy.reset();
  EXPECT_EQ(before, cmn::UsageCounter<Buffer>::Count()) << "not freed with its last handle";
  auto again = make();
  auto other = make();
  EXPECT_NE(again.get(), other.get());
  EXPECT_EQ(before + 2, cmn::UsageCounter<Buffer>::Count());
  ObjectPool<Buffer>* const saved = pool;
  pool = nullptr;  // as after the module's term: handles still free their buffers
  again.reset();
  pool = saved;
  other.reset();
  EXPECT_EQ(before, cmn::UsageCounter<Buffer>::Count());
}

TEST(MediaBufferTest, PoolsLiveWithTheLibrary) {
  ExpectCountedOncePerBuffer(_AudioBufferPool, [] { return AudioBuffer::Allocate(); });
  ExpectCountedOncePerBuffer(_VideoBufferPool,
                             [] { return VideoBuffer::Allocate(Video25(), VideoBuffer::RasterFrame); });
}

}  // namespace
}  // namespace media
