// Decoding for the FFmpeg-backed file: one demuxer feeds every set-up stream's decoder; packets
// of the other set-up streams wait in their queues, packets of streams nobody plays are dropped.
#include <algorithm>

extern "C" {
#include <libswscale/swscale.h>
}

#include "base/clocks.h"
#include "media/file/lavx_format_map.h"
#include "media/file/lavx_media_file.h"

namespace media {

namespace {

ratio::NaturalRatio32 Reduced(uint64_t num, uint64_t den) {
  // Both fit 32 bits after reduction or the preroll is refused.
  uint64_t a = num, b = den;
  while (b != 0) {
    const uint64_t t = a % b;
    a = b;
    b = t;
  }
  if (a > 1) num /= a, den /= a;
  if (num > UINT32_MAX || den > UINT32_MAX) return {};
  return ratio::NaturalRatio32(uint32_t(num), uint32_t(den));
}

// Samples of decoding a seek starts before its point. A stream that names a preroll (Opus: 80 ms)
// gets a second: the named preroll only brings the output near the straight decode, which CELT
// frames meet exactly after about 32 frames and SILK to within half a 16-bit step after about 50.
// Otherwise two decoder frames for codecs with a short overlap, three for MP3 and AAC; without a
// fixed frame size none: such frames stand alone (FLAC, PCM), or the decoder holds the first one
// back (Vorbis) and the seek finds an earlier start by itself.
int64_t PrerollSamples(AudioCodecType origin, const AVCodecContext& decoder) {
  if (decoder.seek_preroll > 0) return std::max(decoder.seek_preroll, decoder.sample_rate);
  const int frameSize = decoder.frame_size;
  if (frameSize <= 1) return 0;
  switch (origin) {
    case AudioCodecMP2:
    case AudioCodecAC3:
    case AudioCodecOther:
      return 2 * int64_t(frameSize);
    case AudioCodecMP3:
    case AudioCodecAAC:
      return 3 * int64_t(frameSize);
    default:
      return frameSize;
  }
}

}  // namespace

void LavxStreamState::Release() {
  avcodec_free_context(&decoder);
  packets.clear();
  draining = ended = false;
}

void LavxStreamState::Restart() {
  if (decoder) avcodec_flush_buffers(decoder);
  packets.clear();
  draining = ended = false;
}

// ---- Audio channel --------------------------------------------------------------------------

bool _LavxMediaFile_AudioChannel_Impl::CreateSourceFormat() {
  if (!av.decoder || !originFormat) return false;
  const AudioCodecType pcm = lavx::MatchLavxAudioSampleFmt(av_get_packed_sample_fmt(av.decoder->sample_fmt));
  const int channels = av.decoder->ch_layout.nb_channels;
  const unsigned rate = originFormat->GetSampleFrequency();
  // Channels go into a 32-bit mask when planes are gathered.
  if (!IsPcmAudioType(pcm) || channels <= 0 || channels > 32 || rate == 0 || av.decoder->sample_rate <= 0)
    return false;
  sourceFormat = std::make_shared<AudioFormat>(pcm, rate, unsigned(channels), nullptr);
  decodeSampleFormat = av.decoder->sample_fmt;
  av.preroll =
      Reduced(uint64_t(PrerollSamples(originFormat->GetCodecType(), *av.decoder)), uint64_t(av.decoder->sample_rate));
  return av.preroll.denominator != 0;
}

AudioBufferPtr _LavxMediaFile_AudioChannel_Impl::CopyFrame(AVFrame& frame) {
  if (!sourceFormat || frame.nb_samples <= 0) return {};
  const unsigned channels = sourceFormat->GetNumberOfChannels();
  // Planes and sample size come from the set-up; a frame of another shape would be read past
  // its end.
  if (frame.format != decodeSampleFormat || frame.ch_layout.nb_channels != int(channels)) {
    if (!shapeChangeLogged)
      DbgLogRecord(log, 1, L"LavxMediaFile: frames of another sample format or channel count dropped: \"" +
                               file->GetFilePath() + L"\"");
    shapeChangeLogged = true;
    return {};
  }
  AudioBufferPtr buffer = AudioBuffer::Allocate(sourceFormat, SampleCounter(frame.nb_samples));
  if (!buffer) return {};
  const auto format = AVSampleFormat(frame.format);
  const bool isFloat = format == AV_SAMPLE_FMT_FLT || format == AV_SAMPLE_FMT_DBL ||
                       format == AV_SAMPLE_FMT_FLTP || format == AV_SAMPLE_FMT_DBLP;
  const unsigned bits = unsigned(av_get_bytes_per_sample(format)) * 8;
  const SampleCounter count(frame.nb_samples);
  const SampleCounter put =
      av_sample_fmt_is_planar(format)
          ? buffer->CopyAudioFromMemoryToBuffer(const_cast<const void**>(reinterpret_cast<void**>(frame.extended_data)),
                                                bits, isFloat, count, channels)
          : buffer->PutAudioSamplesToBufferInterleaved(frame.data[0], bits, isFloat, SampleCounter(0), count);
  if (int64_t(put) != int64_t(count)) return {};
  return buffer;
}

bool _LavxMediaFile_AudioChannel_Impl::FrameStart(const AVFrame& frame, int64_t& at) const {
  return sourceFormat && frame.pts != AV_NOPTS_VALUE &&
         ratio::ResampleCounter(frame.pts - av.startTicks, av.timeBase, {1, sourceFormat->GetSampleFrequency()}, at,
                                ratio::RoundDown);
}

void _LavxMediaFile_AudioChannel_Impl::Stamp(AudioBuffer& buffer) {
  buffer.SetAudioPosition(readPosition);
  readPosition = readPosition + buffer.GetNumPcmSamples();
}

AudioBufferPtr _LavxMediaFile_AudioChannel_Impl::CreateAudioBuffer(AVFrame& frame) {
  AudioBufferPtr buffer = CopyFrame(frame);
  if (!buffer) return {};
  if (!readPosition.IsValid()) {
    // Without a timestamp the stream goes on from where it was (0 after a set-up).
    int64_t at = 0;
    if (!FrameStart(frame, at)) at = 0;
    readPosition = AudioPosition(SampleCounter(at), sourceFormat->GetSampleFrequency());
  }
  Stamp(*buffer);
  return buffer;
}

// ---- Video channel --------------------------------------------------------------------------

void _LavxMediaFile_VideoChannel_Impl::ReleaseChannelLavxResources() {
  av.Release();
  sws_freeContext(converter);
  converter = nullptr;
  decodeFormat.reset();
}

bool _LavxMediaFile_VideoChannel_Impl::CreateDecodeFormat() {
  if (!av.decoder || !originFormat) return false;
  const VideoCodecType type = lavx::MatchLavxVideoPixelType(av.decoder->pix_fmt);
  const ratio::NaturalRatio32 period = originFormat->GetFrameRate();
  if (!IsRasterVideoType(type) || av.decoder->width <= 0 || av.decoder->height <= 0 || period.numerator == 0 ||
      period.denominator == 0)
    return false;
  decodeFormat = std::make_shared<VideoFormat>();
  decodeFormat->Setup(type, period, unsigned(av.decoder->width), unsigned(av.decoder->height),
                      originFormat->GetColorSpace());
  return decodeFormat->IsRasterVideoFormat();
}

bool _LavxMediaFile_VideoChannel_Impl::CreateSourceFormat() {
  if (!decodeFormat || !streamingFormat) return false;
  auto made = std::make_shared<VideoFormat>();
  made->Setup(streamingFormat->GetCodecType(), decodeFormat->GetFrameRate(), streamingFormat->GetPixelWidth(),
              streamingFormat->GetPixelHeight(), decodeFormat->GetColorSpace());
  if (!made->IsRasterVideoFormat()) return false;
  sourceFormat = made;
  return true;
}

bool _LavxMediaFile_VideoChannel_Impl::CheckAndCreateResampler() {
  if (!decodeFormat || !sourceFormat || !decodeFormat->IsRasterVideoFormat() || !sourceFormat->IsRasterVideoFormat())
    return false;
  const AVPixelFormat from = lavx::GetLavxVideoPixelType(decodeFormat->GetCodecType());
  const AVPixelFormat to = lavx::GetLavxVideoPixelType(sourceFormat->GetCodecType());
  const unsigned dw = decodeFormat->GetPixelWidth(), dh = decodeFormat->GetPixelHeight();
  const unsigned sw = sourceFormat->GetPixelWidth(), sh = sourceFormat->GetPixelHeight();
  if (from == to && dw == sw && dh == sh) return true;
  converter = sws_getContext(int(dw), int(dh), from, int(sw), int(sh), to, SWS_BILINEAR, nullptr, nullptr, nullptr);
  return converter != nullptr;
}

VideoBufferPtr _LavxMediaFile_VideoChannel_Impl::CreateVideoBuffer(AVFrame& frame) {
  if (!sourceFormat || !decodeFormat) return {};
  VideoBufferPtr buffer = converter ? ResampleToVideoBuffer(frame) : CopyToVideoBuffer(frame);
  if (!buffer) return {};
  if (!readPosition.IsValid()) {
    const int64_t pts = frame.pts != AV_NOPTS_VALUE                    ? frame.pts
                        : frame.best_effort_timestamp != AV_NOPTS_VALUE ? frame.best_effort_timestamp
                                                                        : 0;
    readPosition = VideoPosition(FrameCounter(0), sourceFormat->GetFrameRate());
    int64_t at = 0;
    if (ratio::ResampleCounter(pts - av.startTicks, av.timeBase, sourceFormat->GetFrameRate(), at, ratio::RoundDown))
      readPosition = VideoPosition(FrameCounter(at), sourceFormat->GetFrameRate());
  }
  buffer->SetVideoPosition(readPosition);
  readPosition = readPosition + FrameCounter(1);
  return buffer;
}

VideoBufferPtr _LavxMediaFile_VideoChannel_Impl::CopyToVideoBuffer(AVFrame& frame) {
  VideoBufferPtr buffer = VideoBuffer::Allocate(sourceFormat, VideoBuffer::RasterFrame);
  if (!buffer || frame.width <= 0 || frame.height <= 0) return {};
  unsigned strides[4] = {};
  for (int i = 0; i < 4; ++i) {
    if (frame.linesize[i] < 0) return {};
    strides[i] = unsigned(frame.linesize[i]);
  }
  if (!buffer->PutVideoPixelsToBuffer(lavx::MatchLavxVideoPixelType(AVPixelFormat(frame.format)), frame.data,
                                      strides, unsigned(frame.width), unsigned(frame.height), 0, 0, true))
    return {};
  return buffer;
}

VideoBufferPtr _LavxMediaFile_VideoChannel_Impl::ResampleToVideoBuffer(AVFrame& frame) {
  VideoBufferPtr buffer = VideoBuffer::Allocate(sourceFormat, VideoBuffer::RasterFrame);
  if (!buffer) return {};
  // A picture the converter was not made for is delivered black: the stream keeps its count.
  if (lavx::MatchLavxVideoPixelType(AVPixelFormat(frame.format)) != decodeFormat->GetCodecType() ||
      frame.width != int(decodeFormat->GetPixelWidth()) ||
      frame.height != int(decodeFormat->GetPixelHeight())) {
    buffer->MakeBlack();
    return buffer;
  }
  uint8_t* planes[4] = {};
  int lines[4] = {};
  const unsigned n = std::min(4u, sourceFormat->GetNumberOfPlanes());
  for (unsigned i = 0; i < n; ++i) {
    planes[i] = buffer->GetPlaneMemoryPtr(i);
    lines[i] = int(buffer->GetPlaneLineSize(i));
  }
  if (sws_scale(converter, frame.data, frame.linesize, 0, int(decodeFormat->GetPixelHeight()), planes, lines) < 0)
    buffer->MakeBlack();
  return buffer;
}

// ---- Streaming set-up -----------------------------------------------------------------------

bool LavxMediaFile::_DoOpenAvCodecContext(uint32_t streamIndex, AVCodecContext*& decoder, AVDictionary** options) {
  if (!_formatContext || streamIndex >= _formatContext->nb_streams) return false;
  const AVStream* stream = _formatContext->streams[streamIndex];
  if (!stream || !stream->codecpar) return false;
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (!codec) return false;
  decoder = avcodec_alloc_context3(codec);
  if (!decoder) return false;
  if (avcodec_parameters_to_context(decoder, stream->codecpar) < 0) {
    avcodec_free_context(&decoder);
    return false;
  }
  // Packets and frames carry timestamps in the stream's time base.
  decoder->pkt_timebase = stream->time_base;
  if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) decoder->thread_count = 0;  // FFmpeg's choice
  if (avcodec_open2(decoder, codec, options) < 0) {
    avcodec_free_context(&decoder);
    return false;
  }
  return true;
}

