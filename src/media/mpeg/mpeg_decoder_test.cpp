/*
 * Checks the decoder against streams that sox, lame and ffmpeg make once for the suite, with
 * lame's own decodes as the reference for sample values. DecodeAll runs a fresh decoder to the end
 * of a stream in one output form, Walk does the same for frame steps, and Frames cuts streams with
 * the bare header parser to give independent counts and boundaries. Decoded values pass through
 * Scaled to the 16-bit range and then BestShiftMaxDiff, which aligns them with the reference
 * before measuring. The tests share only the files; each makes its own decoders, because output
 * form, offsets and buffered input stay with the object until a reset.
 */
#include "media/mpeg/mpeg_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/testing/temp_folder.h"
#include "media/testing/media_tools.h"

namespace {

using media_testing::ReadBytes;
using media_testing::ReadPcm16;
using media_testing::Tool;

// Files made once for the suite: a 3 s stereo tone, its codings and lame's own decodes.
class MpegDecoderTest : public ::testing::Test {
 protected:
  // The folder must exist before the first P() call, which dereferences _tmp, and the order of the
  // commands matters: codings read the WAV files, and the .raw decodes read the codings.
  static void SetUpTestSuite() {
    _tmp = new testing_fs::TempFolder();
    const std::string wav = P("tone.wav");
    // -R makes sox's dither repeatable, and gain -3 leaves the headroom that lets
    // SixteenBitMatchesLameWithinOneStep expect no clipping.
    Tool("sox -R -n -r 44100 -c 2 -b 16 " + wav + " synth 3 sine 440 sine 660 gain -3");
    // Lossy coding of full-level square waves overshoots their flat tops, which makes this the
    // file that must clip.
    Tool("sox -R -n -r 44100 -c 2 -b 16 " + P("loud.wav") + " synth 2 square 300 square 450");
    Tool("sox -R -n -r 44100 -c 1 -b 16 " + P("mono.wav") + " synth 1 sine 500");
    Tool("lame --quiet -b 128 " + wav + " " + P("b128.mp3"));
    // Resampling to 22.05 kHz gives an MPEG-2 stream and to 8 kHz an MPEG-2.5 one, so both
    // low-rate header variants are covered.
    Tool("lame --quiet -b 64 --resample 22.05 " + wav + " " + P("r22.mp3"));
    Tool("lame --quiet -b 32 --resample 8 " + wav + " " + P("r8.mp3"));
    Tool("lame --quiet -V 2 " + wav + " " + P("vbr.mp3"));
    Tool("lame --quiet -b 192 " + P("loud.wav") + " " + P("loud.mp3"));
    Tool("lame --quiet -t -b 64 " + P("mono.wav") + " " + P("mono.mp3"));
    // When encoding, -t leaves out the Info tag, so the first frame already holds audio and no
    // step returns 4.
    Tool("lame --quiet -t -b 128 " + wav + " " + P("notag.mp3"));
    Tool("ffmpeg -loglevel error -y -i " + wav + " -c:a mp2 -b:a 192k -f mp2 " + P("tone.mp2"));
    // With --decode, -t means something else: no WAV header is written, so the .raw files are bare
    // samples.
    for (const char* name : {"b128.mp3", "r22.mp3", "r8.mp3", "loud.mp3"})
      Tool("lame --quiet --decode -t " + P(name) + " " + P(std::string(name) + ".raw"));
    Tool("lame --quiet --mp2input --decode -t " + P("tone.mp2") + " " + P("tone.mp2.raw"));
  }
  static void TearDownTestSuite() {
    delete _tmp;
    _tmp = nullptr;
  }
  static std::string P(const std::string& name) { return _tmp->Path(name); }

