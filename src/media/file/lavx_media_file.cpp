#include "media/file/lavx_media_file.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

extern "C" {
#include <libavutil/log.h>
}

#include "base/clocks.h"
#include "base/utfconv.h"
#include "media/element/media_metadata.h"
#include "media/file/lavx_format_map.h"

namespace media {

const wchar_t* const supported_file_ext[48] = {
    L"WAV",  L"MP2", L"MP3", L"AAC", L"WMA",  L"MPA", L"M4A",  L"AC3",  L"OGG",  L"AIF",  L"AIFF", L"AIFC",
    L"FLAC", L"RA",  L"RMJ", L"RMM", L"RAX",  L"AVI", L"TS",   L"M2TS", L"MPG",  L"MPEG", L"MP4",  L"MOV",
    L"FLV",  L"MPE", L"3GP", L"ASF", L"WMV",  L"SWF", L"WEBM", L"MXF",  L"VOB",  L"RM",   L"RMVB", L"RV",
    L"RMX",  L"BMP", L"GIF", L"JPG", L"JPEG", L"TGA", L"PNG",  L"TIF",  L"TIFF", L"OPUS", L"OGA",  L"AU"};

namespace {

constexpr int kIoBufferSize = 262144;
// Opening looks this far for the streams and their parameters: a large file that holds none
// (zeros named .mp3) is refused at once, not after the demuxer's parser has swallowed all of it.
// The header may be long (an MP4 index at the end); the search for the streams' parameters reads
// packets up to the probe size, and a little more for what the demuxer passes over.
constexpr int64_t kProbeBytes = 5 << 20;
constexpr int64_t kAnalyzeMicroseconds = 5 * int64_t(AV_TIME_BASE);
constexpr uint64_t kHeaderReadBytes = 32 << 20;
constexpr uint64_t kStreamInfoReadBytes = 8 << 20;

std::map<std::wstring, std::wstring>* g_metadataNames = nullptr;

// FFmpeg's messages go nowhere: not to the console, not to the process log.
void DiscardLog(void*, int, const char*, va_list) {}

// Every nested open (playlist entries, segments, references) is refused: the file is the only input.
int RefuseNestedOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

ratio::NaturalRatio32 Reduced(uint32_t num, uint32_t den) {
  ratio::NaturalRatio32 r(num, den);
  r.Reduce();
  return r;
}

ratio::NaturalRatio32 TimeBaseOf(const AVRational& r) {
  return Reduced(r.num > 0 ? uint32_t(r.num) : 0, r.den > 0 ? uint32_t(r.den) : 0);
}

// The file's first timestamp in a stream's time base: positions count from there, so that a
// file whose timestamps start late (encoder delay, transport streams) still plays from 0.
int64_t StartTicks(const AVFormatContext& context, const AVStream& stream, const ratio::NaturalRatio32& timeBase) {
  if (context.start_time == AV_NOPTS_VALUE || context.start_time <= 0 || timeBase.numerator == 0 ||
      timeBase.denominator == 0)
    return 0;
  const AVRational tb{int(timeBase.numerator), int(timeBase.denominator)};
  // The stream that starts the file has the exact value in its own ticks.
  if (stream.start_time != AV_NOPTS_VALUE && av_rescale_q(stream.start_time, tb, AV_TIME_BASE_Q) == context.start_time)
    return stream.start_time;
  return av_rescale_q(context.start_time, AV_TIME_BASE_Q, tb);
}

bool SetUp(const auto& channel) { return channel && channel->chain != nullptr; }

}  // namespace

void RecalculatePosition(const AVRational& from, const ratio::NaturalRatio32& to, int64_t& value,
                         uint32_t alignment) {
  if (value <= 0) {
    value = 0;
    return;
  }
  const __int128 a = from.num, b = from.den, p = to.numerator, q = to.denominator;
  if (!(b == q && a == p)) {
    if (b <= 0 || a < 0 || p == 0 || q == 0) return;
    __int128 v = value;
    if (q % b != 0) {
      v = (v * a * q + (b * p) / 2) / (b * p);
    } else {
      const __int128 k = a * (q / b);
      v = p == 1 ? v * k : (v * k % p == 0 ? v * k / p : (v * k + p - 1) / p);
    }
    value = v > INT64_MAX ? INT64_MAX : int64_t(v);
  }
  if (alignment > 1) value = int64_t(alignment) * ((value + alignment / 2) / alignment);
}

int64_t LavxAudioDurationSamples(const AVStream& stream, int64_t containerDuration, unsigned rate) {
  if (!stream.codecpar || rate == 0) return 0;
  const AVCodecParameters& par = *stream.codecpar;
  const ratio::NaturalRatio32 sample(1, rate);
  // Not rounded to block_align, which counts bytes: 32-bit stereo PCM ends where its last frame
  // does, not on a multiple of 8 samples.
  const uint32_t align = 1;
  int64_t samples = stream.duration == AV_NOPTS_VALUE ? 0 : stream.duration;
  if (samples > 0) {
    RecalculatePosition(stream.time_base, sample, samples, align);
  } else if ((par.codec_id == AV_CODEC_ID_MP2 || par.codec_id == AV_CODEC_ID_MP3) && stream.nb_frames > 0 &&
             par.frame_size > 0) {
    // A count of frames, not of time-base ticks: frame_size samples each.
    samples = stream.nb_frames;
    RecalculatePosition(AVRational{par.frame_size, int(rate)}, sample, samples, align);
  } else if (containerDuration > 0) {
    samples = containerDuration;
    RecalculatePosition(AVRational{1, AV_TIME_BASE}, sample, samples, align);
  } else {
    samples = 0;
  }
  return samples;
}

// ---- Module ---------------------------------------------------------------------------------

namespace impl {

void init_module_lavx_mediafile() {
  av_log_set_callback(DiscardLog);
  g_metadataNames = new std::map<std::wstring, std::wstring>{
      {L"performer", L"Artist"}, {L"artist", L"Author"},       {L"title", L"Title"},
      {L"album", L"Album"},      {L"date", L"Date"},           {L"creation_time", L"Date"},
      {L"comment", L"Comment"}};
}

void term_module_lavx_mediafile() {
  delete g_metadataNames;
  g_metadataNames = nullptr;
  av_log_set_callback(av_log_default_callback);
}

}  // namespace impl

// ---- Construction ---------------------------------------------------------------------------

std::shared_ptr<IMediaFile> LavxMediaFile::CheckFileAndCreateFileObject(
    fs::IFile* file, const std::wstring& path, uint64_t fileSize,
    std::function<bool(uint64_t, void*, uint64_t)>) {
  bool known = false;
  for (const wchar_t* ext : supported_file_ext) known = known || IsFileExtEqual(ext, path);
  if (!known) return nullptr;
  std::shared_ptr<LavxMediaFile> object;
  try {
    object = std::make_shared<LavxMediaFile>(file, path, fileSize);
  } catch (...) {
    // The constructor leaves the file alone when it throws (see there).
    return nullptr;
  }
  if (object->_opened) return object;
  object->_DropFileOpened();  // a refused file's handle stays the caller's
  return nullptr;
}

LavxMediaFile::LavxMediaFile(fs::IFile* file, const std::wstring& path, uint64_t fileSize)
    : MediaFile(nullptr, path, fileSize),
      _statDecoderSnd(L"Statistic (microsec) LavxMediaFile Video DecoderSnd: " + path),
      _statDecoderRcv(L"Statistic (microsec) LavxMediaFile Video DecoderRcv: " + path),
      _statResampler(L"Statistic (microsec) LavxMediaFile Video Resampler : " + path) {
  if (_statOn) {
    const double factor = 1e6 / double(hrt::GetClockFreq());
    _statDecoderSnd.Init(1, factor);
    _statDecoderRcv.Init(1, factor);
    _statResampler.Init(1, factor);
  }
  // The base takes the file only here: a throw while the members were made leaves it the caller's.
  _file = file;
  try {
    _OpenMediaFile();
  } catch (...) {
    // Refused, not thrown: a throw from here on would let the base close the caller's handle.
    _opened = false;
  }
}

LavxMediaFile::~LavxMediaFile() {
  _CloseFileCleanup();
  if (_statOn) {
    _statDecoderSnd.Log();
    _statDecoderRcv.Log();
    _statResampler.Log();
  }
}

void LavxMediaFile::_CloseFileCleanup() {
  _ReleaseAvfmtContextReturnFalse();
  av_packet_free(&_packet);
  av_frame_free(&_frame);
  _mapping.clear();
}

bool LavxMediaFile::_ReleaseAvfmtContextReturnFalse() {
  if (_ioContext) {
    // Nothing may reach the file while the contexts close.
    _ioContext->opaque = nullptr;
    _ioContext->read_packet = nullptr;
    _ioContext->seek = nullptr;
  }
  // With custom I/O the format context leaves the I/O context alone.
  if (_formatContext) avformat_close_input(&_formatContext);
  if (_ioContext) {
    // FFmpeg may have replaced the buffer it was given.
    av_freep(&_ioContext->buffer);
    avio_context_free(&_ioContext);
  }
  _fileAtEnd = false;
  return false;
}

void LavxMediaFile::_SetupAvBuffers() {
  if (!_packet) _packet = av_packet_alloc();
  if (!_frame) _frame = av_frame_alloc();
}

_MediaFile_AudioChannel_Impl* LavxMediaFile::_CreateAudioChannelInfo(uint64_t index) {
  auto* channel = new _LavxMediaFile_AudioChannel_Impl(this, index);
  channel->log = _log;
  return channel;
}

_MediaFile_VideoChannel_Impl* LavxMediaFile::_CreateVideoChannelInfo(uint64_t index) {
  return new _LavxMediaFile_VideoChannel_Impl(this, index);
}

_LavxMediaFile_AudioChannel_Impl* LavxMediaFile::_GetAudioChannel(uint64_t index) const {
  return index < _audioStreams.size() ? static_cast<_LavxMediaFile_AudioChannel_Impl*>(_audioStreams[index].get())
                                      : nullptr;
}

_LavxMediaFile_VideoChannel_Impl* LavxMediaFile::_GetVideoChannel(uint64_t index) const {
  return index < _videoStreams.size() ? static_cast<_LavxMediaFile_VideoChannel_Impl*>(_videoStreams[index].get())
                                      : nullptr;
}

LavxStreamState* LavxMediaFile::_StateOf(MediaType type, uint64_t channelIndex) const {
  if (type == MediaTypeAudio) {
    auto* c = _GetAudioChannel(channelIndex);
    return c ? &c->av : nullptr;
  }
  if (type == MediaTypeVideo) {
    auto* c = _GetVideoChannel(channelIndex);
    return c ? &c->av : nullptr;
  }
  return nullptr;
}

ratio::NaturalRatio32 LavxMediaFile::GetStreamPreroll(MediaType type, uint64_t index) const {
  const LavxStreamState* s = _StateOf(type, index);
  return s && s->decoder ? s->preroll : ratio::NaturalRatio32();
}

size_t LavxMediaFile::GetQueuedPackets(MediaType type, uint64_t index) const {
  const LavxStreamState* s = _StateOf(type, index);
  return s ? s->packets.size() : 0;
}

std::string LavxMediaFile::GetInputFormatName() const {
  return _formatContext && _formatContext->iformat ? _formatContext->iformat->name : "";
}

bool LavxMediaFile::HasVideoConverter(uint64_t index) const {
  auto* c = _GetVideoChannel(index);
  return c && c->converter;
}

// ---- I/O callbacks --------------------------------------------------------------------------

int LavxMediaFile::_avfmt_ReadFile(void* opaque, uint8_t* buffer, int size) {
  auto* self = static_cast<LavxMediaFile*>(opaque);
  if (!self || !self->IsFileOpened() || size < 0) return -1;
  if (self->_opening) {
    if (self->_openingBytesLeft == 0) return AVERROR_EOF;
    size = int(std::min<uint64_t>(uint64_t(size), self->_openingBytesLeft));
  }
  uint32_t got = 0;
  if (!self->ReadRawFileBytes(buffer, uint32_t(size), got)) return -1;
  if (self->_opening) self->_openingBytesLeft -= std::min<uint64_t>(got, self->_openingBytesLeft);
  if (got > 0) return int(got);
  return size > 0 ? AVERROR_EOF : 0;
}

int64_t LavxMediaFile::_avfmt_SeekFile(void* opaque, int64_t offset, int whence) {
  auto* self = static_cast<LavxMediaFile*>(opaque);
  if (!self || !self->IsFileOpened()) return -1;
  if (whence == AVSEEK_SIZE) return int64_t(self->_fileSize);
  if (whence < 0 || whence > 2) return -1;
  uint64_t at = 0;
  if (!self->SetFilePointer(uint64_t(offset), whence, at)) return -1;
  return int64_t(at);
}

// ---- Opening --------------------------------------------------------------------------------

// Input formats that open paths themselves (image2 reads "%d" names) never serve: FFmpeg reads
// through our I/O context only. Probing by name alone finds nothing else (FFmpeg probes only
// such formats without data), so the data is probed from the start.
const AVInputFormat* LavxMediaFile::_ProbeInputFormat(const std::string& url) {
  auto usable = [](const AVInputFormat* f) { return f && !(f->flags & AVFMT_NOFILE) ? f : nullptr; };
  std::vector<uint8_t> data(kIoBufferSize + AVPROBE_PADDING_SIZE, 0);
  int got = 0;
  while (got < kIoBufferSize) {
    const int n = avio_read(_ioContext, data.data() + got, kIoBufferSize - got);
    if (n <= 0) break;
    got += n;
  }
  const AVInputFormat* format = nullptr;
  // No byte came: nothing to probe (a size below 0 is no buffer size).
  if (got > 0) {
    AVProbeData probe{url.c_str(), data.data(), got, nullptr};
    format = usable(av_probe_input_format(&probe, 1));
    if (!format) {
      probe.filename = "";
      format = usable(av_probe_input_format(&probe, 1));
    }
  }
  if (avio_seek(_ioContext, 0, SEEK_SET) != 0) return nullptr;
  if (!format) {
    const AVInputFormat* probed = nullptr;
    if (av_probe_input_buffer(_ioContext, &probed, "", nullptr, 0, _formatContext->probesize) < 0) return nullptr;
    format = usable(probed);
    // The probe leaves the I/O context wherever it stopped; the demuxer starts at 0.
    if (format && avio_seek(_ioContext, 0, SEEK_SET) != 0) return nullptr;
  }
  return format;
}

bool LavxMediaFile::_SetupStreams() {
  _opening = true;
  _openingBytesLeft = kHeaderReadBytes;
  const bool ok = _OpenAndFindStreams();
  _opening = false;
  // A file that used up the whole allowance may hold nothing the demuxer could read.
  return ok && _openingBytesLeft != 0 ? true : _ReleaseAvfmtContextReturnFalse();
}

bool LavxMediaFile::_OpenAndFindStreams() {
  _ReleaseAvfmtContextReturnFalse();
  _mapping.clear();
  _formatContext = avformat_alloc_context();
  if (!_formatContext) return false;
  _formatContext->probesize = kProbeBytes;
  _formatContext->max_analyze_duration = kAnalyzeMicroseconds;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
  if (buffer) _ioContext = avio_alloc_context(buffer, kIoBufferSize, 0, this, _avfmt_ReadFile, nullptr, _avfmt_SeekFile);
  if (!_ioContext) {
    av_free(buffer);
    return _ReleaseAvfmtContextReturnFalse();
  }
  _formatContext->pb = _ioContext;
  _formatContext->flags |= AVFMT_FLAG_CUSTOM_IO;
  _formatContext->io_open = RefuseNestedOpen;

  const std::string url = text::UTF16_UTF8(_path);
  const AVInputFormat* format = _ProbeInputFormat(url);
  if (!format) return _ReleaseAvfmtContextReturnFalse();
  // Ogg's timestamps come from its pages. Filled in from a seek's estimate instead, every packet
  // of the page a seek lands on would be labelled from wherever the estimate put it.
  if (std::strcmp(format->name, "ogg") == 0) _formatContext->flags |= AVFMT_FLAG_NOFILLIN;
  AVDictionary* options = nullptr;
  // On failure FFmpeg frees the format context itself (and nulls it); the I/O context is ours.
  const int opened = avformat_open_input(&_formatContext, url.c_str(), format, &options);
  av_dict_free(&options);
  if (opened < 0) return _ReleaseAvfmtContextReturnFalse();
  if (_openingBytesLeft == 0) return _ReleaseAvfmtContextReturnFalse();
  _openingBytesLeft = kStreamInfoReadBytes;
  if (avformat_find_stream_info(_formatContext, nullptr) < 0 || _formatContext->nb_streams == 0)
    return _ReleaseAvfmtContextReturnFalse();

  _mapping.assign(_formatContext->nb_streams, MappingIndexItem());
  for (uint32_t i = 0; i < _formatContext->nb_streams; ++i) {
    AVStream* stream = _formatContext->streams[i];
    if (!stream || !stream->codecpar) return _ReleaseAvfmtContextReturnFalse();
    const AVCodecParameters& par = *stream->codecpar;
    bool ok = true;
    // A stream whose parameters the probe did not find cannot be decoded: it is left out.
    if (par.codec_type == AVMEDIA_TYPE_VIDEO && par.width > 0 && par.height > 0)
      ok = _SetupVideoStream(*stream, i);
    else if (par.codec_type == AVMEDIA_TYPE_AUDIO && par.sample_rate > 0 && par.ch_layout.nb_channels > 0)
      ok = _SetupAudioStream(*stream, i);
    if (!ok) return _ReleaseAvfmtContextReturnFalse();
  }
  if (_audioStreams.empty() && _videoStreams.empty()) return _ReleaseAvfmtContextReturnFalse();
  return true;
}

namespace {

// What an MP4/MOV audio stream of fixed-size frames delivers: its packet table runs from the first
// packet to the end of the last; samples before position 0 (encoder priming) are dropped by the
// decoder, the last frame's padding is not. 0 when the table does not tell.
int64_t TabledAudioSamples(AVStream& stream, unsigned rate) {
  const AVCodecParameters& par = *stream.codecpar;
  const int entries = avformat_index_get_entries_count(&stream);
  if (par.frame_size <= 0 || stream.nb_frames <= 0 || entries <= 0 || stream.time_base.num <= 0 ||
      stream.time_base.den <= 0)
    return 0;
  const AVIndexEntry* first = avformat_index_get_entry(&stream, 0);
  const AVIndexEntry* last = avformat_index_get_entry(&stream, entries - 1);
  if (!first || !last) return 0;
  const int64_t frame = av_rescale_q(par.frame_size, AVRational{1, par.sample_rate}, stream.time_base);
  int64_t ticks = last->timestamp + frame - std::max<int64_t>(first->timestamp, 0);
  RecalculatePosition(stream.time_base, ratio::NaturalRatio32(1, rate), ticks, 1);
  return ticks;
}

}  // namespace

// ADTS carries no length: the frames are counted, 1024 samples per raw data block, from the first
// header to the first byte that does not continue the chain (a tag, zeros, a cut frame). The file
// pointer is put back, for the demuxer reads on from where it was.
int64_t LavxMediaFile::_CountAdtsSamples() {
  const uint64_t back = GetFilePointer();
  std::vector<uint8_t> block(65536);
  uint64_t at = 0, samples = 0, blockStart = 0;
  uint32_t have = 0;
  auto fetch = [&](uint64_t offset, uint32_t bytes) {
    if (offset >= blockStart && offset + bytes <= blockStart + have) return true;
    blockStart = offset;
    uint64_t moved = 0;
    have = 0;
    return SetFilePointer(offset, 0, moved) && moved == offset &&
           ReadRawFileBytes(block.data(), uint32_t(block.size()), have) && have >= bytes;
  };
  // An ID3v2 tag may lead the stream.
  if (fetch(0, 10) && std::memcmp(block.data(), "ID3", 3) == 0)
    at = 10 + (uint64_t(block[6] & 0x7F) << 21 | uint64_t(block[7] & 0x7F) << 14 | uint64_t(block[8] & 0x7F) << 7 |
               uint64_t(block[9] & 0x7F)) + ((block[5] & 0x10) ? 10 : 0);
  while (at + 7 <= _fileSize && fetch(at, 7)) {
    const uint8_t* h = block.data() + (at - blockStart);
    if (h[0] != 0xFF || (h[1] & 0xF6) != 0xF0) break;
    const uint32_t length = uint32_t(h[3] & 3) << 11 | uint32_t(h[4]) << 3 | h[5] >> 5;
    if (length < 7 || at + length > _fileSize) break;
    samples += 1024 * uint64_t((h[6] & 3) + 1);
    at += length;
  }
  uint64_t moved = 0;
  if (back != ~uint64_t(0)) SetFilePointer(back, 0, moved);
  return int64_t(samples);
}

// Whether the first Ogg page that completes audio packets is also the stream's last and the file's.
// FFmpeg then neither places the stream's first sample nor trims its last packet by the granule
// positions: what it decodes is not what the granule says, whichever way. (A chain going on after
// it is not measured: that would decode the whole file.)
bool LavxMediaFile::_OggEndsOnItsFirstAudioPage() {
  const uint64_t back = GetFilePointer();
  bool single = false;
  uint64_t at = 0;
  for (int page = 0; page < 16 && at + 27 <= _fileSize; ++page) {
    uint8_t header[27 + 255];
    uint64_t moved = 0;
    uint32_t got = 0;
    if (!SetFilePointer(at, 0, moved) || moved != at || !ReadRawFileBytes(header, sizeof header, got) || got < 27 ||
        std::memcmp(header, "OggS", 4) != 0 || got < 27u + header[26])
      break;
    int64_t granule = 0;
    for (int k = 7; k >= 0; --k) granule = int64_t(uint64_t(granule) << 8 | header[6 + k]);
    uint64_t body = 0;
    for (int k = 0; k < header[26]; ++k) body += header[27 + k];
    at += 27 + header[26] + body;
    // Header pages carry granule 0, a page on which no packet ends -1.
    if (granule != 0 && granule != -1) {
      char next[4] = {};
      single =
          (header[5] & 0x04) != 0 && !(SetFilePointer(at, 0, moved) && moved == at && ReadRawFileBytes(next, 4, got) &&
                                       got == 4 && std::memcmp(next, "OggS", 4) == 0);
      break;
    }
  }
  uint64_t moved = 0;
  if (back != ~uint64_t(0)) SetFilePointer(back, 0, moved);
  return single;
}

// The samples the stream decodes to, read through once with a decoder of its own; -1 when it cannot
// be decoded. The demuxer is put back at the start.
int64_t LavxMediaFile::_CountDecodedSamples(uint32_t streamIndex) {
  AVCodecContext* decoder = nullptr;
  if (!_DoOpenAvCodecContext(streamIndex, decoder, nullptr)) return -1;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  int64_t samples = packet && frame ? 0 : -1;
  auto drain = [&] {
    while (avcodec_receive_frame(decoder, frame) == 0) {
      samples += frame->nb_samples;
      av_frame_unref(frame);
    }
  };
  while (samples >= 0 && av_read_frame(_formatContext, packet) >= 0) {
    if (packet->stream_index == int(streamIndex) && avcodec_send_packet(decoder, packet) == 0) drain();
    av_packet_unref(packet);
  }
  if (samples >= 0 && avcodec_send_packet(decoder, nullptr) == 0) drain();
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&decoder);
  if (av_seek_frame(_formatContext, int(streamIndex), INT64_MIN, AVSEEK_FLAG_BACKWARD) < 0 &&
      av_seek_frame(_formatContext, int(streamIndex), 0, AVSEEK_FLAG_BACKWARD) < 0)
    return -1;
  return samples;
}