bool LavxMediaFile::_SetupAudioStreamingReader(uint64_t index) {
  auto* c = _GetAudioChannel(index);
  if (!_formatContext || !c) return false;
  c->ReleaseChannelLavxResources();
  if (c->av.streamIndex < 0 || !_DoOpenAvCodecContext(uint32_t(c->av.streamIndex), c->av.decoder, nullptr))
    return false;
  if (!c->CreateSourceFormat()) {
    c->ReleaseChannelLavxResources();
    return false;
  }
  c->shapeChangeLogged = false;
  return true;
}

bool LavxMediaFile::_SetupVideoStreamingReader(uint64_t index) {
  auto* c = _GetVideoChannel(index);
  if (!_formatContext || !c || !c->originFormat) return false;
  c->ReleaseChannelLavxResources();
  if (c->av.streamIndex < 0 || !_DoOpenAvCodecContext(uint32_t(c->av.streamIndex), c->av.decoder, nullptr))
    return false;
  if (!c->CreateDecodeFormat() || !c->CreateSourceFormat() || !c->CheckAndCreateResampler()) {
    c->ReleaseChannelLavxResources();
    return false;
  }
  // One group of pictures at the stream's frame rate; a single picture needs none. (The
  // decoder's own time base stays unset in this FFmpeg.)
  if (c->stillPicture) {
    c->av.preroll = ratio::NaturalRatio32(0, 1);
  } else {
    const AVStream* stream = _formatContext->streams[c->av.streamIndex];
    AVRational rate = stream->avg_frame_rate;
    if (rate.num <= 0 || rate.den <= 0) rate = stream->r_frame_rate;
    const int gop = c->av.decoder->gop_size > 0 ? c->av.decoder->gop_size : 12;
    c->av.preroll = rate.num > 0 && rate.den > 0 ? Reduced(uint64_t(gop) * uint64_t(rate.den), uint64_t(rate.num))
                                                 : ratio::NaturalRatio32();
    if (c->av.preroll.numerator == 0 || c->av.preroll.denominator == 0) {
      c->ReleaseChannelLavxResources();
      return false;
    }
  }
  _LogVideoFormat(index, L"decoder", c->decodeFormat);
  return true;
}