  // Owned by the suite rather than by a test; P() works only between set-up and tear-down.
  static testing_fs::TempFolder* _tmp;
};
testing_fs::TempFolder* MpegDecoderTest::_tmp = nullptr;

std::unique_ptr<MPEG::Decoder> NewDecoder() { return std::unique_ptr<MPEG::Decoder>(MPEG::Decoder::Create(nullptr)); }

// These overloads give DecodeAll one signature for four sample types; `two` selects Decode2, for
// which c and w count frames instead of values.
int Call(MPEG::Decoder& d, const void* p, unsigned n, short* o, unsigned c, unsigned& w, unsigned& k, bool two) {
  return two ? d.Decode2(p, n, o, c, w, k) : d.Decode(p, n, o, c, w, k);
}
int Call(MPEG::Decoder& d, const void* p, unsigned n, int* o, unsigned c, unsigned& w, unsigned& k, bool two) {
  return two ? d.Decode2(p, n, o, c, w, k) : d.Decode(p, n, o, c, w, k);
}
int Call(MPEG::Decoder& d, const void* p, unsigned n, float* o, unsigned c, unsigned& w, unsigned& k, bool two) {
  // The floating-point forms report no clip count, so it is zeroed here to keep the sum in
  // DecodeAll defined.
  k = 0;
  return two ? d.Decode2(p, n, o, c, w) : d.Decode(p, n, o, c, w);
}
int Call(MPEG::Decoder& d, const void* p, unsigned n, double* o, unsigned c, unsigned& w, unsigned& k, bool two) {
  k = 0;
  return two ? d.Decode2(p, n, o, c, w) : d.Decode(p, n, o, c, w);
}

// Everything the decoder gives for the bytes fed in portions; `values` counts what one call
// may write (frames for the two-channel form).
template <class T>
std::vector<T> DecodeAll(const std::vector<uint8_t>& bytes, unsigned& clipped, bool two = false,
                         size_t portion = 3000, unsigned capacity = 4000) {
  auto d = NewDecoder();
  // The buffer holds values, while capacity counts frames in the two-channel form: 1000 frames
  // need 2000 values.
  std::vector<T> out, buf(capacity * (two ? 2 : 1));
  clipped = 0;
  for (size_t at = 0;;) {
    // At the end of the stream n becomes 0 and the loop goes on with empty calls, which draw out
    // what the decoder still has buffered.
    const size_t n = std::min(portion, bytes.size() - at);
    unsigned written = 0, clips = 0;
    const int code = Call(*d, n ? &bytes[at] : nullptr, unsigned(n), buf.data(), capacity, written, clips, two);
    at += n;
    EXPECT_NE(code, 0);
    EXPECT_LE(written, capacity);
    out.insert(out.end(), buf.begin(), buf.begin() + written * (two ? 2 : 1));
    clipped += clips;
    // Only an empty call may end the loop by writing nothing. A call with input can also write
    // nothing, for instance while a frame is incomplete, and stopping there would cut the output
    // short.
    if ((n == 0 && written == 0) || code == 0) break;
  }
  return out;
}

// The largest difference between ours and ref at the best shift of ours within ±2304 frames.
int BestShiftMaxDiff(const std::vector<double>& ours, const std::vector<int16_t>& ref, unsigned channels) {
  // The shift is searched on at most 4096 values from the middle, away from the start and end of
  // the sound. For a reference of 264600 values, mid is 132300 - 2048 = 130252.
  const long probe = std::min<long>(4096, long(ref.size()) / 2);
  const long mid = long(ref.size()) / 2 - probe / 2;
  long best = 0;
  double bestErr = 1e300;
  for (long shift = -2304; shift <= 2304; ++shift) {
    double err = 0;
    // The inner loop stops once err reaches bestErr, since such a shift can no longer win; this
    // keeps 4609 shifts affordable.
    for (long i = mid; i < mid + probe && err < bestErr; ++i) {
      // A shift counts frames, so it is multiplied by the channel count; left values are then
      // never compared with right ones.
      const long j = i + shift * long(channels);
      // A probe position outside our output costs 1e300, which is not below the starting bestErr,
      // so a shift that leaves the data is not chosen.
      err = j < 0 || j >= long(ours.size()) ? 1e300 : std::max(err, std::abs(ours[j] - ref[i]));
    }
    if (err < bestErr) bestErr = err, best = shift;
  }
  double worst = 0;
  long overlap = 0;
  for (long i = 0; i < long(ref.size()); ++i) {
    const long j = i + best * long(channels);
    if (j < 0 || j >= long(ours.size())) continue;
    worst = std::max(worst, std::abs(ours[j] - ref[i]));
    ++overlap;
  }
  // Values without a partner were skipped above, so a decode that stopped early could still show a
  // tiny difference; requiring 90% overlap catches it. The largest shift, 2304 of 132300 frames,
  // costs under 2%.
  EXPECT_GT(overlap, long(ref.size()) * 9 / 10) << "shift " << best;
  // The small subtraction absorbs floating-point noise: 1.0000000001 still reports 1, while 1.2
  // reports 2.
  return int(std::ceil(worst - 1e-9));
}

// Values brought to the 16-bit scale and rounded and clipped as 16-bit output is, so one
// measure compares every form with lame's 16-bit decode.
template <class T>
std::vector<double> Scaled(const std::vector<T>& v, double scale) {
  // The clamp matters for float and double, which may exceed full scale: 1.5 times 32768 is 49152
  // and becomes 32767, as in a clipped reference.
  std::vector<double> out(v.size());
  for (size_t i = 0; i < v.size(); ++i)
    out[i] = std::clamp(std::round(double(v[i]) * scale), -32768.0, 32767.0);
  return out;
}

// Splits a stream into its frames with the parser.
std::vector<std::vector<uint8_t>> Frames(const std::vector<uint8_t>& bytes) {
  std::vector<std::vector<uint8_t>> frames;
  MPEG::FrameHeader h;
  for (size_t at = 0; at + 4 <= bytes.size();) {
    // A frame counts only if it lies wholly in the data, so one cut off at the end is left out.
    // The following header is not consulted, which suits unbroken encoder output rather than
    // streams with junk.
    if (MPEG::ParseFrameHeader(&bytes[at], h) && at + h.frameBytes <= bytes.size()) {
      frames.emplace_back(bytes.begin() + long(at), bytes.begin() + long(at + h.frameBytes));
      at += h.frameBytes;
    } else {
      // Moving by one byte finds the next header at any alignment.
      ++at;
    }
  }
  return frames;
}

TEST_F(MpegDecoderTest, SixteenBitMatchesLameWithinOneStep) {
  struct Case { const char* file; unsigned channels; };
  // Layer III in MPEG-1, 2 and 2.5, then layer II. The loud file is left to the next test because
  // it must clip.
  const Case cases[] = {{"b128.mp3", 2}, {"r22.mp3", 2}, {"r8.mp3", 2}, {"tone.mp2", 2}};
  for (const auto& c : cases) {
    const auto ref = ReadPcm16(P(std::string(c.file) + ".raw"));
    ASSERT_GT(ref.size(), 1000u) << c.file;
    unsigned clipped;
    const auto ours = DecodeAll<short>(ReadBytes(P(c.file)), clipped);
    EXPECT_LE(BestShiftMaxDiff(Scaled(ours, 1.0), ref, c.channels), 1) << c.file;
    EXPECT_EQ(clipped, 0u) << c.file;
  }
}

TEST_F(MpegDecoderTest, WiderFormsAgreeAtTheirScalesAndCountClips) {
  for (const char* file : {"b128.mp3", "loud.mp3"}) {
    const auto bytes = ReadBytes(P(file));
    const auto ref = ReadPcm16(P(std::string(file) + ".raw"));
    unsigned clips16, clips32, none;
    const auto s16 = DecodeAll<short>(bytes, clips16);
    const auto s32 = DecodeAll<int>(bytes, clips32);
    const auto f32 = DecodeAll<float>(bytes, none);
    // Small portions and a capacity of 1000 force a 2304-value frame across several calls; the
    // size checks below then show that no value is lost or repeated on the way.
    const auto f64 = DecodeAll<double>(bytes, none, false, 777, 1000);
    ASSERT_EQ(s32.size(), s16.size());
    ASSERT_EQ(f32.size(), s16.size());
    ASSERT_EQ(f64.size(), s16.size());
    // 32-bit output is the 16-bit scale times 65536, and floating-point full scale is 1.0, hence
    // the two different factors.
    EXPECT_LE(BestShiftMaxDiff(Scaled(s32, 1.0 / 65536), ref, 2), 1) << file;
    EXPECT_LE(BestShiftMaxDiff(Scaled(f32, 32768.0), ref, 2), 1) << file;
    EXPECT_LE(BestShiftMaxDiff(Scaled(f64, 32768.0), ref, 2), 1) << file;
    const bool loud = std::string(file) == "loud.mp3";
    EXPECT_EQ(clips16 > 0, loud) << file;
    EXPECT_EQ(clips32 > 0, loud) << file;
    size_t railed = 0;
    // The lowest int is written as -2147483647 - 1 because 2147483648 does not fit an int. A value
    // may also land on a rail without being clipped, so the count below is a lower bound, not an
    // equality.
    for (int v : s32) railed += v == 2147483647 || v == -2147483647 - 1;
    EXPECT_GE(railed, clips32) << file;  // every clipped value sits on a rail
  }
}

TEST_F(MpegDecoderTest, SmallCapacityDeliversLeftoverFirst) {
  const auto bytes = ReadBytes(P("notag.mp3"));
  unsigned clipped;
  const auto whole = DecodeAll<short>(bytes, clipped);
  auto d = NewDecoder();
  std::vector<short> part(1000);
  unsigned written = 0;
  // A stereo layer III frame at 44100 Hz gives 1152 x 2 = 2304 values, so this call delivers 1000
  // and 1304 stay behind; the next call takes 1000 of those.
  ASSERT_EQ(d->Decode(bytes.data(), unsigned(bytes.size()), part.data(), 1000, written, clipped), 3);
  ASSERT_EQ(written, 1000u);
  std::vector<short> got(part.begin(), part.end());
  // No new input: the rest of the first frame comes out of the leftover before anything else.
  ASSERT_EQ(d->Decode(nullptr, 0, part.data(), 1000, written, clipped), 3);
  got.insert(got.end(), part.begin(), part.begin() + written);
  ASSERT_EQ(written, 1000u);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), whole.begin()));
}

