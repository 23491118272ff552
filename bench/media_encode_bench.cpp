// MPEG encoding beside the bare libraries, timed alternately in one run over the same 20 s
// stereo tone in 1152-frame blocks: MPEG::Encoder layer III at 192 kbit/s joint stereo, 44.1 kHz
// (LAME quality 0, as the encoder stage builds it) against lame_encode_buffer_interleaved with
// the same settings, and layer II at 192 kbit/s against twolame_encode_buffer_interleaved. The
// counter speed_vs_anchor is anchor time / our time.
#include <benchmark/benchmark.h>
#include <lame/lame.h>
#include <twolame.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "media/mpeg/mpeg_encoder.h"

namespace {

using Clock = std::chrono::steady_clock;
// An MPEG-1 layer II or layer III frame holds 1152 samples per channel, so each block carries the
// input of one frame.
constexpr unsigned kRate = 44100, kBlock = 1152;

const std::vector<short>& Tone() {
  static const std::vector<short> pcm = [] {
    std::vector<short> out(size_t(kRate) * 20 * 2);
    // Here i counts sample frames, so the loop runs to half the vector's length: 44100 * 20 =
    // 882000 frames in 1764000 shorts. Left and right get the same value.
    for (size_t i = 0; i < out.size() / 2; ++i)
      out[2 * i] = out[2 * i + 1] = short(12000 * std::sin(2 * M_PI * 440.0 * double(i) / kRate));
    return out;
  }();
  return pcm;
}

MPEG::EncoderSettings Settings(unsigned layer) {
  MPEG::EncoderSettings s;
  s.SetDefaults(2);  // the stage's choice for both layers
  s.layer = uint16_t(layer);
  s.inputRate = s.outputRate = kRate;
  s.channels = 2;
  return s;
}

size_t EncodeOurs(unsigned layer) {
  auto enc = MPEG::Encoder::Create(Settings(layer));
  std::vector<unsigned char> out(enc->GetOutputBufferSize(kBlock));
  const auto& pcm = Tone();
  size_t bytes = 0;
  unsigned written = 0;
  // Only whole blocks are encoded: 882000 / 1152 gives 765 blocks and leaves out the last 720
  // frames. The two anchors use the same condition, so change it in all three functions or in
  // none, or the sides get unequal work.
  for (size_t at = 0; at + kBlock <= pcm.size() / 2; at += kBlock) {
    enc->Encode(&pcm[2 * at], kBlock, out.data(), unsigned(out.size()), written);
    bytes += written;
  }
  // Flush overwrites written, which the loop has already added for the last block, so the flushed
  // bytes are added in the return.
  enc->Flush(out.data(), unsigned(out.size()), written);
  return bytes + written;
}

size_t EncodeLame() {
  lame_global_flags* gf = lame_init();
  lame_set_in_samplerate(gf, kRate);
  lame_set_out_samplerate(gf, kRate);
  lame_set_num_channels(gf, 2);
  lame_set_mode(gf, JOINT_STEREO);
  lame_set_brate(gf, 192);
  lame_set_quality(gf, 0);
  lame_set_VBR(gf, vbr_off);
  lame_set_error_protection(gf, 1);
  // LAME otherwise puts an info tag frame before the audio, even at a constant bit rate, and its
  // bytes would count in the result.
  lame_set_bWriteVbrTag(gf, 0);
  lame_init_params(gf);
  // LAME's worst case for one call is 1.25 * 1152 + 7200 = 8640 bytes, so this holds any block and
  // the flush.
  std::vector<unsigned char> out(16384);
  // LAME declares its input pointer non-const but only reads the samples, so the tone stays the
  // same for later passes.
  auto& pcm = const_cast<std::vector<short>&>(Tone());
  size_t bytes = 0;
  // A negative return is an error code; max turns it into zero, where a bare cast to size_t would
  // add a huge number.
  for (size_t at = 0; at + kBlock <= pcm.size() / 2; at += kBlock)
    bytes += size_t(
        std::max(0, lame_encode_buffer_interleaved(gf, &pcm[2 * at], kBlock, out.data(), int(out.size()))));
  bytes += size_t(std::max(0, lame_encode_flush(gf, out.data(), int(out.size()))));
  lame_close(gf);
  return bytes;
}

size_t EncodeTwolame() {
  twolame_options* o = twolame_init();
  twolame_set_in_samplerate(o, kRate);
  twolame_set_out_samplerate(o, kRate);
  twolame_set_num_channels(o, 2);
  twolame_set_mode(o, TWOLAME_JOINT_STEREO);
  twolame_set_bitrate(o, 192);
  twolame_set_psymodel(o, 3);
  twolame_set_error_protection(o, 1);
  twolame_init_params(o);
  std::vector<unsigned char> out(16384);
  const auto& pcm = Tone();
  size_t bytes = 0;
  for (size_t at = 0; at + kBlock <= pcm.size() / 2; at += kBlock)
    bytes += size_t(
        std::max(0, twolame_encode_buffer_interleaved(o, &pcm[2 * at], kBlock, out.data(), int(out.size()))));
  bytes += size_t(std::max(0, twolame_encode_flush(o, out.data(), int(out.size()))));
  twolame_close(&o);
  return bytes;
}

template <class Ours, class Anchor>
void Compare(benchmark::State& state, Ours ours, Anchor anchor) {
  double oursTime = 0, anchorTime = 0;
  size_t a = 0, b = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    a = ours();
    const auto t1 = Clock::now();
    b = anchor();
    const auto t2 = Clock::now();
    const double o = std::chrono::duration<double>(t1 - t0).count();
    oursTime += o;
    anchorTime += std::chrono::duration<double>(t2 - t1).count();
    // UseManualTime makes this the reported time, so the anchor's share shows only in the counter.
    state.SetIterationTime(o);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * Tone().size() * sizeof(short)));
  state.counters["speed_vs_anchor"] = anchorTime / oursTime;
  // Both sizes come from the last pass and show whether the two sides produced comparable output.
  state.counters["bytes_ours"] = double(a);
  state.counters["bytes_anchor"] = double(b);
}

void BM_EncodeLayer3(benchmark::State& state) {
  Compare(
      state, [] { return EncodeOurs(3); }, EncodeLame);
}
void BM_EncodeLayer2(benchmark::State& state) {
  Compare(
      state, [] { return EncodeOurs(2); }, EncodeTwolame);
}

BENCHMARK(BM_EncodeLayer3)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeLayer2)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