bool LavxMediaFile::_SetupAudioStreamingStart(uint64_t index) {
  auto* c = _GetAudioChannel(index);
  if (!c) return false;
  _SetupAvBuffers();
  c->readPosition.SetInvalid();
  return _packet && _frame;
}

bool LavxMediaFile::_SetupVideoStreamingStart(uint64_t index) {
  auto* c = _GetVideoChannel(index);
  if (!c) return false;
  _SetupAvBuffers();
  c->readPosition.SetInvalid();
  return _packet && _frame;
}

// ---- Reading --------------------------------------------------------------------------------

int LavxMediaFile::_Send(AVCodecContext* decoder, const AVPacket* packet, bool video) {
  const bool timed = video && _statOn;
  if (timed) _statDecoderSnd.Begin(int64_t(hrt::GetClock()));
  const int rc = avcodec_send_packet(decoder, packet);
  if (timed) _statDecoderSnd.End(int64_t(hrt::GetClock()));
  return rc;
}

bool LavxMediaFile::_TryFeedDecoderFromChanQueue(AVCodecContext* decoder, std::deque<MyAvPacket>& queue, bool video) {
  if (queue.empty()) return false;
  const int rc = _Send(decoder, queue.front().get(), video);
  if (rc == AVERROR(EAGAIN)) return true;
  queue.pop_front();
  return rc == 0;
}