TEST_F(MpegDecoderTest, FormIsFixedUntilReset) {
  const auto bytes = ReadBytes(P("notag.mp3"));
  auto d = NewDecoder();
  std::vector<short> s(2304);
  std::vector<float> f(2304);
  unsigned written, clipped;
  // 2000 bytes hold several frames of 417 or 418 bytes, so the refusals below cannot be put down
  // to missing input.
  EXPECT_EQ(d->Decode(bytes.data(), 2000, s.data(), 2304, written, clipped), 3);
  EXPECT_EQ(d->Decode(nullptr, 0, f.data(), 2304, written), 0);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(d->Decode2(nullptr, 0, s.data(), 1152, written, clipped), 0);  // two-channel form differs
  EXPECT_EQ(d->ResetDecoder(false), 3);
  // The reset dropped the buffered input along with the form, so the stream is given again from
  // its start.
  EXPECT_EQ(d->Decode(bytes.data(), unsigned(bytes.size()), f.data(), 2304, written), 3);
  EXPECT_EQ(written, 2304u);
}

TEST_F(MpegDecoderTest, TwoChannelFormDoublesMono) {
  const auto bytes = ReadBytes(P("mono.mp3"));
  unsigned clipped;
  const auto mono = DecodeAll<short>(bytes, clipped);
  // A capacity of 1000 frames is below the 1152 of one frame, so the doubled output also has to
  // survive being split between calls.
  const auto both = DecodeAll<short>(bytes, clipped, true, 500, 1000);
  ASSERT_EQ(both.size(), mono.size() * 2);
  // Output comes in whole frames: encoder delay and padding are reported in StreamInfo but not
  // trimmed from the samples.
  EXPECT_EQ(mono.size() % 1152, 0u);
  for (size_t i = 0; i < mono.size(); ++i) {
    ASSERT_EQ(both[2 * i], mono[i]) << i;
    ASSERT_EQ(both[2 * i + 1], mono[i]) << i;
  }
}