bool LavxMediaFile::_SetupAudioStream(AVStream& stream, uint32_t i) {
  auto format = lavx::CreateLavxAudioFormat(stream);
  if (!format) return false;
  const uint64_t index = _AddAudioStream(format);
  _mapping[i] = {uint32_t(index), MediaTypeAudio};
  const unsigned rate = format->GetSampleFrequency();
  // Durations a demuxer estimates from the bit rate (ADTS), or that leave out the last frame's
  // padding (MP4), differ from what the decoder gives: the stream is measured by its frames.
  const std::string demuxer = GetInputFormatName();
  int64_t samples = 0;
  if (demuxer == "aac")
    samples = _CountAdtsSamples();
  else if (demuxer.compare(0, 4, "mov,") == 0)
    samples = TabledAudioSamples(stream, rate);
  else if (demuxer == "ogg" && _formatContext->nb_streams == 1 && _OggEndsOnItsFirstAudioPage())
    samples = _CountDecodedSamples(i);  // one page: at most 255 packets
  const bool counted = samples > 0;
  if (!counted) samples = LavxAudioDurationSamples(stream, _formatContext->duration, rate);
  // Ogg's granule positions count Opus's pre-skip, which the decoder drops.
  if (!counted && demuxer == "ogg" && stream.codecpar->initial_padding > 0)
    samples = std::max<int64_t>(samples - stream.codecpar->initial_padding, 0);
  auto* channel = _GetAudioChannel(index);
  channel->lengthKnown =
      samples > 0 && (counted || _formatContext->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE);
  channel->readPosition = AudioPosition(SampleCounter(0), rate);
  channel->originDuration = AudioPosition(SampleCounter(samples), rate);
  channel->av.streamIndex = int32_t(i);
  channel->frameSize = stream.codecpar->frame_size;
  channel->av.timeBase = TimeBaseOf(stream.time_base);
  channel->av.startTicks = StartTicks(*_formatContext, stream, channel->av.timeBase);
  return true;
}

