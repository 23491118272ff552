// MPEG decoding and the resampler stage beside their anchors, timed alternately in one run:
// MPEG::Decoder to 16-bit against libavcodec's mp3float driven directly (parser, send/receive,
// float to 16-bit interleave) over the same 600 s 128 kbit/s stereo MP3 made by lame at start;
// the resampler stage (44.1 to 48 kHz stereo float) against dsp::AudioResamplerSoX fed the same
// 1024-frame blocks. The counter speed_vs_anchor is anchor time / our time.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "dsp/audio_resampler.h"
#include "media/mpeg/mpeg_decoder.h"
#include "media/processing/audio_stream_resampler.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

using Clock = std::chrono::steady_clock;

// The 600 s MP3, made once.
const std::vector<uint8_t>& Mp3() {
  static const std::vector<uint8_t> bytes = [] {
    // mkdtemp writes the real name over the X's in place, so dir has to be a mutable string.
    std::string dir = (std::filesystem::temp_directory_path() / "velmar_bench_XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    const std::string wav = dir + "/a.wav", mp3 = dir + "/a.mp3";
    const std::string make = "sox -n -r 44100 -c 2 -b 16 " + wav +
                             " synth 600 sine 220-3520 sine 330 gain -6 >/dev/null 2>&1 && lame --quiet -b 128 " +
                             wav + " " + mp3;
    if (std::system(make.c_str()) != 0) throw std::runtime_error("sox/lame failed: " + make);
    // The whole file, about 600 * 128000 / 8 = 9.6 MB, is read into memory before the folder is
    // removed, so no disk access falls into the timed passes.
    std::ifstream in(mp3, std::ios::binary);
    std::vector<uint8_t> out{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::filesystem::remove_all(dir);
    return out;
  }();
  return bytes;
}

size_t DecodeOurs(const std::vector<uint8_t>& mp3, std::vector<short>& pcm) {
  std::unique_ptr<MPEG::Decoder> dec(MPEG::Decoder::Create(nullptr));
  size_t total = 0, at = 0;
  // Input goes in by 64 KiB pieces, and at moves on by the full piece whatever was written. Once
  // the input is used up, n is 0 and calls with a null pointer fetch what the decoder still holds,
  // until one writes nothing. A code of 0 ends the run early. Each call overwrites pcm; only the
  // count is kept.
  for (;;) {
    const size_t n = std::min<size_t>(65536, mp3.size() - at);
    unsigned written = 0, clipped = 0;
    const int code = dec->Decode(n ? &mp3[at] : nullptr, unsigned(n), pcm.data(), unsigned(pcm.size()), written, clipped);
    at += n;
    total += written;
    if ((n == 0 && written == 0) || code == 0) return total;
  }
}

short ToShort(float x) {
  const float v = x * 32768.0f;
  return v >= 32767.0f ? short(32767) : v <= -32768.0f ? short(-32768) : short(std::lrintf(v));
}

size_t DecodeAnchor(const std::vector<uint8_t>& mp3, std::vector<short>& pcm) {
  // FFmpeg has more than one MP3 decoder. Choosing by name gets the one with planar float output,
  // which the cast in receive depends on.
  const AVCodec* codec = avcodec_find_decoder_by_name("mp3float");
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  avcodec_open2(ctx, codec, nullptr);
  AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_MP3);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  // libavcodec's bit readers may read past the end of the data, so it requires this many zeroed
  // bytes after it.
  std::vector<uint8_t> padded(mp3.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  std::copy(mp3.begin(), mp3.end(), padded.begin());
  size_t total = 0;
  auto receive = [&] {
    while (avcodec_receive_frame(ctx, frame) == 0) {
      const int ch = frame->ch_layout.nb_channels;
      for (int i = 0; i < frame->nb_samples; ++i)
        for (int c = 0; c < ch; ++c)
          pcm[(size_t(i) * ch + c) % pcm.size()] = ToShort(reinterpret_cast<const float*>(frame->extended_data[c])[i]);
      // Counts single values over all channels, so one stereo frame adds 2304.
      total += size_t(frame->nb_samples) * ch;
    }
  };
  const uint8_t* data = padded.data();
  int left = int(mp3.size());
  while (left > 0) {
    // The parser returns how many bytes it took and sets a packet size of 0 while a frame is still
    // incomplete. The packet data lies in padded or in the parser's own buffer and is not owned by
    // the packet, so the loop has nothing to release.
    const int used = av_parser_parse2(parser, ctx, &packet->data, &packet->size, data, left,
                                      AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    data += used;
    left -= used;
    if (packet->size > 0 && avcodec_send_packet(ctx, packet) == 0) receive();
  }
  // Empty input tells the parser that the stream has ended, so it gives out a last frame it was
  // still holding.
  av_parser_parse2(parser, ctx, &packet->data, &packet->size, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
  if (packet->size > 0 && avcodec_send_packet(ctx, packet) == 0) receive();
  av_frame_free(&frame);
  av_packet_free(&packet);
  av_parser_close(parser);
  avcodec_free_context(&ctx);
  return total;
}

// Runs both sides once per iteration and reports only ours as the iteration time. The ratio is
// taken from the summed times, so longer passes weigh more. bytesPerRun affects only the
// throughput figure.
template <class Ours, class Anchor>
void Alternate(benchmark::State& state, int64_t bytesPerRun, Ours ours, Anchor anchor) {
  double oursTime = 0, anchorTime = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    ours();
    const auto t1 = Clock::now();
    anchor();
    const auto t2 = Clock::now();
    const double o = std::chrono::duration<double>(t1 - t0).count();
    oursTime += o;
    anchorTime += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(o);
  }
  state.SetBytesProcessed(state.iterations() * bytesPerRun);
  state.counters["speed_vs_anchor"] = anchorTime / oursTime;
}

void BM_MpegDecodeToShort(benchmark::State& state) {
  const auto& mp3 = Mp3();
  // Room for four stereo frames of 1152 samples per channel: 4 * 1152 * 2 = 9216 shorts. Each side
  // has its own buffer.
  std::vector<short> ours(4608 * 2), anchor(4608 * 2);
  size_t a = 0, b = 0;
  Alternate(state, int64_t(mp3.size()), [&] { a = DecodeOurs(mp3, ours); }, [&] { b = DecodeAnchor(mp3, anchor); });
  state.counters["samples_ours"] = double(a);
  state.counters["samples_anchor"] = double(b);
}
BENCHMARK(BM_MpegDecodeToShort)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// A source handing out the same prepared blocks on every pass.
class BlockSource : public media::IMediaSource {
 public:
  // An empty buffer marks the end and repeats on further calls until next is set back to 0.
  media::MediaBuffer GetMediaData() override {
    if (next >= blocks.size()) return media::MediaBuffer();
    return blocks[next++];
  }
  // The suggestions are accepted but change nothing: the blocks keep the format and size they were
  // prepared with.
  media::AudioCodecType SuggestAudioFormat(media::AudioCodecType t, media::MediaStreamID) override { return t; }
  media::VideoCodecType SuggestVideoFormat(media::VideoCodecType t, media::MediaStreamID) override { return t; }
  media::SampleCounter SuggestAudioBufferSampleSize(media::SampleCounter f, media::MediaStreamID) override { return f; }

  std::vector<media::MediaBuffer> blocks;
  size_t next = 0;
};

void BM_ResamplerStage(benchmark::State& state) {
  // Integer division gives 2646000 / 1024 = 2583 whole blocks, just under 60 s.
  constexpr size_t kBlocks = 44100 * 60 / 1024, kFrames = 1024;
  const media::MediaStreamID id(L"bench");
  auto format = std::make_shared<const media::AudioFormat>(media::AudioCodecPCM32Float, 44100, 2, nullptr);
  auto source = std::make_shared<BlockSource>();
  std::vector<std::vector<float>> raw(kBlocks, std::vector<float>(kFrames * 2));
  for (size_t b = 0; b < kBlocks; ++b) {
    for (size_t i = 0; i < kFrames; ++i)
      raw[b][2 * i] = raw[b][2 * i + 1] = 0.5f * std::sin(float(b * kFrames + i) * 0.0627f);
    media::MediaBuffer unit;
    unit.audio = media::AudioBuffer::Allocate(format, media::SampleCounter(kFrames));
    unit.audio->PutAudioSamplesToBufferInterleaved(raw[b].data(), media::SampleCounter(0), media::SampleCounter(kFrames));
    // This is the id our side selects below, which ties the blocks to the stream being processed.
    unit.streamId = id;
    source->blocks.push_back(unit);
  }
  auto ours = [&] {
    auto rs = media::CreateAudioStreamResampler();
    rs->ConnectMediaSource(source);
    rs->SelectStreamToProcess(id, media::MediaTypeAudio);
    rs->SuggestAudioFormat(media::AudioCodecPCM32Float, id);
    rs->SetupResampling(2, 44100, 48000);
    // The source is shared by all passes and was left at its end by the last one. Without this
    // rewind, later passes would have nothing to resample.
    source->next = 0;
    while (!rs->GetMediaData().IsEmpty()) {
    }
  };
  auto anchor = [&] {
    auto rs = dsp::CreateAudioResamplerSoX();
    rs->SetPcmInFormat(44100, 2, 32, true);
    rs->SetPcmOutFormat(48000, 2, 32, true);
    rs->Start(0, false, 2.0);
    for (const auto& block : raw) {
      rs->Put(block.data(), kFrames);
      // Takes output in multiples of 1024 and leaves the rest for the next round: 2300 available
      // gives 2048 and keeps 252.
      const unsigned long n = rs->GetAvailableOutputSamples() / 1024 * 1024;
      if (n > 0) {
        benchmark::DoNotOptimize(rs->GetPtrToOutSamples(n));
        // The samples are dropped only after the pointer to them has been used.
        rs->DropSamples(n);
      }
    }
  };
  Alternate(state, int64_t(kBlocks * kFrames * 2 * sizeof(float)), ours, anchor);
}
BENCHMARK(BM_ResamplerStage)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