TEST_F(MpegDecoderTest, AppendNothingAndInfoText) {
  auto d = NewDecoder();
  // Empty input is no error: appending nothing succeeds with 3, while a step with nothing to read
  // asks for more with 2.
  EXPECT_EQ(d->Append(nullptr, 0), 3);
  EXPECT_EQ(d->SkipFrame(nullptr, 0), 2);

  struct Case { uint16_t version, layer, mode; uint32_t rate, kbps; const char* text; };
  const Case cases[] = {
      {1, 3, 1, 44100, 128, "MPEG 1.0 layer III 44100Hz joint-stereo 128Kbps"},
      {2, 2, 3, 24000, 64, "MPEG 2.0 layer II 24000Hz mono 64Kbps"},
      {3, 1, 2, 8000, 8, "MPEG 2.5 layer I 8000Hz dual-channel 8Kbps"},
      {0, 0, 0, 0, 0, "MPEG X.X layer Unknown 0Hz stereo 0Kbps"},
      {1, 7, 9, 1, 1, "MPEG 1.0 layer Unknown 1Hz Unknown 1Kbps"},
  };
  for (const auto& c : cases) {
    MPEG::StreamInfo info{};
    info.version = c.version, info.layer = c.layer, info.mode = c.mode, info.sampleRate = c.rate, info.bitRate = c.kbps;
    // The old content shows that the text is replaced, not appended to.
    std::string text = "old";
    EXPECT_TRUE(MPEG::Info2String(info, text));
    EXPECT_EQ(text, c.text);
  }
}

