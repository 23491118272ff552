// Media buffers under memory failure and long random edit sequences.
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/testing/process_memory.h"
#include "base/testing/recording_debug_log.h"
#include "media/buffer/audio_buffer.h"
#include "media/buffer/video_buffer.h"

namespace media {
namespace {

using SC = SampleCounter;

// In 4:2:0 a raster frame takes 1.5 bytes a pixel: 1920 x 1080 x 1.5 = 3110400 bytes. The memory
// limit test looks for this number in the log, so a change of size or codec has to be made there
// too.
std::shared_ptr<const VideoFormat> Frame1080p() {
  auto f = std::make_shared<VideoFormat>();
  f->Setup(VideoCodecYUV420P, {1, 25}, 1920, 1080, ColorSpaceBT709);
  return f;
}

// With two channels a frame takes 8 bytes in 32-bit float and 4 bytes in 16-bit, and the sizes in
// the tests below build on that.
std::shared_ptr<const AudioFormat> Stereo(AudioCodecType type) {
  return std::make_shared<AudioFormat>(type, 48000, 2, nullptr);
}

// Keeps only the records about failed allocations, so other log lines do not upset the counts in
// the tests.
std::vector<std::wstring> FailureRecords(const std::vector<std::wstring>& records) {
  std::vector<std::wstring> out;
  for (const auto& r : records)
    if (r.find(L"has failed to allocate") != std::wstring::npos) out.push_back(r);
  return out;
}

// Sets up tests that force allocations to fail. mem_assert_flag starts at 0 in each test so that
// failures in an earlier one do not affect how many records this one sees. TearDown cancels the
// forced failures still pending; otherwise they would hit the tests that follow.
class FailureSeamTest : public ::testing::Test {
 protected:
  void SetUp() override { mem_assert_flag = 0; }
  void TearDown() override { AlignedMemoryBuffer::FailNextAllocationsForTesting(0); }
  testing_log::ScopedProcessLog log;
};

TEST_F(FailureSeamTest, EverySizingAllocateGivesTheEmptyHandle) {
  // Far more failures than the test makes allocations, so none of them gets through.
  AlignedMemoryBuffer::FailNextAllocationsForTesting(1000);
  EXPECT_FALSE(AudioBuffer::Allocate(Stereo(AudioCodecPCM32Float), SC(960)));
  // An SC argument counts frames and an unsigned long counts bytes. 3840 bytes are 960 frames of
  // 16-bit stereo, the same length as in the line above.
  EXPECT_FALSE(AudioBuffer::Allocate(Stereo(AudioCodecPCM16Fixed), 3840ul));
  EXPECT_FALSE(AudioBuffer::Allocate(Stereo(AudioCodecMP3), 417ul));
  EXPECT_FALSE(VideoBuffer::Allocate(Frame1080p(), VideoBuffer::RasterFrame));
  auto h264 = std::make_shared<VideoFormat>();
  h264->Setup(VideoCodecH264AVC, {1, 25}, 1920, 1080, ColorSpaceBT709);
  EXPECT_FALSE(VideoBuffer::Allocate(h264, 5000ul));
  // Creations that allocate no memory still work.
  EXPECT_TRUE(AudioBuffer::Allocate(Stereo(AudioCodecPCM16Fixed), SC(0)));
  EXPECT_TRUE(VideoBuffer::Allocate(Frame1080p(), VideoBuffer::RasterEmpty));
  EXPECT_EQ(1u, FailureRecords(log->Records()).size());  // one run of failures, one record
}

TEST_F(FailureSeamTest, FailedGrowthWritesNothing) {
  auto block = AudioBuffer::Allocate(Stereo(AudioCodecPCM32Float), SC(2));
  // Gives both frames defined values, as the mix below reads them. The block has to be allocated
  // before the failures are switched on.
  std::memset(block->GetMemoryPtr(), 0, block->GetDataSize());
  const std::vector<float> src(2 * 100, 0.25f);
  AlignedMemoryBuffer::FailNextAllocationsForTesting(1000);
  // Only the frames that fit are written; the buffer keeps its size.
  EXPECT_EQ(0, block->PutAudioSamplesToBufferInterleaved(src.data(), SC(2), SC(100)));
  // Of the 2 frames held, 1 lies at or after offset 1, so one frame is mixed. The put above starts
  // at offset 2 and has none left.
  EXPECT_EQ(1, block->MixAudioSamplesToBufferInterleaved(src.data(), SC(1), SC(100), 1, 1));
  EXPECT_EQ(16u, block->GetDataSize());
  // This writer does not cut a request down to what fits, so a failed growth gives 0 although two
  // frames would have had room.
  EXPECT_EQ(0, block->PutAudioToBuffer(src.data(), SC(100), 2, false, SC(0), SC(0), SC(0)));
  EXPECT_EQ(nullptr, block->GetBufferSpaceForWriting(SC(0), SC(100)).first);
  EXPECT_EQ(16u, block->GetDataSize());

  // An empty raster frame needs no memory, so it can be created while allocations still fail.
  // MakeBlack then has to cope with getting none and leave the size at 0.
  auto frame = VideoBuffer::Allocate(Frame1080p(), VideoBuffer::RasterEmpty);
  frame->MakeBlack();
  EXPECT_EQ(0u, frame->GetBufferSize());
}

TEST(MemoryLimitTest, ExhaustionIsOneRecordAndNoCrash) {
#ifdef VELMAR_RELIABILITY_SANITIZED
  GTEST_SKIP() << "sanitizers reserve address space far beyond the limit";
#else
  // Re-executed, not forked: the usage-counter thread may hold its lock at the fork.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Runs in a process of its own, because the address space limit would otherwise stay in force
  // for the tests that follow. Each way of failing has its own exit code from 10 to 14, which is
  // how the parent's message tells them apart.
  auto child = [] {
    testing_log::ScopedProcessLog log;
    mem_assert_flag = 0;
    std::vector<VideoBufferPtr> frames;
    std::vector<AudioBufferPtr> blocks;
    // Reserved before the limit is set, so that push_back does not have to allocate once memory
    // has run out.
    frames.reserve(1000);
    blocks.reserve(1000);
    // 512 MiB has room for at most 172 frames of 3110400 bytes, so the loop runs out of memory
    // long before its 1000 rounds.
    const rlimit limit{512ul << 20, 512ul << 20};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(10);
    auto format = Frame1080p();
    auto audio = Stereo(AudioCodecPCM32Float);
    bool failed = false;
    for (int i = 0; i < 1000 && !failed; ++i) {
      auto frame = VideoBuffer::Allocate(format, VideoBuffer::RasterFrame);
      if (!frame) {
        failed = true;
        break;
      }
      // Holding on to the frames is what uses up the memory; a frame released at the end of its
      // round could be reused by the next.
      frames.push_back(frame);
      auto block = AudioBuffer::Allocate(audio, SC(960));
      if (!block) break;
      blocks.push_back(block);
    }
    // Further attempts in the same run of failures add no record.
    for (int i = 0; i < 3; ++i)
      if (VideoBuffer::Allocate(format, VideoBuffer::RasterFrame)) _exit(11);
    const auto records = FailureRecords(log->Records());
    if (!failed) _exit(12);
    if (records.size() != 1) _exit(13);
    // The record must name the size of the video frame, which shows that the failure logged is the
    // one the loop ran into.
    if (records[0].find(L"has failed to allocate 3110400 (0x2F7600) bytes") == std::wstring::npos)
      _exit(14);
    // _exit ends the process without running exit handlers or static destructors, which might need
    // memory while the limit holds.
    _exit(0);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
  // The style is a global flag, so the saved value goes back for later tests.
  GTEST_FLAG_SET(death_test_style, style);
#endif
}

// ---- Random edit sequences against a model -------------------------------------------------

// The model: the bytes of every sample of every channel, and whether they are known.
struct Model {
  unsigned channels = 1;
  unsigned bytes = 2;
  std::vector<std::vector<std::vector<unsigned char>>> samples;  // [channel][frame]
  std::vector<std::vector<bool>> known;
  uint64_t Frames() const { return samples.empty() ? 0 : samples[0].size(); }
  // Keeps all channels equally long. New entries count as unknown even though their bytes start at
  // zero, and frames that were cut off do not come back as known when the model grows again.
  void Resize(uint64_t frames) {
    for (unsigned j = 0; j < channels; ++j) {
      samples[j].resize(frames, std::vector<unsigned char>(bytes));
      known[j].resize(frames, false);
    }
  }
};

struct FormatCase {
  AudioCodecType interleaved, planar;
  unsigned bits;
  bool isFloat;
};
// BuffersMatchTheirModel picks a row with run % 6 and derives channels and placement from run / 6
// and run / 48, so adding a row means changing those numbers as well.
const FormatCase kFormats[] = {
    {AudioCodecPCM8FixedU, AudioCodecPCM8FixedUP, 8, false},
    {AudioCodecPCM16Fixed, AudioCodecPCM16FixedP, 16, false},
    {AudioCodecPCM24Fixed, AudioCodecPCM24FixedP, 24, false},
    {AudioCodecPCM32Fixed, AudioCodecPCM32FixedP, 32, false},
    {AudioCodecPCM32Float, AudioCodecPCM32FloatP, 32, true},
    {AudioCodecPCM64Float, AudioCodecPCM64FloatP, 64, true},
};

// Applies each random edit to a real buffer and to the model. Step makes one edit and compares its
// result, Check compares the whole content; both return an empty string on agreement and a short
// description otherwise. After a disagreement the model may lag behind the buffer, so the caller
// has to stop. The generator and the format case are held by reference and must outlive the
// object.
class RandomEdits {
 public:
  RandomEdits(std::mt19937& rng, const FormatCase& f, unsigned channels, bool planar)
      : _rng(rng), _f(f), _planar(planar) {
    _model.channels = channels;
    _model.bytes = f.bits / 8;
    _model.samples.resize(channels);
    _model.known.resize(channels);
    // Starts with no frames, so the first growth and the edits of an empty buffer are tested too.
    _buffer = AudioBuffer::Allocate(
        std::make_shared<AudioFormat>(planar ? f.planar : f.interleaved, 48000, channels, nullptr),
        SC(0));
  }

  std::string Step() {
    // The bounds of _Pick are inclusive: 6 falls to the default, which is _Get. A new edit needs
    // the upper bound raised as well as a case.
    switch (_Pick(0, 8)) {
      case 7: return _Select();
      case 8: return _Insert();
      case 0: return _Put();
      case 1: return _Mix();
      case 2: return _Drop();
      case 3: return _Clear();
      case 4: return _Resize();
      case 5: return _Gain();
      default: return _Get();
    }
  }

  // Every known sample is where the layout puts it, and the frame count matches.
  std::string Check() const {
    const uint64_t frames = _model.Frames();
    // Compared first, because planar positions depend on the frame count and a wrong one would
    // make the reads below miss or leave the data.
    if (uint64_t(_buffer->GetNumPcmSamples()) != frames) return "frame count";
    for (unsigned j = 0; j < _model.channels; ++j)
      for (uint64_t i = 0; i < frames; ++i)
        if (_model.known[j][i] &&
            std::memcmp(_At(j, i, frames), _model.samples[j][i].data(), _model.bytes) != 0)
          return "sample " + std::to_string(j) + "/" + std::to_string(i);
    return "";
  }

 private:
  int64_t _Pick(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(_rng); }

  const unsigned char* _At(unsigned j, uint64_t i, uint64_t frames) const {
    // For two channels and 10 frames, frame 3 of channel 1 is sample 13 when planar (1 x 10 + 3)
    // and sample 7 when interleaved (3 x 2 + 1).
    const uint64_t index = _planar && _model.channels > 1 ? j * frames + i : i * _model.channels + j;
    return _buffer->GetMemoryPtr() + index * _model.bytes;
  }
  // One planar channel looks the same as one interleaved channel. For more planar channels the
  // interleaved writers must return 0, and _Put and _Mix expect that.
  bool _Interleavable() const { return !_planar || _model.channels == 1; }

  // A sample whose arithmetic stays exact: small multiples of 1/16 for floats.
  std::vector<unsigned char> _Sample() {
    std::vector<unsigned char> s(_model.bytes);
    if (_f.isFloat) {
      // Gives values from 1/16 to 4 with either sign. They and their halves are exact in 32-bit
      // float, so results can be compared byte by byte.
      const double v = double(_Pick(1, 64)) / 16.0 * (_Pick(0, 1) ? 1 : -1);
      if (_f.bits == 32) {
        const float x = float(v);
        std::memcpy(s.data(), &x, 4);
      } else {
        std::memcpy(s.data(), &v, 8);
      }
    } else {
      // Any bytes form a valid integer sample, so the extremes of the range come up as well.
      for (auto& b : s) b = static_cast<unsigned char>(_Pick(0, 255));
    }
    return s;
  }

  std::string _Put() {
    // The ranges reach past the valid ones on purpose: -1 must be refused, and an offset up to 3
    // frames past the end leaves a gap.
    const int64_t offset = _Pick(-1, int64_t(_model.Frames()) + 3), count = _Pick(-1, 5);
    std::vector<std::vector<unsigned char>> frames;
    std::vector<unsigned char> src;
    for (int64_t i = 0; i < std::max<int64_t>(count, 0) * _model.channels; ++i) {
      auto s = _Sample();
      src.insert(src.end(), s.begin(), s.end());
    }
    const int64_t n = _buffer->PutAudioSamplesToBufferInterleaved(src.data(), _f.bits, _f.isFloat,
                                                                  SC(offset), SC(count));
    const int64_t expected = _Interleavable() && offset >= 0 && count > 0 ? count : 0;
    if (n != expected) return "put result";
    if (n == 0) return "";
    // Growing marks the new frames unknown, and the loop below makes only the written ones known.
    // With 4 frames, offset 6 and count 2 the model gets 8 frames, of which 4 and 5 stay unknown.
    if (uint64_t(offset + n) > _model.Frames()) _model.Resize(offset + n);
    for (int64_t i = 0; i < n; ++i)
      for (unsigned j = 0; j < _model.channels; ++j) {
        const unsigned char* s = src.data() + (i * _model.channels + j) * _model.bytes;
        _model.samples[j][offset + i].assign(s, s + _model.bytes);
        _model.known[j][offset + i] = true;
      }
    return "";
  }

  // dst x 1 + 0 x 1: the data stays, new frames become zero.
  std::string _Mix() {
    const int64_t offset = _Pick(0, int64_t(_model.Frames()) + 3), count = _Pick(0, 5);
    // At least one frame long, so the source pointer is valid when count is 0.
    const std::vector<double> zeros(std::max<int64_t>(count, 1) * _model.channels, 0.0);
    const int64_t n = _buffer->MixAudioSamplesToBufferInterleaved(zeros.data(), SC(offset),
                                                                  SC(count), 1.0, 1.0);
    // Integer buffers are no mix target, so the result for them is 0 even though the source is
    // fine.
    const int64_t expected = _f.isFloat && _Interleavable() && count > 0 ? count : 0;
    if (n != expected) return "mix result";
    if (n == 0) return "";
    const uint64_t old = _model.Frames();
    // Unlike after a put, a gap before offset is known here: mixing zero-fills all new frames.
    // Older frames are left as they are, and unknown ones stay unknown.
    if (uint64_t(offset + n) > old) {
      _model.Resize(offset + n);
      for (unsigned j = 0; j < _model.channels; ++j)
        for (uint64_t i = old; i < uint64_t(offset + n); ++i) {
          _model.samples[j][i].assign(_model.bytes, 0);
          _model.known[j][i] = true;
        }
    }
    return "";
  }

  std::string _Drop() {
    const int64_t n = _Pick(-2, int64_t(_model.Frames()) + 1);
    const int64_t left = _buffer->DropFrontAudioSamples(SC(n));
    const int64_t frames = _model.Frames();
    // The result is the number of frames left. With 5 frames, -1 leaves 5, 2 leaves 3 and 6 leaves
    // 0.
    int64_t expected = frames == 0 ? 0 : n < 0 ? frames : std::max<int64_t>(frames - n, 0);
    if (left != expected) return "drop result";
    if (frames > 0 && n > 0) {
      for (unsigned j = 0; j < _model.channels; ++j) {
        _model.samples[j].erase(_model.samples[j].begin(), _model.samples[j].begin() + std::min(n, frames));
        _model.known[j].erase(_model.known[j].begin(), _model.known[j].begin() + std::min(n, frames));
      }
    }
    return "";
  }

  std::string _Clear() {
    const int64_t start = _Pick(-2, int64_t(_model.Frames()) + 1), count = _Pick(-1, 6);
    _buffer->ClearAudioSamples(SC(start), SC(count));
    // A negative start or count must leave the buffer unchanged; the range is not clipped to begin
    // at 0.
    if (start < 0 || count < 0) return "";
    // Unsigned 8-bit samples have their zero level in the middle of the range, while the other
    // formats are signed or float and use zero bytes.
    const unsigned char silence = _f.bits == 8 ? 0x80 : 0;
    // Clearing stops at the last frame and does not grow the buffer.
    for (uint64_t i = start; i < std::min<uint64_t>(start + count, _model.Frames()); ++i)
      for (unsigned j = 0; j < _model.channels; ++j) {
        _model.samples[j][i].assign(_model.bytes, silence);
        _model.known[j][i] = true;
      }
    return "";
  }

  std::string _Resize() {
    const uint64_t frames = _Pick(0, int64_t(_model.Frames()) + 4);
    // The flag is drawn at random and the model ignores it: with either value the frames that
    // remain must keep their samples, in planar buffers too, where the blocks move.
    if (!_buffer->SetPcmSampleSize(SC(frames), _Pick(0, 1) == 1)) return "resize";
    _model.Resize(frames);
    return "";
  }

  std::string _Gain() {
    const int64_t start = _Pick(-2, int64_t(_model.Frames())), count = _Pick(-1, 4);
    _buffer->ApplyGain(0.5, SC(start), SC(count));
    const int64_t frames = _model.Frames();
    if (count < 0 || frames == 0 || start >= frames) return "";
    // A count of 0 stands for the full frame count, measured from start. A negative start uses up
    // part of the range: start -2 and count 3 touch frame 0 only, and start -1 and count 0 on 5
    // frames touch 0 to 3.
    const int64_t c = count == 0 ? frames : count;
    if (start + c < 0) return "";
    for (int64_t i = std::max<int64_t>(start, 0); i < std::min(start + c, frames); ++i)
      for (unsigned j = 0; j < _model.channels; ++j) {
        auto& s = _model.samples[j][i];
        if (!_f.isFloat) {  // little-endian, signed but for 8 bits; rounded to the nearest, halves to even
          const unsigned bytes = _f.bits / 8;
          int64_t x = 0;
          for (unsigned b = 0; b < bytes; ++b) x |= int64_t(s[b]) << (8 * b);
          // Removes the offset of unsigned 8-bit samples; wider ones are sign-extended by the next
          // branch. In 24 bits, FFFFFF reads as 16777215 and becomes -1 once 16777216 is taken
          // off.
          if (bytes == 1) x -= 128;
          else if (x >= int64_t(1) << (_f.bits - 1)) x -= int64_t(1) << _f.bits;
          // Halves go to the even neighbour: 3 becomes 1.5 and then 2, while 5 becomes 2.5 and
          // also 2. The 8-bit byte 131 stands for 3 and is stored as 130.
          x = static_cast<int64_t>(std::nearbyint(double(x) * 0.5)) + (bytes == 1 ? 128 : 0);
          for (unsigned b = 0; b < bytes; ++b) s[b] = static_cast<unsigned char>(uint64_t(x) >> (8 * b));
        } else if (_f.bits == 32) {
          float x;
          std::memcpy(&x, s.data(), 4);
          x *= 0.5f;
          std::memcpy(s.data(), &x, 4);
        } else {
          double x;
          std::memcpy(&x, s.data(), 8);
          x *= 0.5;
          std::memcpy(s.data(), &x, 8);
        }
      }
    return "";
  }

  // Reads into interleaved caller memory of the same format.
  std::string _Get() {
    const int64_t frames = _model.Frames();
    const int64_t offset = _Pick(0, frames + 1), count = _Pick(0, 4);
    // Room for 8 frames. The filler keeps bytes that were reported as read but not written from
    // passing for zero samples.
    std::vector<unsigned char> dst(8 * _model.channels * _model.bytes, 0xCD);
    const int64_t n = _buffer->GetAudioFromBuffer(dst.data(), _f.bits, _f.isFloat, SC(8),
                                                  _model.channels, false, SC(offset), SC(0),
                                                  SC(count));
    // The smallest of the request, the 8 frames of room and the frames after offset, with a count
    // of 0 asking for all of them. With 10 frames, offset 0 and count 0 this gives 8; at offset 9
    // it gives 1.
    const int64_t want = offset >= frames ? 0 : std::min<int64_t>(count == 0 ? frames - offset : count, std::min<int64_t>(8, frames - offset));
    if (n != want) return "get result";
    for (int64_t i = 0; i < n; ++i)
      for (unsigned j = 0; j < _model.channels; ++j)
        if (_model.known[j][offset + i] &&
            std::memcmp(dst.data() + (i * _model.channels + j) * _model.bytes,
                        _model.samples[j][offset + i].data(), _model.bytes) != 0)
          return "get sample";
    return "";
  }

  // Includes 0, the empty selection, for which select and insert must return 0.
  unsigned _RandomMask() { return static_cast<unsigned>(_Pick(0, (1 << _model.channels) - 1)); }

  // The masked channels, ascending, into an interleaved caller block.
  std::string _Select() {
    const unsigned mask = _RandomMask();
    const unsigned k = __builtin_popcount(mask);
    const uint64_t frames = _model.Frames();
    std::vector<unsigned char> dst(std::max<uint64_t>(frames * k, 1) * _model.bytes);
    const int64_t n = _buffer->SelectAudioChannelsFromBuffer(dst.data(), _f.bits, _f.isFloat, k,
                                                             mask, false);
    if (n != (k == 0 ? 0 : int64_t(frames))) return "select result";
    for (uint64_t i = 0; i < uint64_t(n); ++i) {
      // c is the channel's place in the packed output, which counts selected channels only. With
      // mask 5, channel 2 comes out at place 1 of each two-channel frame.
      unsigned c = 0;
      for (unsigned j = 0; j < _model.channels; ++j) {
        if ((mask & (1u << j)) == 0) continue;
        if (_model.known[j][i] && std::memcmp(dst.data() + (i * k + c) * _model.bytes,
                                              _model.samples[j][i].data(), _model.bytes) != 0)
          return "select sample";
        ++c;
      }
    }
    return "";
  }

  // k channels into the masked ones; the data becomes exactly the frames inserted.
  std::string _Insert() {
    const unsigned mask = _RandomMask();
    const unsigned k = __builtin_popcount(mask);
    const int64_t frames = _Pick(-1, 6);
    std::vector<unsigned char> src;
    for (int64_t i = 0; i < std::max<int64_t>(frames, 0) * k; ++i) {
      auto s = _Sample();
      src.insert(src.end(), s.begin(), s.end());
    }
    // Keeps the source pointer valid when no frames or no channels were drawn.
    src.resize(std::max<size_t>(src.size(), 1));
    const int64_t n = _buffer->InsertAudioChannelsToBuffer(src.data(), _f.bits, _f.isFloat,
                                                           SC(frames), k, mask, false);
    if (n != (k == 0 || frames <= 0 ? 0 : frames)) return "insert result";
    if (n == 0) return "";
    // Taken before the model is resized, since the loop below has to know whether the frame count
    // changed.
    const uint64_t old = _model.Frames();
    _model.Resize(n);
    // Has to run before the masked channels are written, or it would mark their new samples
    // unknown. In an interleaved buffer a sample's place does not depend on the frame count, so
    // the old samples stay known there.
    for (unsigned j = 0; j < _model.channels; ++j)
      for (int64_t i = 0; i < n; ++i) {
        // Channels outside the mask keep what lies at their place: the old sample only where
        // the place did not move.
        if (_planar && _model.channels > 1 && uint64_t(n) != old) _model.known[j][i] = false;
      }
    unsigned c = 0;
    for (unsigned j = 0; j < _model.channels; ++j) {
      if ((mask & (1u << j)) == 0) continue;
      for (int64_t i = 0; i < n; ++i) {
        const unsigned char* s = src.data() + (i * k + c) * _model.bytes;
        _model.samples[j][i].assign(s, s + _model.bytes);
        _model.known[j][i] = true;
      }
      ++c;
    }
    return "";
  }

  // Shared by all runs, so what a run draws depends on the runs before it; replaying one means
  // starting from the first.
  std::mt19937& _rng;
  const FormatCase& _f;
  bool _planar;
  Model _model;
  AudioBufferPtr _buffer;
};

// Six formats, eight channel counts and two placements make 96 combinations; in 240 runs the
// interleaved ones come up three times and the planar ones twice. Run 100 has format 4 (32-bit
// float), 1 channel and is interleaved.
TEST(RandomEditTest, BuffersMatchTheirModel) {
  std::mt19937 rng(20261217);  // fixed: a failure replays
  for (int run = 0; run < 240; ++run) {
    const FormatCase& f = kFormats[run % 6];
    const unsigned channels = 1 + (run / 6) % 8;
    const bool planar = (run / 48) % 2 == 1;
    RandomEdits edits(rng, f, channels, planar);
    for (int step = 0; step < 40; ++step) {
      const std::string what = edits.Step();
      ASSERT_EQ("", what) << "run " << run << " step " << step;
      // Checked after every step, so the reported step is the edit that broke the content and not
      // a later one that came across it.
      ASSERT_EQ("", edits.Check()) << "run " << run << " step " << step;
    }
  }
}

}  // namespace
}  // namespace media
