/*
 * Checks that media objects answer exactly the interface casts expected of them, whichever root
 * sub-object is asked. Answers tries the whole cast list on one root and collects the names that
 * come back non-null, and a table pairs sample objects with the set each should give. A second
 * test covers the shared_ptr form of the cast, which must share ownership on success and come back
 * empty on failure.
 */
#include "media/media_interfaces.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "media/processing/audio_channel_mixer.h"
#include "media/processing/audio_decoder.h"
#include "media/processing/audio_stream_resampler.h"
#include "media/processing/copy_convert_processor.h"
#include "media/testing/scripted_source.h"

namespace media {
namespace {

// A new interface has to be added here, or Answers will not try its cast and the exact comparison
// says nothing about it.
#define VELMAR_EACH_CAST(X)                                                                     \
  X(IMediaSource) X(IMediaConnPoint) X(ISyncClock) X(IMediaDemultiplexer) X(IPositionable)     \
  X(IPositionableMediaSource) X(IMediaFile) X(IMediaProcessor) X(IPositionableMediaProcessor) \
  X(IAudioStreamDecoder) X(IVideoStreamDecoder) X(IAudioStreamEncoder) X(IVideoStreamEncoder)  \
  X(IAudioPrerollProcessor) X(IVideoPrerollProcessor) X(IMediaStreamGenerator)                 \
  X(IMediaStreamRecorder) X(IAudioDeviceRecorder) X(IInternetAudioDeviceRecorder)              \
  X(IVideoDeviceRecorder) X(IMediaStreamRenderer) X(IAudioDeviceRender)                        \
  X(IInternetAudioDeviceRender) X(IVideoDeviceRender) X(IAudioStreamResampler)                 \
  X(IAudioStreamChannelMixer) X(IGainAdjuster)

// The casts a root sub-object answers with a non-null pointer.
std::set<std::string> Answers(IMediaIfaceBase* root) {
  std::set<std::string> names;
// One token gives both the conversion operator called and the string stored, so a name in the set
// cannot drift from the cast it stands for.
#define VELMAR_TRY(T) if (root->operator T*() != nullptr) names.insert(#T);
  VELMAR_EACH_CAST(VELMAR_TRY)
#undef VELMAR_TRY
  return names;
}

TEST(MediaInterfacesTest, EachObjectAnswersExactlyItsCasts) {
  const std::set<std::string> processor = {"IMediaSource", "IMediaConnPoint", "IMediaProcessor"};
  auto with = [&](const char* own) {
    // Works on a copy, so the three shared names stay unchanged for the other rows; the mixer row,
    // for example, expects four.
    auto s = processor;
    s.insert(own);
    return s;
  };
  struct Case {
    const char* name;
    std::shared_ptr<IMediaSource> object;
    std::set<std::string> casts;
  };
  const Case cases[] = {
      {"plain source", std::make_shared<media_testing::ScriptedSource>(), {"IMediaSource"}},
      {"transparent", CreateTransparentMediaProcessor(), processor},
      {"copy-convert", CreateCopyConvertMediaProcessor(), processor},
      {"mixer", CreateAudioStreamChannelMixer(ChannelMixerStandard), with("IAudioStreamChannelMixer")},
      {"resampler", CreateAudioStreamResampler(), with("IAudioStreamResampler")},
      {"decoder", CreateAudioStreamDecoder(AudioCodecMP3), with("IAudioStreamDecoder")},
  };
  for (const auto& c : cases) {
    // Stops the test on an empty pointer, because the next line dereferences it.
    ASSERT_TRUE(c.object) << c.name;
    EXPECT_EQ(Answers(c.object.get()), c.casts) << c.name;
    if (auto* proc = c.object->operator IMediaProcessor*()) {
      // The second root sub-object answers the same, and its view casts back to the processor.
      IMediaConnPoint* conn = QueryInterface<IMediaConnPoint>(proc);
      ASSERT_NE(conn, nullptr) << c.name;
      EXPECT_EQ(Answers(conn), c.casts) << c.name;
      EXPECT_EQ(QueryInterface<IMediaProcessor>(conn), proc) << c.name;
    }
  }
}

TEST(MediaInterfacesTest, SharedCastKeepsOwnership) {
  std::shared_ptr<IMediaSource> decoder = CreateAudioStreamDecoder(AudioCodecMP2);
  const long before = decoder.use_count();
  std::shared_ptr<IMediaProcessor> proc = Cast<IMediaProcessor>(decoder);
  ASSERT_TRUE(proc);
  // One extra owner on the same control block; a separate owner would leave this count at its old
  // value and delete the object twice.
  EXPECT_EQ(decoder.use_count(), before + 1);
  EXPECT_EQ(static_cast<IMediaSource*>(proc.get()), decoder.get());
  std::shared_ptr<IMediaSource> plain = std::make_shared<media_testing::ScriptedSource>();
  EXPECT_FALSE(Cast<IMediaProcessor>(plain));
  EXPECT_FALSE(Cast<IMediaProcessor>(std::shared_ptr<IMediaSource>()));
}

}  // namespace
}  // namespace media