TEST_F(MpegDecoderTest, TagFrameGivesCountDelayAndPadding) {
  const auto bytes = ReadBytes(P("vbr.mp3"));
  auto d = NewDecoder();
  // The first step only reports the first header and does not pass the frame; the second step
  // meets the same frame again and reports it as the tag.
  EXPECT_EQ(d->SkipFrame(bytes.data(), unsigned(bytes.size())), 5);
  EXPECT_EQ(d->SkipFrame(nullptr, 0), 4);
  // This is a reference, not a copy, so the checks after the loop read the structure as the later
  // steps left it.
  const MPEG::StreamInfo& info = *d->GetInfo();
  const auto frames = Frames(bytes);
  // Frames also counts the tag frame, which carries no audio and is not part of the tag's own
  // total.
  EXPECT_EQ(info.totalFrames, int64_t(frames.size()) - 1);
  EXPECT_EQ(info.encoderDelay, 576);
  EXPECT_GT(info.encoderPadding, 0);
  // Delay, padding and frames account for exactly the 3 s of input.
  EXPECT_EQ(info.totalFrames * 1152 - info.encoderDelay - info.encoderPadding, 3 * 44100);
  EXPECT_EQ(d->GetVbrTagData()->frames, info.totalFrames);
  int passed = 0, code;
  while ((code = d->SkipFrame(nullptr, 0)) == 3) ++passed;
  EXPECT_EQ(code, 2);
  EXPECT_EQ(passed, info.totalFrames);
  EXPECT_EQ(info.totalFrames, d->GetInfo()->totalFrames);  // kept while the stream runs
  EXPECT_EQ(info.firstHeaderOffset, 0);
}

TEST_F(MpegDecoderTest, TagFoundInEveryVersion) {
  // MPEG-1, MPEG-2 and MPEG-2.5 place the tag after side information of different sizes.
  for (const char* file : {"b128.mp3", "r22.mp3", "r8.mp3"}) {
    const auto bytes = ReadBytes(P(file));
    auto d = NewDecoder();
    EXPECT_EQ(d->SkipFrame(bytes.data(), unsigned(bytes.size())), 5) << file;
    EXPECT_EQ(d->SkipFrame(nullptr, 0), 4) << file;
    EXPECT_EQ(d->GetInfo()->totalFrames, int64_t(Frames(bytes).size()) - 1) << file;
    // After the tag the next frame is plain audio, with no second first-header step.
    EXPECT_EQ(d->SkipFrame(nullptr, 0), 3) << file;
  }
}

TEST_F(MpegDecoderTest, DetectFrameFindsARunAfterJunk) {
  const auto frames = Frames(ReadBytes(P("notag.mp3")));
  ASSERT_GT(frames.size(), 20u);
  std::vector<uint8_t> block(100, 0);
  for (int i = 10; i < 13; ++i) block.insert(block.end(), frames[i].begin(), frames[i].end());
  auto d = NewDecoder();
  // The preset differs from the right answer, so a call that left offset untouched would fail.
  unsigned offset = 99;
  EXPECT_EQ(d->DetectFrame(block.data(), unsigned(block.size()), offset, 3), 3);
  EXPECT_EQ(offset, 100u);
  // The block ends after three frames, so a run of five is neither found nor ruled out, and the
  // answer is 2 rather than a failure.
  EXPECT_EQ(d->DetectFrame(block.data(), unsigned(block.size()), offset, 5), 2);
  EXPECT_EQ(d->DetectFrame(block.data(), unsigned(block.size()), offset, 0), 3);  // below 2: 3
  EXPECT_EQ(offset, 100u);
  // A frame whose side information claims 511 big values; its body holds no sync byte.
  std::vector<uint8_t> bad(frames[3].size(), 0);
  // Only the four header bytes are kept, so the header still parses with the right length and the
  // damage lies in the side information alone.
  std::copy(frames[3].begin(), frames[3].begin() + 4, bad.begin());
  bad[4 + 4] = 0xFF;  // big_values of granule 0, channel 0: bits 32-40 of the side information
  // big_values has nine bits: the eight of 0xFF and the top one of 0x80 make 511, above the 288
  // pairs that fit in 576 lines. 0xFF 0x80 is no sync either, since the second byte would need its
  // top three bits set.
  bad[4 + 5] = 0x80;
  std::vector<uint8_t> damaged(50, 0x00);
  damaged.insert(damaged.end(), bad.begin(), bad.end());
  damaged.insert(damaged.end(), block.begin() + 100, block.end());
  // This confirms the premise: the header is accepted and the frame behind it refused, so the
  // detection below cannot rest on headers alone.
  auto probe = NewDecoder();
  ASSERT_EQ(probe->SkipFrame(damaged.data(), unsigned(damaged.size())), 5);
  ASSERT_EQ(probe->SkipFrame(nullptr, 0), 1);
  EXPECT_EQ(d->DetectFrame(damaged.data(), unsigned(damaged.size()), offset, 3), 3);
  // The damaged frame starts at 50 and has the right length, yet the run has to begin at the frame
  // after it.
  EXPECT_EQ(offset, 50 + bad.size());
  EXPECT_EQ(d->DetectFrame(nullptr, 0, offset, 3), 2);
  EXPECT_EQ(d->GetInfo()->sampleRate, 0u);  // left reset
}