void LavxMediaFile::_Enqueue(LavxStreamState& s) {
  s.packets.emplace_back();
  if (s.packets.back().get()) {
    av_packet_move_ref(s.packets.back().get(), _packet);
  } else {
    s.packets.pop_back();  // no memory for a packet: this one is lost, not the file
    av_packet_unref(_packet);
  }
}

bool LavxMediaFile::_TryReadFramesFromFile(MediaType type, uint64_t channelIndex) {
  for (int handled = 0; handled < _packetsPerRead;) {
    const int rc = av_read_frame(_formatContext, _packet);
    if (rc < 0) {
      av_packet_unref(_packet);
      // End of file, or a read error that ends it just the same.
      if (rc != AVERROR(EAGAIN)) _fileAtEnd = true;
      return false;
    }
    const int i = _packet->stream_index;
    const MappingIndexItem item = i >= 0 && size_t(i) < _mapping.size() ? _mapping[size_t(i)] : MappingIndexItem();
    LavxStreamState* s = _StateOf(item.type, item.channelIndex);
    // Nobody plays that stream (or it has ended): its packets would pile up for as long as the
    // file plays.
    if (!s || !s->decoder || s->ended) {
      av_packet_unref(_packet);
      continue;
    }
    ++handled;
    const bool video = item.type == MediaTypeVideo;
    if (item.type == type && item.channelIndex == channelIndex && s->packets.empty()) {
      const int sent = _Send(s->decoder, _packet, video);
      if (sent != AVERROR(EAGAIN)) {
        av_packet_unref(_packet);
        if (sent == 0) return true;
        continue;  // a packet the decoder refuses is dropped
      }
      // The decoder is full: it has frames to give; the packet waits its turn.
      _Enqueue(*s);
      return true;
    }
    _Enqueue(*s);
    if (item.type == type && item.channelIndex == channelIndex) return true;
  }
  return false;
}

