// Sample-exact seeks of the FFmpeg-backed file while only audio plays. A demuxer's seek is a
// hint: Ogg lands on a page that may start after the point asked for, FLAC without a seek table
// refuses points near its end, and a decoder needs some packets before its output settles. So the
// seek starts decoding one preroll early, checks where the first decoded frame really lies, goes
// back further when that is past the point (to the start of the stream at worst, which always
// works), and decodes forward to the point itself.
#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

#include "media/file/lavx_media_file.h"

namespace media {

namespace {

// Frames without a timestamp waiting for one that has: about two seconds of audio.
constexpr size_t kMaxUnlabelled = 100;

bool SetUp(const auto* channel) { return channel && channel->chain != nullptr; }

}  // namespace

_LavxMediaFile_AudioChannel_Impl* LavxMediaFile::_AudioPositioningChannel(uint64_t& index) const {
  for (uint64_t i = 0; i < _videoStreams.size(); ++i) {
    const auto* v = _GetVideoChannel(i);
    if (SetUp(v) && !v->stillPicture) return nullptr;
  }
  for (uint64_t i = 0; i < _audioStreams.size(); ++i) {
    auto* a = _GetAudioChannel(i);
    if (SetUp(a) && a->sourceFormat && a->sourceFormat->GetSampleFrequency() != 0 && a->av.decoder) {
      index = i;
      return a;
    }
  }
  return nullptr;
}

int64_t LavxMediaFile::_AudioPrerollSamples(unsigned rate) const {
  int64_t longest = 0;
  for (uint64_t i = 0; i < _audioStreams.size(); ++i) {
    const auto* c = _GetAudioChannel(i);
    if (!SetUp(c) || c->av.preroll.denominator == 0) continue;
    int64_t samples = 0;
    if (ratio::ResampleCounter(int64_t(c->av.preroll.numerator), {1, c->av.preroll.denominator}, {1, rate}, samples,
                               ratio::RoundUp))
      longest = std::max(longest, samples);
  }
  return longest;
}

bool LavxMediaFile::_SeekDemuxer(const _LavxMediaFile_AudioChannel_Impl& c, int64_t at) {
  int64_t ts = 0;
  if (!ratio::ResampleCounter(at, {1, c.sourceFormat->GetSampleFrequency()}, c.av.timeBase, ts, ratio::RoundDown) ||
      __builtin_add_overflow(ts, c.av.startTicks, &ts))
    return false;
  const int stream = c.av.streamIndex;
  if (av_seek_frame(_formatContext, stream, ts, AVSEEK_FLAG_BACKWARD) >= 0 ||
      av_seek_frame(_formatContext, stream, ts, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY) >= 0)
    return true;
  // A point before the first packet (a preroll reaching past the start, encoder priming) is the
  // first packet; some demuxers refuse it by its timestamp.
  return at <= 0 && ts != c.av.startTicks &&
         av_seek_frame(_formatContext, stream, c.av.startTicks, AVSEEK_FLAG_BACKWARD) >= 0;
}

void LavxMediaFile::_RestartStreams(bool fresh) {
  // Decoders and queues hold data from before the seek, and a drained decoder takes nothing
  // until flushed; read positions follow the next decoded frame. A flush resets only part of a
  // decoder (AAC keeps its last window shape and its noise generator): from the start of the
  // stream each audio decoder is opened anew, so that the output is the straight decode's.
  _fileAtEnd = false;
  for (uint64_t i = 0; fresh && i < _audioStreams.size(); ++i) {
    auto* c = _GetAudioChannel(i);
    AVCodecContext* decoder = nullptr;
    if (c->av.decoder && _DoOpenAvCodecContext(uint32_t(c->av.streamIndex), decoder, nullptr))
      std::swap(decoder, c->av.decoder);
    avcodec_free_context(&decoder);
  }
  for (uint64_t i = 0; i < _videoStreams.size(); ++i) {
    auto* c = _GetVideoChannel(i);
    c->av.Restart();
    if (SetUp(c)) c->readPosition.SetInvalid();
  }
  for (uint64_t i = 0; i < _audioStreams.size(); ++i) {
    auto* c = _GetAudioChannel(i);
    c->av.Restart();
    c->held.clear();
    if (SetUp(c)) c->readPosition.SetInvalid();
  }
}

// Labels come from what is decoded: a frame's timestamp places it and, counting back, the frames
// before it, once the next stamped frame agrees with the samples between them (the last stamp
// stands when none follows); every later frame follows on from the one before. FFmpeg's Ogg demuxer
// works timestamps back from the page's granule and gets a short Vorbis block after a long one late
// by the overlap it missed. Frames without any timestamp are labelled from `unlabelledAt`, or
// refused when it is below 0: on an Ogg stream's last page only the first packet has one, and
// after a seek the decoder gives no frame for it.
bool LavxMediaFile::_DecodeHeld(_LavxMediaFile_AudioChannel_Impl& c, uint64_t index, int64_t unlabelledAt) {
  const unsigned rate = c.sourceFormat->GetSampleFrequency();
  // Timestamps in a coarser time base than the samples are rounded: one tick of slack.
  int64_t slack = 0;
  if (!ratio::ResampleCounter(1, c.av.timeBase, {1, rate}, slack, ratio::RoundUp)) slack = 0;
  std::vector<AudioBufferPtr> decoded;
  int64_t before = 0;                     // samples decoded so far
  int64_t stampAt = 0, stampBefore = -1;  // the stamp to be checked, and the samples ahead of it
  bool placed = c.readPosition.IsValid();
  const bool reading = std::exchange(_fileRead, true);
  while ((decoded.empty() || !placed) && decoded.size() < kMaxUnlabelled &&
         _ReceiveFrame(c.av, MediaTypeAudio, index)) {
    AudioBufferPtr buffer = c.CopyFrame(*_frame);
    int64_t at = 0;
    const bool stamped = c.FrameStart(*_frame, at);
    av_frame_unref(_frame);
    if (!buffer) continue;
    if (!placed && stamped) {
      placed = stampBefore >= 0 && std::abs(at - stampAt - (before - stampBefore)) <= slack;
      if (!placed) {
        stampAt = at;
        stampBefore = before;
      }
    }
    before += int64_t(buffer->GetNumPcmSamples());
    decoded.push_back(std::move(buffer));
  }
  _fileRead = reading;
  if (decoded.empty()) return false;
  if (!c.readPosition.IsValid()) {
    if (stampBefore >= 0) c.readPosition = AudioPosition(SampleCounter(stampAt - stampBefore), rate);
    else if (unlabelledAt >= 0) c.readPosition = AudioPosition(SampleCounter(unlabelledAt), rate);
    else return false;
  }
  for (AudioBufferPtr& buffer : decoded) {
    c.Stamp(*buffer);
    c.held.push_back(std::move(buffer));
  }
  return true;
}

// The other streams' packets from before the point less its preroll would only be dropped by
// their prerollers: they go now, so that a long way forward piles up nothing.
void LavxMediaFile::_DropPacketsBefore(uint64_t positioning, int64_t sample, unsigned rate) {
  for (uint64_t i = 0; i < _audioStreams.size(); ++i) {
    auto* c = _GetAudioChannel(i);
    int64_t ts = 0;
    if (i == positioning || !SetUp(c) ||
        !ratio::ResampleCounter(sample, {1, rate}, c->av.timeBase, ts, ratio::RoundDown) ||
        __builtin_add_overflow(ts, c->av.startTicks, &ts))
      continue;
    auto& queue = c->av.packets;
    while (!queue.empty() && queue.front().get()->pts != AV_NOPTS_VALUE &&
           queue.front().get()->pts + queue.front().get()->duration <= ts)
      queue.pop_front();
  }
}

bool LavxMediaFile::_SeekAudioToSample(uint64_t index, int64_t target, bool restoreOnFailure) {
  auto* c = _GetAudioChannel(index);
  if (!c || !c->sourceFormat || !_formatContext || !_frame || !_packet) return false;
  target = std::max<int64_t>(target, 0);
  // Past the end, as a WAVE file does: refused before anything moves.
  if (c->lengthKnown && target >= int64_t(c->originDuration.GetCount())) return false;
  const unsigned rate = c->sourceFormat->GetSampleFrequency();
  // Where the stream goes on should the seek come to nothing.
  const AudioPosition next = c->held.empty() ? c->readPosition : c->held.front()->GetAudioPosition();
  const int64_t resume = next.IsValid() ? int64_t(next.GetCount()) : 0;

  const int64_t preroll = _AudioPrerollSamples(rate);
  int64_t from = target - preroll;
  int64_t back = std::max<int64_t>(preroll, rate / 8);
  for (;;) {
    const bool atStart = from <= 0;
    if (_SeekDemuxer(*c, from)) {
      _RestartStreams(atStart);
      // Frames that find no timestamp lie at the start only when decoding began there.
      if (_DecodeHeld(*c, index, atStart ? 0 : -1)) {
        const int64_t first = c->held.front()->GetAudioPositionCounter();
        // From the start nothing lies earlier, whatever the first frame's label.
        if (atStart || first <= from) break;
        from -= std::min(first - from, from);
      } else if (atStart) {
        return false;
      }
    } else if (atStart) {
      return false;
    }
    // Further back each time, the start at last.
    from = from > back ? from - back : -preroll - 1;
    back *= 2;
  }

  // Decoded forward to the target: frames before it go, the one holding it is cut there.
  for (;;) {
    while (!c->held.empty() && c->held.front()->GetEndingAudioPosition().GetCount() <= target) c->held.pop_front();
    if (!c->held.empty()) break;
    _DropPacketsBefore(index, target - preroll, rate);
    if (!_DecodeHeld(*c, index, target)) {
      // The stream ends before the target.
      if (restoreOnFailure && resume < target) _SeekAudioToSample(index, resume, false);
      return false;
    }
  }
  AudioBuffer& front = *c->held.front();
  const int64_t cut = target - int64_t(front.GetAudioPositionCounter());
  if (cut > 0) {
    front.DropFrontAudioSamples(SampleCounter(cut));
    front.AddAudioPositionCounter(SampleCounter(cut));
  }
  return true;
}

}  // namespace media
