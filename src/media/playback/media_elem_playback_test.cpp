/*
 * Exercises an element's file loading and playback opening, mostly without real files. The fixture
 * installs an opener that records each path and answers with a prepared file, or with null for
 * paths containing "missing"; the record then shows which path was opened and that refused
 * requests never reached the opener. A last test leaves the opener alone and reads a WAV file made
 * by sox.
 */
#include "media/playback/media_elem_playback.h"

#include <gtest/gtest.h>

#include "base/testing/temp_folder.h"
#include "media/testing/fake_media_file.h"
#include "media/testing/media_tools.h"
#include "media/testing/scripted_source.h"

namespace media {
namespace {

using media_testing::FakeMediaFile;

// Element paths open prepared files; every path asked for is recorded.
class ElemPlaybackTest : public testing::Test {
 protected:
  void SetUp() override {
    // The lambda captures the fixture, so it must not stay installed after the test; TearDown puts
    // the previous opener back.
    _previous = impl::SetElemFileOpener([this](const std::wstring& path) -> std::shared_ptr<IMediaFile> {
      opened.push_back(path);
      if (path.find(L"missing") != std::wstring::npos) return nullptr;
      FakeMediaFile::AudioStream stereo{std::make_shared<AudioFormat>(AudioCodecPCM32Float, 1000, 2, nullptr), {}};
      // Each buffer has 1000 values over two channels, or 500 frames, and starts 500 frames after
      // the last. Four of them at 1000 Hz make the 2.0 s that LoadFileInfo is expected to report.
      for (int i = 0; i < 4; ++i) {
        stereo.buffers.push_back(media_testing::Pcm(AudioCodecPCM32Float, 1000, 2,
                                                    std::vector<double>(1000, 0.5), i * 500, MediaStreamID())
                                     .audio);
      }
      return std::shared_ptr<IMediaFile>(FakeMediaFile::Make({stereo}));
    });
  }
  void TearDown() override { impl::SetElemFileOpener(_previous); }

  std::vector<std::wstring> opened;

 private:
  impl::ElemFileOpener _previous;
};

TEST_F(ElemPlaybackTest, LoadFileInfo) {
  MediaElem missing(L"/music/missing.wav");
  auto metadata = CreateMediaMetadataObject();
  missing.SetMetadata(metadata);
  EXPECT_FALSE(missing.LoadFileInfo());
  EXPECT_EQ(missing.GetMetadata(), metadata);  // nothing changed
  EXPECT_EQ(missing.GetSourceDuration(), 0.0);
  EXPECT_TRUE(missing.GetSourceAudioFmtString().empty());

  MediaElem elem(L"/music/stereo.wav");
  elem.SetMetadata(metadata);
  ASSERT_TRUE(elem.LoadFileInfo());
  EXPECT_NE(elem.GetMetadata(), metadata);  // the file's metadata replaces the element's
  EXPECT_DOUBLE_EQ(elem.GetSourceDuration(), 2.0);
  ASSERT_EQ(elem.GetSourceAudioFmtString().size(), 1u);
  EXPECT_FALSE(elem.GetSourceAudioFmtString()[0].empty());
  EXPECT_TRUE(elem.GetSourceVideoFmtString().empty());
  elem.Clear();
  EXPECT_EQ(elem.GetSourceDuration(), 0.0);
  EXPECT_TRUE(elem.GetSourceAudioFmtString().empty());
}

TEST_F(ElemPlaybackTest, OpenForPlaybackUsesTheTranslatedPath) {
  MediaElem elem(L"/elem/song.wav");
  MediaElemPlayParams params;
  params.buffer_size = 500;
  params.sample_rate = 1000;
  params.audio_codec = AudioCodecPCM32Float;
  params.audio_stream_id = L"a";
  // The prefix makes the translated path differ from the element's own, so the recorded path tells
  // which one was opened.
  params.translator = [](const std::wstring& p) { return L"/translated" + p; };
  auto source = elem.OpenMediaElemForPlayback(params);
  ASSERT_TRUE(source);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], L"/translated/elem/song.wav");
  EXPECT_TRUE(source->GetMediaData().audio);

  params.translator = [](const std::wstring&) { return std::wstring(); };  // refuses
  EXPECT_FALSE(elem.OpenMediaElemForPlayback(params));
  // With no translator the element's path is used again, so the codec alone causes the next
  // refusal: MP3 is not a PCM type.
  params.translator = nullptr;
  params.audio_codec = AudioCodecMP3;
  EXPECT_FALSE(elem.OpenMediaElemForPlayback(params));
  EXPECT_EQ(opened.size(), 1u);  // neither opened a file
  // The original file is opened by the element's own path, with no translator involved.
  EXPECT_TRUE(elem.OpenOriginalMediaFile());
  EXPECT_EQ(opened.back(), L"/elem/song.wav");
}

// Without a replaced opener, element paths go through the library's file factory.
TEST(ElemPlaybackFromFilesTest, RealFilesOpenThroughTheFactory) {
  testing_fs::TempFolder tmp;
  ASSERT_TRUE(media_testing::Tool("sox -R -n -r 44100 -c 2 -b 16 " + tmp.Path("a.wav") + " synth 3 sine 440"));
  const std::string path = tmp.Path("a.wav");
  // Widening byte by byte is right for ASCII paths, which the temporary folder is expected to
  // have.
  MediaElem elem(std::wstring(path.begin(), path.end()));
  ASSERT_TRUE(elem.LoadFileInfo());
  EXPECT_DOUBLE_EQ(elem.GetSourceDuration(), 3.0);
  ASSERT_EQ(elem.GetSourceAudioFmtString().size(), 1u);
  EXPECT_TRUE(elem.OpenOriginalMediaFile());
  MediaElem missing(std::wstring(path.begin(), path.end()) + L".missing");
  EXPECT_FALSE(missing.LoadFileInfo());
  EXPECT_FALSE(missing.OpenOriginalMediaFile());
}

}  // namespace
}  // namespace media
