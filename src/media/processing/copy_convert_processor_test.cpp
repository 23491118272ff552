/*
 * Runs both processors against a scripted source that hands out prepared units. The converting one
 * is checked for sample values, type, position and identity, for silence where no conversion is
 * possible, and for passing foreign units on as the same objects. The transparent one is checked
 * with and without a source. A test negotiates the type or selects the stream first, then queues a
 * unit and pulls it through.
 */
#include "media/processing/copy_convert_processor.h"

#include <gtest/gtest.h>

#include "media/testing/scripted_source.h"

namespace media {
namespace {

using media_testing::Pcm;
using media_testing::Samples;
using media_testing::ScriptedSource;

// Each test gets a new processor already connected to its own source, so no stream choice or
// cached format carries over.
class CopyConvertTest : public ::testing::Test {
 protected:
  void SetUp() override { proc->ConnectMediaSource(source); }
  std::shared_ptr<ScriptedSource> source = std::make_shared<ScriptedSource>();
  std::shared_ptr<IMediaProcessor> proc = CreateCopyConvertMediaProcessor();
  MediaStreamID id{L"stream"};
};

TEST_F(CopyConvertTest, ConvertsSampleTypeKeepingFramesAndPosition) {
  // No stream has been selected, so this accepted suggestion is also what ties the processor to
  // the id; the query at the end of this block relies on that.
  ASSERT_EQ(proc->SuggestAudioFormat(AudioCodecPCM64Float, id), AudioCodecPCM64Float);
  // Four values over two channels are two frames. They are exact binary fractions, which is why
  // the samples can be compared for equality after conversion.
  source->units.push_back(Pcm(AudioCodecPCM16Fixed, 44100, 2, {0.5, -0.25, -1.0, 0.0}, 777, id));
  const MediaBuffer out = proc->GetMediaData();
  ASSERT_TRUE(out.audio);
  EXPECT_EQ(out.audio->GetAudioCodecType(), AudioCodecPCM64Float);
  EXPECT_EQ(out.audio->GetSampleFrequency(), 44100u);
  EXPECT_EQ(out.audio->GetAudioPositionCounter(), SampleCounter(777));
  EXPECT_EQ(Samples(out), (std::vector<double>{0.5, -0.25, -1.0, 0.0}));
  EXPECT_TRUE(out.streamId == id);
  EXPECT_EQ(proc->SuggestAudioFormat(AudioCodecUndefined, id), AudioCodecPCM64Float);

  // A new target type rebuilds the output format from the next unit.
  ASSERT_EQ(proc->SuggestAudioFormat(AudioCodecPCM32Fixed, id), AudioCodecPCM32Fixed);
  source->units.push_back(Pcm(AudioCodecPCM16Fixed, 44100, 2, {0.5, 0.5}, 0, id));
  EXPECT_EQ(proc->GetMediaData().audio->GetAudioCodecType(), AudioCodecPCM32Fixed);
}

TEST_F(CopyConvertTest, LayoutItCannotConvertComesOutSilent) {
  // The source is interleaved and the requested type planar, a pair for which the frames are
  // expected to come out cleared.
  ASSERT_EQ(proc->SuggestAudioFormat(AudioCodecPCM16FixedP, id), AudioCodecPCM16FixedP);
  source->units.push_back(Pcm(AudioCodecPCM16Fixed, 8000, 2, std::vector<double>(2 * 3000, 0.5), 0, id));
  // Has to come before GetMediaData, which allocates the output, and uses the same type, rate,
  // channels and length as that output. The source samples are 0.5, so zeros cannot come from a
  // copy either.
  media_testing::DirtyTheHeap(AudioCodecPCM16FixedP, 8000, 2, 3000);
  const MediaBuffer out = proc->GetMediaData();
  ASSERT_TRUE(out.audio);
  EXPECT_EQ(out.audio->GetNumPcmSamples(), SampleCounter(3000));
  // Pooled memory must not go out: the frames no copy wrote are silence.
  EXPECT_EQ(Samples(out), std::vector<double>(2 * 3000, 0.0));
}

TEST_F(CopyConvertTest, PassesWhatIsNotItsStream) {
  // Asking with the undefined type before any selection answers undefined, because no stream is
  // selected yet.
  ASSERT_EQ(proc->SuggestAudioFormat(AudioCodecUndefined, id), AudioCodecUndefined);  // adopts nothing
  proc->SelectStreamToProcess(id, MediaTypeAudio);
  const MediaBuffer other = Pcm(AudioCodecPCM16Fixed, 8000, 1, {0.5}, 0, MediaStreamID(L"other"));
  MediaBuffer videoOnly;
  videoOnly.video = VideoBuffer::Allocate();
  videoOnly.streamId = id;
  // Carries the processor's own identity, so it passes for being an end unit and not for belonging
  // to another stream.
  const MediaBuffer end = MakeStreamEndUnit(other.audio->GetAudioFormatPtr(), id);
  // Three separate reasons to pass: another stream, no audio, and the end of the stream.
  for (const MediaBuffer& unit : {other, videoOnly, end}) {
    source->units.push_back(unit);
    const MediaBuffer out = proc->GetMediaData();
    // Comparing pointers shows that the very same buffer came out, not an equal copy.
    EXPECT_EQ(out.audio.get(), unit.audio.get());
    EXPECT_EQ(out.video.get(), unit.video.get());
  }
  // The script is used up, and the empty unit it then gives goes through as well.
  EXPECT_TRUE(proc->GetMediaData().IsEmpty());
  // Refused because MP3 is not a PCM type; the next call is refused because of the stream,
  // although its type is fine.
  EXPECT_EQ(proc->SuggestAudioFormat(AudioCodecMP3, id), AudioCodecUndefined);
  EXPECT_EQ(proc->SuggestAudioFormat(AudioCodecPCM16Fixed, MediaStreamID(L"other")), AudioCodecUndefined);
}

TEST(TransparentProcessorTest, HandsOnOrNothing) {
  auto proc = CreateTransparentMediaProcessor();
  const MediaStreamID id(L"s");
  EXPECT_TRUE(proc->GetMediaData().IsEmpty());
  EXPECT_EQ(proc->SuggestAudioFormat(AudioCodecPCM16Fixed, id), AudioCodecUndefined);
  EXPECT_EQ(proc->SuggestAudioBufferSampleSize(SampleCounter(10), id), SampleCounter(0));
  auto source = std::make_shared<ScriptedSource>();
  source->units.push_back(Pcm(AudioCodecPCM16Fixed, 8000, 1, {0.5}, 0, id));
  // The address is noted before the unit is pulled, for comparison with what comes out.
  const auto* block = source->units.front().audio.get();
  proc->ConnectMediaSource(source);
  EXPECT_EQ(proc->GetMediaData().audio.get(), block);
  // With a source connected the answer is the source's own; without one it was undefined above.
  EXPECT_EQ(proc->SuggestAudioFormat(AudioCodecPCM24Fixed, id), AudioCodecPCM24Fixed);
  // Reset drops the connection itself, so a source must be connected again before further use.
  proc->Reset();
  EXPECT_FALSE(proc->QueryMediaSource());
}

}  // namespace
}  // namespace media