TEST_F(MpegDecoderTest, PrimedResetContinuesTheStream) {
  const auto bytes = ReadBytes(P("notag.mp3"));
  const auto frames = Frames(bytes);
  auto d = NewDecoder();
  ASSERT_EQ(d->SkipFrame(bytes.data(), unsigned(bytes.size())), 5);
  ASSERT_EQ(d->SkipFrame(nullptr, 0), 3);
  ASSERT_EQ(d->ResetDecoder(true), 3);
  EXPECT_EQ(d->GetInfo()->sampleRate, 44100u);
  // Mid-stream bytes: no first-header step, the frame is passed at once.
  std::vector<uint8_t> junk = {0xFF, 0xF3, 0x10, 0x00, 7, 7};  // an MPEG-2 header of another stream
  // The false header is valid by itself but does not match the primed MPEG-1 stream, so it has to
  // be passed over. Its four bytes and two more put the real frame at offset 6.
  junk.insert(junk.end(), frames[5].begin(), frames[5].end());
  EXPECT_EQ(d->SkipFrame(junk.data(), unsigned(junk.size())), 3);
  // Both offsets count from the reset, not from the place of frame 5 in its original stream.
  EXPECT_EQ(d->GetInfo()->currentHeaderOffset, 6);
  EXPECT_EQ(d->GetInfo()->firstHeaderOffset, 6);
  EXPECT_EQ(d->ResetDecoder(false), 3);
  EXPECT_EQ(d->GetInfo()->sampleRate, 0u);
}

TEST_F(MpegDecoderTest, ZeroBodyLayerOneFramesDecodeToSilence) {
  // MPEG-1 layer I, no CRC, 32 kbit/s, 44100 Hz, mono: 32-byte frames, every allocation 0.
  std::vector<uint8_t> stream;
  for (int i = 0; i < 6; ++i) {
    // 0x10 selects 32 kbit/s and 44100 Hz without padding: 12 x 32000 / 44100 gives 8 whole slots
    // of 4 bytes, so 28 bytes follow the header.
    const uint8_t header[4] = {0xFF, 0xFF, 0x10, 0xC0};
    stream.insert(stream.end(), header, header + 4);
    stream.resize(stream.size() + 28, 0);
  }
  unsigned clipped;
  const auto pcm = DecodeAll<short>(stream, clipped);
  // All six frames must come out, also the last one, which has no following header to confirm it.
  EXPECT_EQ(pcm.size(), 6u * 384);
  EXPECT_TRUE(std::all_of(pcm.begin(), pcm.end(), [](short v) { return v == 0; }));
  auto d = NewDecoder();
  d->SkipFrame(stream.data(), unsigned(stream.size()));
  EXPECT_EQ(d->GetInfo()->layer, 1);
  EXPECT_EQ(d->GetInfo()->frameBytes, 32u);
  EXPECT_EQ(d->GetInfo()->samplesPerFrame, 384u);
  // Only layer III lets a frame's audio data begin in earlier frames.
  EXPECT_EQ(d->AudioPrecedesFrames(), 0);
}