bool LavxMediaFile::_SetupVideoStream(AVStream& stream, uint32_t i) {
  auto format = lavx::CreateLavxVideoFormat(stream);
  if (!format) return false;
  // A JPEG or PNG file probes as "<codec>_pipe": one picture, like an attached one.
  const std::string demuxer = GetInputFormatName();
  const bool pipe = demuxer.size() >= 5 && demuxer.compare(demuxer.size() - 5, 5, "_pipe") == 0;
  const bool still = (stream.disposition & AV_DISPOSITION_ATTACHED_PIC) ||
                     (_formatContext->nb_streams == 1 && (demuxer == "image2" || pipe));
  if (still) format->SetFrameRate({1, 25});
  const uint64_t index = _AddVideoStream(format);
  _mapping[i] = {uint32_t(index), MediaTypeVideo};
  const ratio::NaturalRatio32 period = format->GetFrameRate();
  int64_t frames = 1;
  if (!still) {
    frames = stream.duration == AV_NOPTS_VALUE ? 0 : stream.duration;
    RecalculatePosition(stream.time_base, period, frames, 1);
  }
  auto* channel = _GetVideoChannel(index);
  channel->readPosition = VideoPosition(FrameCounter(0), period);
  channel->originDuration = VideoPosition(FrameCounter(frames), period);
  channel->av.streamIndex = int32_t(i);
  channel->stillPicture = still;
  channel->av.timeBase = still ? period : TimeBaseOf(stream.time_base);
  channel->av.startTicks = still ? 0 : StartTicks(*_formatContext, stream, channel->av.timeBase);
  return true;
}

