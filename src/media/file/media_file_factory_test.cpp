#include "media/file/media_file_factory.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/testing/temp_folder.h"
#include "media/file/lavx_media_file.h"
#include "media/file/mpeg_audio_file.h"
#include "media/file/riff_wave_file.h"
#include "media/testing/media_tools.h"
#include "media/testing/memory_file.h"

namespace {

using media::IMediaFile;
using media::MediaFileFactory;
using media_testing::ReadBytes;
using media_testing::Tool;
using Bytes = std::vector<uint8_t>;
using ReadAt = std::function<bool(uint64_t, void*, uint64_t)>;

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// The temporary stream closes at the end of the statement, so the bytes are on disk before the
// caller opens the file.
void Write(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// What the stand-in readers were offered.
struct Trial {
  std::vector<int> readers;
  std::vector<fs::IFile*> files;
  // Wraps the raw file pointer, so it must not be called once the factory has deleted the file.
  ReadAt readAt;
};
// Global because a MediaFileReaderEntry is a plain function pointer and cannot carry state of its
// own.
Trial g_trial;

template <int N>
std::shared_ptr<IMediaFile> Declines(fs::IFile* file, const std::wstring&, uint64_t, ReadAt readAt) {
  g_trial.readers.push_back(N);
  g_trial.files.push_back(file);
  g_trial.readAt = readAt;
  return nullptr;
}

// A memory file that says when it is closed and deleted.
struct WatchedFile : media_testing::MemoryFile {
  explicit WatchedFile(Bytes bytes, int* gone) : MemoryFile(std::move(bytes)), _gone(gone) {}
  ~WatchedFile() override { ++*_gone; }
  int Close() override {
    ++closes;
    return 0;
  }
  int closes = 0;
  // Points at a counter in the test, which can still be read after the file itself is gone.
  int* _gone;
};

class MediaFileFactoryTest : public ::testing::Test {
 protected:
  void SetUp() override { g_trial = Trial(); }
  std::string P(const std::string& name) { return _tmp.Path(name); }
  testing_fs::TempFolder _tmp;
};

TEST_F(MediaFileFactoryTest, AnEmptyOrMissingFileReachesNoReader) {
  const MediaFileFactory factory({&Declines<1>});
  // The empty file does open, but BuildInterface gives up on size 0 before its reader loop; the
  // missing one yields no file object at all.
  Write(P("empty.wav"), {});
  EXPECT_FALSE(factory.BuildInterface(Wide(P("empty.wav"))));
  EXPECT_FALSE(factory.BuildInterface(Wide(P("missing.wav"))));
  EXPECT_TRUE(g_trial.readers.empty());
  EXPECT_FALSE(media::OpenMediaFile(Wide(P("empty.wav"))));
}

TEST_F(MediaFileFactoryTest, ADeclinedFileGoesDownTheListOnOneOpenHandle) {
  // A WAVE header over MPEG frames that disagree with it: the WAVE reader declines after
  // building its file, the MPEG reader declines by extension, the last reader gets the handle.
  Tool("sox -R -n -r 44100 -c 2 -b 16 " + P("t.wav") + " synth 1 sine 440");
  Tool("ffmpeg -loglevel error -y -i " + P("t.wav") + " -c:a libmp3lame -b:a 128k -f wav " + P("mp3.wav"));
  Bytes bytes = ReadBytes(P("mp3.wav"));
  // Offset 24 holds the rate in little-endian order: 0xBB80 is 48000, and the two bytes above are
  // already zero because 44100 is 0xAC44.
  bytes[24] = 0x80, bytes[25] = 0xBB;  // the header says 48000 Hz
  int gone = 0;
  auto* file = new WatchedFile(bytes, &gone);
  const MediaFileFactory factory({&media::RiffWaveAudioFile::CheckFileAndCreateFileObject,
                                  &media::MpegV1AudioFile::CheckFileAndCreateFileObject, &Declines<3>});
  EXPECT_FALSE(factory.BuildInterface(file, L"/m/a.wav"));
  // The library readers do not write to the record, so a lone 3 shows that both passed the file
  // on.
  ASSERT_EQ(g_trial.readers, std::vector<int>{3});
  // Compares the pointer only; the object has been deleted by now and must not be dereferenced.
  EXPECT_EQ(g_trial.files[0], file);
  EXPECT_EQ(gone, 1) << "every reader declined: the factory deletes the file once";
}

TEST_F(MediaFileFactoryTest, ReadAtReadsOnlyInsideTheFile) {
  const Bytes bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  int gone = 0;
  auto* file = new WatchedFile(bytes, &gone);
  // Seen by the reader before the factory closes the file.
  auto probe = [](fs::IFile* f, const std::wstring&, uint64_t size, ReadAt readAt) -> std::shared_ptr<IMediaFile> {
    uint8_t got[11] = {};
    EXPECT_EQ(size, 10u);
    // The largest read that fits from offset 4: 4 + 6 is exactly 10, giving the values 5 to 10.
    EXPECT_TRUE(readAt(4, got, 6));
    EXPECT_EQ(got[0], 5);
    EXPECT_EQ(got[5], 10);
    // Reading nothing at the very end is allowed, since offset 10 is not past size 10 and no bytes
    // are asked for.
    EXPECT_TRUE(readAt(10, got, 0));
    unsigned long before = 0, after = 0;
    f->GetPointer(before);
    EXPECT_FALSE(readAt(4, got, 7));
    // Added up, the offset and count would give 1, which looks inside the file; the offset is
    // compared on its own first.
    EXPECT_FALSE(readAt(~0ull, got, 2));  // the sum would wrap
    // The offset is checked even when no bytes are wanted.
    EXPECT_FALSE(readAt(11, got, 0));
    f->GetPointer(after);
    EXPECT_EQ(before, after) << "a refused read moved the file";
    g_trial.readers.push_back(1);
    return nullptr;
  };
  EXPECT_FALSE(MediaFileFactory({probe}).BuildInterface(file, L"/m/a.bin"));
  // Proves the probe ran; otherwise the expectations inside it would be skipped unnoticed.
  EXPECT_EQ(g_trial.readers.size(), 1u);
  EXPECT_EQ(gone, 1);
}

TEST_F(MediaFileFactoryTest, OpensFilesByPathWithTheLibraryReaders) {
  Tool("sox -R -n -r 44100 -c 2 -b 16 " + P("a.wav") + " synth 1 sine 440");
  Tool("lame --quiet -b 128 " + P("a.wav") + " " + P("a.mp3"));
  Tool("ffmpeg -loglevel error -y -i " + P("a.wav") + " -c:a mp2 -f mp2 " + P("a.mp2"));
  // The name fits the MPEG reader but no byte is 0xFF, so there is no frame sync to find and the
  // refusal must come from the content.
  Write(P("text.mp3"), Bytes(5000, 'x'));

  auto wave = media::OpenMediaFile(Wide(P("a.wav")));
  ASSERT_TRUE(wave);
  // The concrete type tells which reader in the list accepted the file.
  EXPECT_TRUE(dynamic_cast<media::RiffWaveAudioFile*>(wave.get()));
  EXPECT_EQ(wave->GetOriginAudioDuration(0), media::AudioPosition(44100, 44100));
  EXPECT_EQ(wave->GetFilePath(), Wide(P("a.wav")));
  EXPECT_NE(wave->GetFileLastWriteTimestamp(), 0);
  for (const char* name : {"a.mp3", "a.mp2"}) {
    auto mpeg = media::OpenMediaFile(Wide(P(name)));
    ASSERT_TRUE(mpeg) << name;
    EXPECT_TRUE(dynamic_cast<media::MpegV1AudioFile*>(mpeg.get())) << name;
  }
  // A WAVE the WAVE reader declines (ADPCM) and an AAC in MP4 go on to the FFmpeg-backed reader.
  Tool("ffmpeg -loglevel error -y -i " + P("a.wav") + " -c:a adpcm_ms " + P("adpcm.wav"));
  Tool("ffmpeg -loglevel error -y -i " + P("a.wav") + " -c:a aac " + P("a.mp4"));
  for (const char* name : {"adpcm.wav", "a.mp4"}) {
    auto other = media::OpenMediaFile(Wide(P(name)));
    ASSERT_TRUE(other) << name;
    EXPECT_TRUE(dynamic_cast<media::LavxMediaFile*>(other.get())) << name;
  }
  EXPECT_FALSE(media::OpenMediaFile(Wide(P("text.mp3"))));
  // This test never writes a.txt, so the open itself fails here.
  EXPECT_FALSE(media::OpenMediaFile(Wide(P("a.txt"))));
}

TEST(MediaFileExtensionsTest, ListsTheGeneralReadersExtensions) {
  std::vector<std::wstring> ext;
  for (const wchar_t* e : media::supported_file_ext) ext.push_back(e);
  // The count and the indices pin the order of the table: an entry put in before AU changes the
  // size, and one before TIFF also shifts the last four.
  ASSERT_EQ(ext.size(), 48u);
  EXPECT_EQ(ext.front(), L"WAV");
  EXPECT_EQ(ext[17], L"AVI");
  EXPECT_EQ(ext[44], L"TIFF");
  EXPECT_EQ(ext[45], L"OPUS");
  EXPECT_EQ(ext[46], L"OGA");
  EXPECT_EQ(ext.back(), L"AU");
}

// Ogg Opus and Vorbis files open under their own extensions as they do as .ogg, and so do AU files.
TEST(MediaFileExtensionsTest, OggAndAuFilesOpenByTheirNames) {
  testing_fs::TempFolder tmp;
  ASSERT_TRUE(Tool("ffmpeg -nostdin -y -loglevel error -f lavfi -i sine=f=440:sample_rate=48000:d=1 -c:a libopus " +
                   tmp.Path("a.opus")));
  ASSERT_TRUE(Tool("sox -n -r 44100 -c 1 " + tmp.Path("v.ogg") + " synth 1 sine 440"));
  ASSERT_TRUE(Tool("sox -n -r 44100 -c 1 -b 16 " + tmp.Path("a.au") + " synth 1 sine 440"));
  std::filesystem::copy_file(tmp.Path("a.opus"), tmp.Path("a.ogg"));
  std::filesystem::copy_file(tmp.Path("v.ogg"), tmp.Path("v.oga"));
  std::filesystem::copy_file(tmp.Path("a.au"), tmp.Path("b.AU"));
  for (const char* name : {"a.opus", "a.ogg", "a.OPUS", "v.oga", "a.au", "b.AU"}) {
    // Renamed only when the loop gets here, because the first pass still needs a.opus under its
    // lower-case name.
    if (std::string(name) == "a.OPUS") std::filesystem::rename(tmp.Path("a.opus"), tmp.Path(name));
    auto file = media::OpenMediaFile(Wide(tmp.Path(name)));
    ASSERT_TRUE(file) << name;
    EXPECT_EQ(file->GetNumberOfStreams(media::MediaTypeAudio), 1u) << name;
  }
}

}  // namespace
