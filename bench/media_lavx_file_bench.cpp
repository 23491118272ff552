// The FFmpeg-backed file beside FFmpeg driven directly, timed alternately in one run: a 600 s
// stereo 44.1 kHz AAC (made by ffmpeg at start) decoded to 16-bit interleaved PCM, through the
// file (open, set up 16-bit streaming, every unit of GetMediaData) against libavformat +
// libavcodec with a plain float-to-16-bit loop. The counter speed_vs_anchor is anchor time / our
// time, both in thread CPU time so a busy machine's scheduling weighs on neither side.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cmath>
#include <ctime>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "base/fsapi.h"
#include "media/file/lavx_media_file.h"

#include "media_bench_ratio.h"

namespace {

using media_bench::ThreadSeconds;

// The order of the members matters: dir refers into folder, so folder has to be declared, and thus
// built, before it. Both are ready when the constructor body uses dir, and path is filled only
// there.
struct AacFile {
  AacFile() {
    path = dir + "/a.m4a";
    // Two mono tones, 220 Hz and 330 Hz, are merged into one stereo stream, so the channels
    // differ. The output has no other stream, which lets both decoders take stream 0.
    const std::string make = "ffmpeg -nostdin -y -loglevel error -f lavfi -i sine=f=220:sample_rate=44100:d=600 "
                             "-f lavfi -i sine=f=330:sample_rate=44100:d=600 -filter_complex amerge "
                             "-c:a aac -b:a 128k " + path;
    if (std::system(make.c_str()) != 0) throw std::runtime_error("ffmpeg failed: " + make);
  }
  media_bench::BenchFolder folder;
  const std::string& dir = folder.dir;
  std::string path;
};

// The file is made on the first call and kept until exit. If making it throws, the static stays
// unset and the next call tries again.
const std::string& AacPath() {
  static const AacFile file;
  return file.path;
}

// Sample frames delivered.
int64_t DecodeOurs(const std::string& path) {
  fs::IFile* f = fs::fsys->OpenFile(path.c_str(), fs::OpenRead, 0);
  unsigned long size = 0;
  if (!f || !f->GetSize(size)) throw std::runtime_error("cannot open " + path);
  auto file = media::LavxMediaFile::CheckFileAndCreateFileObject(f, std::wstring(path.begin(), path.end()), size, {});
  if (!file) throw std::runtime_error("refused " + path);
  auto pcm16 = std::make_shared<media::AudioFormat>(media::AudioCodecPCM16Fixed, 44100, 2, nullptr);
  if (!file->SetupAudioStreaming(0, pcm16, L"a")) throw std::runtime_error("set-up failed");
  int64_t frames = 0;
  // The first empty unit ends the loop. Only an audio stream was set up, so unit.audio is used
  // without a test.
  for (media::MediaBuffer unit; !(unit = file->GetMediaData()).IsEmpty();) frames += unit.audio->GetNumPcmSamples();
  return frames;
}

// Full scale is 32768, so -1.0 fits exactly while 1.0 gives 32768 and is cut to 32767; 0.5 gives
// 16384. The clamp comes before the cast because converting an out-of-range float to int16_t is
// undefined.
int16_t ToPcm16(float x) {
  const float scaled = std::nearbyint(x * 32768.0f);
  return int16_t(scaled > 32767.0f ? 32767.0f : scaled < -32768.0f ? -32768.0f : scaled);
}

int64_t DecodeAnchor(const std::string& path) {
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0 || avformat_find_stream_info(format, nullptr) < 0)
    throw std::runtime_error("anchor cannot open");
  const AVStream* stream = format->streams[0];
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  AVCodecContext* decoder = avcodec_alloc_context3(codec);
  // This also hands over the codec's extra data, which an MP4 file stores apart from the packets
  // and the AAC decoder needs. It has to happen before avcodec_open2.
  avcodec_parameters_to_context(decoder, stream->codecpar);
  avcodec_open2(decoder, codec, nullptr);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::vector<int16_t> out;
  int64_t frames = 0;
  // Takes frames until the decoder reports that it wants more input or has ended. It runs after
  // each accepted packet, so the decoder has room for the next one.
  auto drain = [&] {
    while (avcodec_receive_frame(decoder, frame) == 0) {
      const int n = frame->nb_samples, channels = frame->ch_layout.nb_channels;
      out.resize(size_t(n) * size_t(channels));
      for (int c = 0; c < channels; ++c) {
        // FFmpeg's AAC decoder delivers planar float, one plane per channel. Sample i of channel c
        // goes to i * channels + c: for stereo, frame 3 of the right channel lands at index 7.
        const auto* plane = reinterpret_cast<const float*>(frame->extended_data[c]);
        for (int i = 0; i < n; ++i) out[size_t(i * channels + c)] = ToPcm16(plane[i]);
      }
      // Nothing reads out afterwards, so without this the compiler could drop the conversion being
      // timed.
      benchmark::DoNotOptimize(out.data());
      frames += n;
      av_frame_unref(frame);
    }
  };
  while (av_read_frame(format, packet) >= 0) {
    if (packet->stream_index == 0 && avcodec_send_packet(decoder, packet) == 0) drain();
    av_packet_unref(packet);
  }
  // A null packet switches the decoder to draining, so the last drain also gets the frames it
  // still held back.
  avcodec_send_packet(decoder, nullptr);
  drain();
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&decoder);
  avformat_close_input(&format);
  return frames;
}

void BM_LavxFileAac600s(benchmark::State& state) {
  const std::string& path = AacPath();
  DecodeAnchor(path);  // into the page cache
  double oursTime = 0, anchorTime = 0;
  int64_t ours = 0, theirs = 0;
  for (auto _ : state) {
    const double t0 = ThreadSeconds();
    ours = DecodeOurs(path);
    const double t1 = ThreadSeconds();
    theirs = DecodeAnchor(path);
    const double t2 = ThreadSeconds();
    // t1 ends one side and starts the other, so no time falls between the two.
    oursTime += t1 - t0;
    anchorTime += t2 - t1;
    state.SetIterationTime(t1 - t0);
  }
  state.SetItemsProcessed(state.iterations() * ours);
  state.counters["frames_ours"] = double(ours);
  state.counters["frames_anchor"] = double(theirs);
  state.counters["speed_vs_anchor"] = anchorTime / oursTime;
}
BENCHMARK(BM_LavxFileAac600s)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