void LavxMediaFile::_SetupMetadata() {
  if (!_formatContext || !_metadata) return;
  const AVDictionaryEntry* entry = nullptr;
  while ((entry = av_dict_get(_formatContext->metadata, "", entry, AV_DICT_IGNORE_SUFFIX))) {
    if (!entry->key || !entry->value) continue;
    std::wstring name = text::UTF8_UTF16(entry->key);
    if (g_metadataNames) {
      auto it = g_metadataNames->find(name);
      if (it != g_metadataNames->end()) name = it->second;
    }
    _metadata->Set(name, text::UTF8_UTF16(entry->value));
  }
}

// ---- Positioning ----------------------------------------------------------------------------

int32_t LavxMediaFile::_SelectAvStreamForPositioning(ratio::NaturalRatio32& timeBase) {
  int64_t start = 0;
  return _SelectAvStreamForPositioning(timeBase, start);
}

int32_t LavxMediaFile::_SelectAvStreamForPositioning(ratio::NaturalRatio32& timeBase, int64_t& startTicks) {
  const LavxStreamState* chosen = nullptr;
  for (uint64_t i = 0; i < _videoStreams.size() && !chosen; ++i) {
    auto* c = _GetVideoChannel(i);
    if (SetUp(c) && !c->stillPicture) chosen = &c->av;
  }
  for (uint64_t i = 0; i < _audioStreams.size() && !chosen; ++i) {
    auto* c = _GetAudioChannel(i);
    if (SetUp(c)) chosen = &c->av;
  }
  if (!chosen || !_formatContext || chosen->streamIndex < 0 || size_t(chosen->streamIndex) >= _mapping.size() ||
      uint32_t(chosen->streamIndex) >= _formatContext->nb_streams)
    return -1;
  timeBase = chosen->timeBase;
  startTicks = chosen->startTicks;
  return chosen->streamIndex;
}