// Every code and frame position the decoder reports over a stream fed in blocks of `block`
// bytes; in place, each block is overwritten once the decoder asks for more.
std::vector<std::tuple<int, int64_t, uint32_t, int>> Walk(const std::vector<uint8_t>& bytes, size_t block, bool inPlace) {
  auto d = NewDecoder();
  std::vector<std::tuple<int, int64_t, uint32_t, int>> seen;
  std::vector<uint8_t> buffer;
  for (size_t at = 0; at < bytes.size(); at += block) {
    buffer.assign(bytes.begin() + std::ptrdiff_t(at), bytes.begin() + std::ptrdiff_t(std::min(bytes.size(), at + block)));
    const unsigned n = unsigned(buffer.size());
    for (int code = inPlace ? d->SkipFrameInPlace(buffer.data(), n) : d->SkipFrame(buffer.data(), n);;
         code = inPlace ? d->SkipFrameInPlace(nullptr, 0) : d->SkipFrame(nullptr, 0)) {
      // Requests for more are not recorded: their number depends on the block size, and with them
      // walks over different blocks could not be compared.
      if (code == MPEG::kNeedMore) break;
      seen.emplace_back(code, d->GetInfo()->currentHeaderOffset, d->GetInfo()->frameBytes, d->AudioPrecedesFrames());
    }
    // A decoder still reading from the old block would now see other bytes, and its codes or
    // offsets would differ from the copying walk.
    std::fill(buffer.begin(), buffer.end(), 0xFF);  // the caller's block is gone
  }
  return seen;
}

TEST_F(MpegDecoderTest, ReadingInPlaceFindsWhatCopyingFinds) {
  // A tagged VBR stream with junk, a false sync and a cut frame between frames: every frame
  // straddles some block boundary for one of the sizes.
  const auto vbr = ReadBytes(P("vbr.mp3"));
  const auto frames = Frames(ReadBytes(P("notag.mp3")));
  std::vector<uint8_t> stream(vbr.begin(), vbr.begin() + 20000);
  // 0xFF 0xFB looks like an MPEG-1 layer III sync, but the following 1 gives bit-rate index 0,
  // which names no fixed rate.
  stream.insert(stream.end(), {0, 0, 0xFF, 0xFB, 1, 2, 3});
  // This header is genuine, but the frame stops after 100 bytes, so the length it states points
  // into the middle of later data.
  stream.insert(stream.end(), frames[7].begin(), frames[7].begin() + 100);
  for (size_t i = 8; i < 20; ++i) stream.insert(stream.end(), frames[i].begin(), frames[i].end());
  const auto copying = Walk(stream, 16384, false);
  ASSERT_GT(copying.size(), 40u);
  // Blocks of 1 and 3 bytes split even the headers, 417 is one of the two frame lengths at 128
  // kbit/s, and the last size takes the whole stream at once.
  for (size_t block : {1, 3, 100, 417, 1000, 4096, 16384, 1 << 20}) {
    EXPECT_EQ(Walk(stream, block, false), copying) << "copying, blocks of " << block;
    EXPECT_EQ(Walk(stream, block, true), copying) << "in place, blocks of " << block;
  }
  // Copying calls may follow in-place ones: the unread rest of the block is taken over first.
  auto d = NewDecoder();
  std::vector<uint8_t> first(stream.begin(), stream.begin() + 5000);
  ASSERT_NE(MPEG::kNeedMore, d->SkipFrameInPlace(first.data(), unsigned(first.size())));
  ASSERT_NE(MPEG::kNeedMore, d->SkipFrameInPlace(nullptr, 0));
  ASSERT_NE(MPEG::kNeedMore, d->SkipFrameInPlace(nullptr, 0));
  std::vector<uint8_t> rest(stream.begin() + 5000, stream.end());
  size_t left = 0;
  for (int code = d->SkipFrame(rest.data(), unsigned(rest.size())); code != MPEG::kNeedMore; code = d->SkipFrame(nullptr, 0)) ++left;
  // Three steps were taken in place before the switch; together with the copied ones they must
  // neither miss nor repeat a frame.
  EXPECT_EQ(3 + left, copying.size());
}

// Both overloads list the same properties in the same order, so a StreamInfo and a FrameHeader can
// be compared whole. Offsets and tag values are left out, as a single header does not contain
// them.
std::array<uint32_t, 15> Described(const MPEG::StreamInfo& i) {
  return {i.sampleRate, i.sampleRateIndex, i.channels, i.frameBytes, i.samplesPerFrame, i.version,
          i.layer, i.mode, i.modeExtension, i.flags, i.bitRate, i.bitRateIndex, i.privateBit,
          i.emphasis, i.paddingBytes};
}

std::array<uint32_t, 15> Described(const MPEG::FrameHeader& h) {
  return {h.sampleRate, h.sampleRateIndex, h.channels, h.frameBytes, h.samplesPerFrame, h.version,
          h.layer, h.mode, h.modeExtension, h.copyright | (h.original << 1) | (h.crc ? 4u : 0u),
          h.bitRate, h.bitRateIndex, h.privateBit, h.emphasis, h.padding * (h.layer == 1 ? 4u : 1u)};
}