bool LavxMediaFile::_ReceiveFrame(LavxStreamState& s, MediaType type, uint64_t index) {
  const bool video = type == MediaTypeVideo;
  const bool timed = video && _statOn;
  for (;;) {
    if (timed) _statDecoderRcv.Begin(int64_t(hrt::GetClock()));
    const int rc = avcodec_receive_frame(s.decoder, _frame);
    if (timed) _statDecoderRcv.End(int64_t(hrt::GetClock()));
    if (rc == 0) return true;
    if (rc == AVERROR_EOF) {
      s.ended = true;
      return false;
    }
    if (rc != AVERROR(EAGAIN)) return false;
    if (!s.packets.empty()) {
      // A refused packet is dropped; the next one is tried.
      _TryFeedDecoderFromChanQueue(s.decoder, s.packets, video);
      continue;
    }
    if (_fileAtEnd) {
      // The demuxer is done: the decoder gives what it still holds, then its end.
      if (s.draining || _Send(s.decoder, nullptr, video) < 0) {
        s.ended = true;
        return false;
      }
      s.draining = true;
      continue;
    }
    if (!_fileRead || !_TryReadFramesFromFile(type, index)) {
      if (_fileAtEnd && _fileRead) continue;
      return false;
    }
  }
}

AudioBufferPtr LavxMediaFile::_TryReadFileAudioData(uint64_t index) {
  auto* c = _GetAudioChannel(index);
  if (!_opened || !_formatContext || !c || !c->av.decoder || !_frame || !_packet) return {};
  if (!c->held.empty()) {
    AudioBufferPtr buffer = std::move(c->held.front());
    c->held.pop_front();
    return buffer;
  }
  if (c->av.ended || (!_fileRead && c->av.packets.empty() && !_fileAtEnd)) return {};
  while (_ReceiveFrame(c->av, MediaTypeAudio, index)) {
    AudioBufferPtr buffer = c->CreateAudioBuffer(*_frame);
    av_frame_unref(_frame);
    if (buffer) return buffer;
  }
  return {};
}

VideoBufferPtr LavxMediaFile::_TryReadFileVideoData(uint64_t index) {
  auto* c = _GetVideoChannel(index);
  if (!_opened || !_formatContext || !c || !c->av.decoder || !_frame || !_packet || c->av.ended) return {};
  if (!_fileRead && c->av.packets.empty() && !_fileAtEnd) return {};
  VideoBufferPtr buffer;
  while (!buffer && _ReceiveFrame(c->av, MediaTypeVideo, index)) {
    if (_statOn) _statResampler.Begin(int64_t(hrt::GetClock()));
    buffer = c->CreateVideoBuffer(*_frame);
    if (_statOn) _statResampler.End(int64_t(hrt::GetClock()));
    av_frame_unref(_frame);
  }
  // A picture is the whole of a still stream. Video has no end unit: an ended stream tells the
  // merge itself not to wait for it, or every call would decode the other streams far ahead.
  if (buffer && c->stillPicture) c->av.ended = true;
  if (c->av.ended) c->endReached = true;
  return buffer;
}

bool LavxMediaFile::_IsStreamAtEnd(uint64_t index) {
  auto* c = _GetAudioChannel(index);
  return c && c->av.ended && c->held.empty();
}

}  // namespace media