bool LavxMediaFile::_SetAvPosition(uint32_t streamIndex, int64_t value, const ratio::NaturalRatio32& from,
                                   const ratio::NaturalRatio32& to) {
  int64_t timestamp = 0, start = 0;
  ratio::NaturalRatio32 timeBase;
  if (_SelectAvStreamForPositioning(timeBase, start) != int32_t(streamIndex)) return false;
  uint64_t audio = 0;
  if (auto* c = _AudioPositioningChannel(audio); c && c->av.streamIndex == int32_t(streamIndex)) {
    int64_t sample = 0;
    return ratio::ResampleCounter(value, from, {1, c->sourceFormat->GetSampleFrequency()}, sample, ratio::RoundDown) &&
           _SeekAudioToSample(audio, sample, true);
  }
  if (!ratio::ResampleCounter(value, from, to, timestamp, ratio::RoundDown) ||
      __builtin_add_overflow(timestamp, start, &timestamp))
    return false;
  if (av_seek_frame(_formatContext, int(streamIndex), timestamp, AVSEEK_FLAG_BACKWARD) < 0 &&
      av_seek_frame(_formatContext, int(streamIndex), timestamp, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY) < 0)
    return false;
  _RestartStreams(false);
  return true;
}

bool LavxMediaFile::_SetMediaPosition(double seconds) {
  ratio::NaturalRatio32 tb;
  const int32_t stream = _SelectAvStreamForPositioning(tb);
  if (stream < 0 || tb.numerator == 0 || tb.denominator == 0 || !std::isfinite(seconds)) return false;
  const double ticks = std::trunc(seconds * double(tb.denominator) / double(tb.numerator));
  if (!(ticks >= -9.2e18 && ticks <= 9.2e18)) return false;
  return _SetAvPosition(uint32_t(stream), int64_t(ticks), tb, tb);
}