// After every step the description is that of the header just met, whatever changed since the
// one before (padding alone, bit rate, mode extension), also after a reset into another stream.
TEST_F(MpegDecoderTest, DescriptionFollowsEveryHeader) {
  // One decoder serves all the files, and the first returns at the end, so anything a reset left
  // over from another stream would show.
  auto d = NewDecoder();
  for (const char* name : {"vbr.mp3", "b128.mp3", "r8.mp3", "tone.mp2", "vbr.mp3"}) {
    const auto bytes = ReadBytes(P(name));
    d->ResetDecoder(false);
    std::set<uint32_t> rates, lengths;
    size_t steps = 0;
    for (int code = d->SkipFrame(bytes.data(), unsigned(bytes.size())); code != MPEG::kNeedMore;
         code = d->SkipFrame(nullptr, 0), ++steps) {
      ASSERT_NE(code, MPEG::kFailure) << name;
      const MPEG::StreamInfo& info = *d->GetInfo();
      MPEG::FrameHeader h;
      // The whole file is given after a reset, so currentHeaderOffset is also an index into bytes.
      ASSERT_TRUE(MPEG::ParseFrameHeader(&bytes[size_t(info.currentHeaderOffset)], h)) << name;
      ASSERT_EQ(Described(info), Described(h)) << name << " at " << info.currentHeaderOffset;
      rates.insert(info.bitRate);
      lengths.insert(info.frameBytes);
    }
    EXPECT_GT(steps, 30u) << name;
    if (std::string(name) == "vbr.mp3") {
      EXPECT_GT(rates.size(), 2u);
    }
    if (std::string(name) == "b128.mp3") {
      // 144 x 128000 / 44100 is 417.96, so frames have 417 bytes, or 418 with padding; both must
      // be seen.
      EXPECT_EQ(lengths, (std::set<uint32_t>{417, 418}));
    }
  }
}

TEST_F(MpegDecoderTest, ReservoirCountFollowsMainDataBegin) {
  const auto bytes = ReadBytes(P("notag.mp3"));
  auto d = NewDecoder();
  int code = d->SkipFrame(bytes.data(), unsigned(bytes.size()));
  int most = 0;
  while ((code = d->SkipFrame(nullptr, 0)) == 3) most = std::max(most, d->AudioPrecedesFrames());
  EXPECT_GE(most, 1);  // a 128 kbit/s stream borrows from the frame before
  // main_data_begin has nine bits and reaches back at most 511 bytes. A 417-byte frame keeps 381
  // after its header and 32 bytes of side information, so two earlier frames always suffice.
  EXPECT_LE(most, 2);
}

TEST_F(MpegDecoderTest, DamagedInputNeverCrashes) {
  const auto bytes = ReadBytes(P("b128.mp3"));
  // A fixed seed repeats the same noise and portion sizes, so a failure can be reproduced.
  std::mt19937 rng(7);
  std::vector<uint8_t> noise(20000);
  for (auto& b : noise) b = uint8_t(rng());
  std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + 5000);  // ends inside a frame
  std::vector<uint8_t> spliced = bytes;
  // The step of 997 bytes is no multiple of the frame length, so the flipped bytes fall on
  // different parts of the frames.
  for (size_t i = 3000; i < spliced.size(); i += 997) spliced[i] ^= 0x5A;
  for (const auto* input : {&noise, &cut, &spliced}) {
    auto d = NewDecoder();
    std::vector<short> out(5000);
    unsigned written, clipped;
    size_t at = 0;
    // The guard bounds the loop should the decoder keep returning 1 or 3 without using up its
    // input.
    for (int guard = 0; guard < 10000; ++guard) {
      const size_t n = std::min<size_t>(1 + rng() % 700, input->size() - at);
      const int code = d->Decode(n ? input->data() + at : nullptr, unsigned(n), out.data(), 5000, written, clipped);
      at += n;
      // 4 and 5 belong to the frame steps; Decode must not return them, although b128.mp3 begins
      // with a tag.
      ASSERT_TRUE(code == 0 || code == 1 || code == 2 || code == 3) << code;
      ASSERT_LE(written, 5000u);
      if (n == 0 && (code == 2 || code == 0)) break;
    }
    unsigned offset;
    // Detection runs on the decoder just used, in whatever state the damaged input left it, and
    // may not report a bad frame.
    const int found = d->DetectFrame(input->data(), unsigned(input->size()), offset, 3);
    EXPECT_TRUE(found == 0 || found == 2 || found == 3);
  }
}

}  // namespace
