// Every kind of file the library readers take, cut short and with bytes flipped: each damaged
// copy is refused or streams in order to an end. Run under ASan to see reads outside the file.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/testing/temp_folder.h"
#include "media/testing/media_tools.h"
#include "media/testing/stream_walk.h"

namespace {

using media_testing::OpenAndStream;
using media_testing::ReadBytes;
using media_testing::Tool;
using Bytes = std::vector<uint8_t>;

struct Kind {
  // The name in the temp folder; path is the separate name given to OpenAndStream with the bytes,
  // and among the kinds it differs only in its extension.
  const char* file;
  const wchar_t* path;
};

TEST(MediaFileBadInputTest, DamagedFilesAreRefusedOrEndEarly) {
  testing_fs::TempFolder tmp;
  const std::string wav = tmp.Path("t.wav");
  Tool("sox -R -n -r 22050 -c 2 -b 16 " + wav + " synth 1 sine 440 sine 660 gain -3");
  Tool("sox -R -n -r 8000 -c 1 -b 8 -e unsigned-integer " + tmp.Path("u8.wav") + " synth 1 sine 300");
  Tool("ffmpeg -loglevel error -y -i " + wav + " -c:a libmp3lame -b:a 64k -f wav " + tmp.Path("mp3.wav"));
  Tool("ffmpeg -loglevel error -y -i " + wav + " -c:a mp2 -b:a 128k -f wav " + tmp.Path("mp2.wav"));
  Tool("lame --quiet -V 4 " + wav + " " + tmp.Path("vbr.mp3"));
  // The ID3v2 tag sits ahead of the MPEG frames and the ID3v1 tag after them, so damage can also
  // land in a tag.
  Tool("ffmpeg -loglevel error -y -i " + wav + " -c:a libmp3lame -b:a 64k -id3v2_version 3 -write_id3v1 1 "
       "-metadata title=T " + tmp.Path("tags.mp3"));
  Tool("ffmpeg -loglevel error -y -i " + wav + " -c:a mp2 -b:a 128k -f mp2 " + tmp.Path("t.mp2"));
  const Kind kinds[] = {{"t.wav", L"a.wav"},   {"u8.wav", L"a.wav"},   {"mp3.wav", L"a.wav"}, {"mp2.wav", L"a.wav"},
                        {"vbr.mp3", L"a.mp3"}, {"tags.mp3", L"a.mp3"}, {"t.mp2", L"a.mp2"}};
  // A fixed seed keeps the damage the same from run to run with one standard library; the failure
  // text names the offsets.
  std::mt19937 random(41);
  for (const Kind& kind : kinds) {
    const Bytes clean = ReadBytes(tmp.Path(kind.file));
    // Besides catching a tool that wrote nothing, this keeps clean.size() - 1 above zero for the
    // distributions below.
    ASSERT_GT(clean.size(), 1000u) << kind.file;
    const auto whole = OpenAndStream(clean, kind.path, 10.0);
    EXPECT_TRUE(whole.opened && whole.ended && whole.sound) << kind.file;
    EXPECT_GT(whole.frames, 0) << kind.file;
    for (int round = 0; round < 40; ++round) {
      Bytes damaged = clean;
      std::string what;
      if (round % 2 == 0) {
        // The length runs from 1 to size - 1, so a cut copy is never empty and never whole.
        damaged.resize(std::uniform_int_distribution<size_t>(1, clean.size() - 1)(random));
        what = "cut at " + std::to_string(damaged.size());
      } else {
        // Later rounds do more damage: round 1 flips one bit, round 9 two and round 39 five.
        for (int flips = 0; flips < 1 + round / 8; ++flips) {
          const size_t at = std::uniform_int_distribution<size_t>(0, clean.size() - 1)(random);
          damaged[at] ^= uint8_t(1u << std::uniform_int_distribution<int>(0, 7)(random));
          what += " flip at " + std::to_string(at);
        }
      }
      const auto walk = OpenAndStream(damaged, kind.path, 10.0, 2000);
      EXPECT_TRUE(walk.sound) << kind.file << what;
      if (walk.streaming) {
        EXPECT_TRUE(walk.ended) << kind.file << what;
        // A damaged header may promise more than the file had, so the bound leaves 22050 frames of
        // slack, one second at the rate of t.wav.
        EXPECT_LE(walk.frames, whole.frames + 22050) << kind.file << what;
      }
    }
  }
}

}  // namespace