bool LavxMediaFile::_SetMediaPosition(const AudioPosition& position) {
  ratio::NaturalRatio32 tb;
  const int32_t stream = _SelectAvStreamForPositioning(tb);
  if (stream < 0 || position.GetSampleRate() == 0) return false;
  return _SetAvPosition(uint32_t(stream), position.GetCount(), {1, position.GetSampleRate()}, tb);
}

bool LavxMediaFile::_SetMediaPosition(const VideoPosition& position) {
  ratio::NaturalRatio32 tb;
  const int32_t stream = _SelectAvStreamForPositioning(tb);
  if (stream < 0 || !position.IsValid()) return false;
  return _SetAvPosition(uint32_t(stream), position.GetCount(), position.GetFramePeriod(), tb);
}

double LavxMediaFile::_GetPrerollValue(double) {
  // An audio-only seek prerolls inside the reader.
  uint64_t audio = 0;
  if (_AudioPositioningChannel(audio)) return 0;
  double longest = 0;
  auto take = [&longest](const auto* c) {
    if (SetUp(c) && c->av.preroll.denominator != 0) longest = std::max(longest, c->av.preroll.GetValue());
  };
  for (uint64_t i = 0; i < _videoStreams.size(); ++i) take(_GetVideoChannel(i));
  for (uint64_t i = 0; i < _audioStreams.size(); ++i) take(_GetAudioChannel(i));
  return longest;
}

namespace {

template <class Channels>
const VideoFormat* GridOf(const Channels& videos) {
  for (const auto& c : videos)
    if (c->chain && c->originFormat && c->originFormat->GetFrameRate().numerator != 0 &&
        c->originFormat->GetFrameRate().denominator != 0)
      return c->originFormat.get();
  return nullptr;
}

int64_t Convert(int64_t count, const ratio::NaturalRatio32& from, const ratio::NaturalRatio32& to) {
  int64_t out = 0;
  return ratio::ResampleCounter(count, from, to, out, ratio::RoundDown) ? out : count;
}

}  // namespace

double LavxMediaFile::_AlignMediaPosition(double seconds) {
  const VideoFormat* grid = GridOf(_videoStreams);
  if (!grid) return seconds;
  VideoPosition p(grid->GetFrameRate());
  if (!p.SetSeconds(seconds)) return seconds;
  return p.GetSeconds();
}

AudioPosition LavxMediaFile::_AlignMediaPosition(const AudioPosition& position) {
  if (position.GetSampleRate() == 0) return position;
  AudioPosition out = position;
  for (const auto& c : _audioStreams) {
    if (c->chain && c->originFormat && c->originFormat->GetSampleFrequency() != 0) {
      const unsigned rate = c->originFormat->GetSampleFrequency();
      out = AudioPosition(Convert(position.GetCount(), {1, position.GetSampleRate()}, {1, rate}), rate);
      break;
    }
  }
  if (const VideoFormat* grid = GridOf(_videoStreams)) {
    const ratio::NaturalRatio32 sample(1, out.GetSampleRate());
    const int64_t frames = Convert(out.GetCount(), sample, grid->GetFrameRate());
    out = AudioPosition(Convert(frames, grid->GetFrameRate(), sample), out.GetSampleRate());
  }
  return out;
}

VideoPosition LavxMediaFile::_AlignMediaPosition(const VideoPosition& position) {
  const VideoFormat* grid = GridOf(_videoStreams);
  if (!grid || !position.IsValid()) return position;
  return VideoPosition(Convert(position.GetCount(), position.GetFramePeriod(), grid->GetFrameRate()),
                       grid->GetFrameRate());
}

}  // namespace media
