/*
 * Turns the streams of one media file into a single series of units ordered by time. A concrete
 * reader supplies formats and raw buffers through hooks; each stream has a channel that is the
 * origin of its own processing chain, so pulling the chain's head ends up pulling the channel.
 * Streams are added at opening, the wanted ones are set up for streaming, and GetMediaData then
 * merges the chains' output through a queue sorted by microseconds. A seek moves the reader first
 * and, when that works, drops queued units, resets the chains and arms their prerollers.
 */
#include "media/file/media_file.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cwchar>
#include <type_traits>

#include "base/clocks.h"
#include "base/string_format.h"
#include "media/element/media_metadata.h"
#include "media/processing/prerollers.h"
#include "media/processing/processing_chain.h"

namespace media {

namespace {

// Doubles as the failure value of adding a stream and of GetFilePointer, so callers must compare
// with it before using the result.
constexpr uint64_t kNoIndex = ~uint64_t(0);

// The zero carries the format's own rate, which gives a following Set or SetSeconds the scale to
// express its time in.
AudioPosition ZeroAt(const AudioFormat& f) { return AudioPosition(SampleCounter(0), f.GetSampleFrequency()); }
VideoPosition ZeroAt(const VideoFormat& f) { return VideoPosition(FrameCounter(0), f.GetFrameRate()); }

template <class Types>
constexpr bool kAudio = std::is_same_v<Types, impl::AudioChannelTypes>;

template <class Types>
auto& BufferOf(MediaBuffer& unit) {
  if constexpr (kAudio<Types>)
    return unit.audio;
  else
    return unit.video;
}

template <class Types>
auto& BufferOf(const MediaBuffer& unit) {
  if constexpr (kAudio<Types>)
    return unit.audio;
  else
    return unit.video;
}

}  // namespace

// ---- Channel -------------------------------------------------------------------------------

template <class Types>
MediaBuffer _MediaFile_Channel_Impl<Types>::GetMediaData() {
  // A chain stage, or the merge itself, pulls here when it needs input. Channels are shared, so
  // one may outlive its file object; the clearing of the channels nulls this pointer and a late
  // pull then gets an empty unit.
  if (!file) return MediaBuffer();
  // Outside a file read the reader gives what it still holds, mostly nothing: asked first, so
  // that an empty pull takes no count of the identity.
  if (queue.empty() && !file->_fileRead) {
    BufferPtr buffer;
    if constexpr (kAudio<Types>)
      buffer = file->_TryReadFileAudioData(index);
    else
      buffer = file->_TryReadFileVideoData(index);
    // Having no buffer is no proof of the end: the reader is asked whether the stream is finished,
    // and otherwise an empty unit goes back.
    if (!buffer) return _EndUnitOrNothing();
    MediaBuffer unit;
    unit.streamId = streamId;
    BufferOf<Types>(unit) = std::move(buffer);
    return unit;
  }
  // The identity first: taking its shared count right after a read would wait for the read's
  // stores to drain.
  MediaBuffer unit;
  unit.streamId = streamId;
  BufferPtr buffer;
  // Buffers already queued go out before the reader is asked again, otherwise a newer buffer would
  // overtake them.
  if (!queue.empty()) {
    buffer = std::move(queue.front());
    queue.pop_front();
  } else if constexpr (kAudio<Types>) {
    buffer = file->_TryReadFileAudioData(index);
  } else {
    buffer = file->_TryReadFileVideoData(index);
  }
  // Without a buffer the prepared identity must go as well: the whole unit is replaced, so that
  // the caller sees either the end unit or a truly empty one.
  if (buffer) BufferOf<Types>(unit) = std::move(buffer);
  else unit = _EndUnitOrNothing();
  return unit;
}

template <class Types>
MediaBuffer _MediaFile_Channel_Impl<Types>::_EndUnitOrNothing() {
  // Once, after the last data: the stages then hand out what they still hold.
  if constexpr (kAudio<Types>) {
    // Audio channels alone send an end unit. endSent keeps it to one per run through the stream,
    // and ResetProcChain lowers it so that a seek back can end the stream again.
    if (!endSent && sourceFormat && file->_IsStreamAtEnd(index)) {
      endSent = true;
      MediaBuffer unit = MakeStreamEndUnit(sourceFormat, streamId);
      // The end unit is placed where reading stopped, so it does not sort before the data it
      // follows.
      if (unit.audio) unit.audio->SetAudioPosition(readPosition);
      return unit;
    }
  }
  return MediaBuffer();
}

// The proposed type and the stream are ignored: the channel answers with the format it was set up
// to deliver, and with undefined before that.
template <class Types>
AudioCodecType _MediaFile_Channel_Impl<Types>::SuggestAudioFormat(AudioCodecType, MediaStreamID) {
  if constexpr (kAudio<Types>)
    return streamingFormat ? streamingFormat->GetCodecType() : AudioCodecUndefined;
  else
    return AudioCodecUndefined;
}

template <class Types>
VideoCodecType _MediaFile_Channel_Impl<Types>::SuggestVideoFormat(VideoCodecType, MediaStreamID) {
  if constexpr (kAudio<Types>)
    return VideoCodecUndefined;
  else
    return streamingFormat ? streamingFormat->GetCodecType() : VideoCodecUndefined;
}

// The stages between the chain head and this channel forward the call to their sources, so it
// can come back here: the channel then answers as the plain source it is.
template <class Types>
SampleCounter _MediaFile_Channel_Impl<Types>::SuggestAudioBufferSampleSize(SampleCounter frames,
                                                                           MediaStreamID stream) {
  if constexpr (!kAudio<Types>) {
    return SampleCounter(0);
  } else {
    // Three cases end the question here: no chain yet, a call that came back from the chain's own
    // stages, and a chain that is just this channel. The asked size is then taken as it is.
    if (!chain || _suggesting || chain.get() == this) {
      bufferSampleSize = uint64_t(int64_t(frames));
    } else {
      // The flag stops the recursion. A nested call stores its own figure in bufferSampleSize
      // first, and the chain's final answer overwrites it: if the stages ask back for 512 and the
      // head answers 1024, 1024 stays.
      _suggesting = true;
      bufferSampleSize = uint64_t(int64_t(chain->SuggestAudioBufferSampleSize(frames, stream)));
      _suggesting = false;
    }
    return SampleCounter(static_cast<int64_t>(bufferSampleSize));
  }
}

template <class Types>
void _MediaFile_Channel_Impl<Types>::CreatePreroller() {
  // An invalid origin format leaves the preroller null. SetupProcChain still succeeds then, and
  // StartPreroll does nothing for this channel.
  preroller.reset();
  if constexpr (kAudio<Types>) {
    if (originFormat && originFormat->IsValidAudioFormat()) preroller = CreateAudioPcmPrerollProcessor();
  } else {
    if (originFormat && originFormat->IsValidVideoFormat()) preroller = CreateVideoPrerollProcessor();
  }
}

// Builds the stages from the source format to the streaming format with `origin` at the far end,
// then inserts the preroller. The stream id and both formats must be set before, so this runs
// after the reader's set-up hook.
template <class Types>
bool _MediaFile_Channel_Impl<Types>::SetupProcChain(std::shared_ptr<IMediaSource> origin) {
  if (!originFormat || !streamingFormat || streamId.IsCleared()) return false;
  ProcessingChain made;
  if constexpr (kAudio<Types>)
    made = CreateAudioProcessingChain(sourceFormat, streamingFormat, streamId, origin);
  else
    made = CreateVideoProcessingChain(sourceFormat, streamingFormat, streamId, origin);
  if (!made.second) return false;
  chain = made.first;
  // A raw pointer beside the owning `chain`: it is the head to pull from while no preroll is
  // armed. It is valid just as long as the chain holds the stage it points to.
  unarmedHead = chain.get();
  prerollArmed = false;
  CreatePreroller();
  if (!preroller) return true;
  // Right after the decoder, or right after the channel when there is none.
  std::shared_ptr<IMediaSource> current = chain;
  std::shared_ptr<IMediaProcessor> downstream;
  // Walks from the head towards the origin and stops at the first decoder, or at the first source
  // that is no processor. `downstream` is the last stage passed. For resampler, decoder, channel
  // it stops at the decoder with the resampler downstream, and the preroller goes between them.
  for (;;) {
    const bool decoder = kAudio<Types> ? QueryInterface<IAudioStreamDecoder>(current.get()) != nullptr
                                       : QueryInterface<IVideoStreamDecoder>(current.get()) != nullptr;
    auto processor = Cast<IMediaProcessor>(current);
    if (decoder || !processor) break;
    downstream = processor;
    current = processor->QueryMediaSource();
  }
  // With nothing downstream the preroller becomes the head itself, and unarmedHead keeps the stage
  // below it, so that unarmed pulls bypass the preroller. Otherwise both heads are the same stage
  // and pulls pass through it either way. `current` keeps the old head alive until the preroller
  // is connected to it.
  if (downstream)
    downstream->ConnectMediaSource(preroller);
  else
    chain = preroller, unarmedHead = current.get();
  preroller->ConnectMediaSource(current);
  preroller->SelectStreamToProcess(streamId, kAudio<Types> ? MediaTypeAudio : MediaTypeVideo);
  return true;
}

// Forgets what the stages hold from before a seek, walking down until a source that is no
// processor. It also disarms the preroll, so StartPreroll has to come after it, not before.
template <class Types>
void _MediaFile_Channel_Impl<Types>::ResetProcChain() {
  for (auto p = Cast<IMediaProcessor>(chain); p; p = Cast<IMediaProcessor>(p->QueryMediaSource()))
    p->ClearProcessingState();
  prerollArmed = false;
  queue.clear();
  // Lowering both marks lets the stream end a second time and makes the merge wait for it again.
  endSent = endReached = false;
}

template <class Types>
void _MediaFile_Channel_Impl<Types>::StartPreroll(const Position& position) {
  // Without a preroller the channel stays unarmed, and ExecDecodingProc goes on pulling from
  // unarmedHead.
  if (!sourceFormat || !preroller) return;
  prerollArmed = true;
  Position at = ZeroAt(*sourceFormat);
  // ResetPreroll takes a bare count, so the position is first brought to the source format's
  // scale: sample 26460 at 44100 Hz is 0.6 s, which is sample 28800 for a 48000 Hz source.
  at.Set(position);
  if constexpr (kAudio<Types>)
    preroller->ResetPreroll(at.GetSampleCounter());
  else
    preroller->ResetPreroll(at.GetFrameCounter());
}

// For a seek given in another kind of position. The trip through seconds may miss by one: 0.6 s at
// 25 frames per second can come out just below 15 and give frame 14.
template <class Types>
void _MediaFile_Channel_Impl<Types>::StartPreroll(double seconds) {
  if (!sourceFormat) return;
  Position at = ZeroAt(*sourceFormat);
  at.SetSeconds(seconds);
  StartPreroll(at);
}

// Pulls one unit through the chain and records where it ends. A channel that was not set up has no
// chain and gives an empty unit, which callers take as nothing to deliver.
template <class Types>
MediaBuffer _MediaFile_Channel_Impl<Types>::ExecDecodingProc(bool& end) {
  end = false;
  if (!chain) return MediaBuffer();
  MediaBuffer unit = prerollArmed ? chain->GetMediaData() : unarmedHead->GetMediaData();
  end = IsStreamEndUnit(unit);
  // The end unit carries no new data, so the chain position stays at the end of the last real
  // unit; _PullChannels uses that to place the end unit.
  if (const auto& buffer = BufferOf<Types>(unit); buffer && !end) {
    if constexpr (kAudio<Types>)
      SetChainPosition(buffer->GetEndingAudioPosition());
    else
      SetChainPosition(buffer->GetEndingVideoPosition());
  }
  return unit;
}

template <class Types>
void _MediaFile_Channel_Impl<Types>::ClearOrigin() {
  originFormat.reset();
  readPosition = originDuration = Position();
  sourceFormat.reset();
}

template <class Types>
void _MediaFile_Channel_Impl<Types>::ClearStreaming() {
  // The chain holds this channel as its origin: dropping it ends that cycle.
  chain.reset();
  // Must go together with the chain, since the stage it points to may die with it.
  unarmedHead = nullptr;
  prerollArmed = false;
  preroller.reset();
  streamingFormat.reset();
  streamingPosition = streamingDuration = Position();
  SetChainPosition(Position());
  streamId = MediaStreamID();
  endSent = endReached = false;
}

// The member templates are defined in this source file, so both channel kinds are instantiated
// here for other files to link against.
template class _MediaFile_Channel_Impl<impl::AudioChannelTypes>;
template class _MediaFile_Channel_Impl<impl::VideoChannelTypes>;

// ---- Construction and opening --------------------------------------------------------------

MediaFile::MediaFile(fs::IFile* file, const std::wstring& path, uint64_t fileSize)
    : _log(cmn::ProcessDebugLog()),
      _statistic(L"Statistic (microsec) MediaFile::GetMediaData(): " + path),
      _file(file),
      _path(path),
      _fileSize(fileSize),
      _ptsChecker(std::wstring(L"MediaFile"), path) {
  // Both switches are read once here: turning a log section on later does not affect a MediaFile
  // that already exists.
  _logOn = _log && _log->IsLogEnabled(L"MediaFile");
  _statOn = _log && _log->IsLogEnabled(L"MediaFile-Stat");
  // The factor turns clock ticks into microseconds: at 1,000,000,000 ticks per second it is 0.001,
  // so 1000 ticks count as 1.
  if (_statOn) _statistic.Init(1, 1e6 / double(hrt::GetClockFreq()));
  if (_logOn) _Log(1, L"MediaFile: constructed: \"" + _path + L"\"");
}

// The object owns its file handle, closing and deleting it here; nobody else may delete it once
// the object is built.
MediaFile::~MediaFile() {
  if (_file) {
    _file->Close();
    delete _file;
    _file = nullptr;
  }
  _ClearChannelsQueueMeta();
  if (_statOn) _statistic.Log();
  if (_logOn) _Log(1, L"MediaFile: destructed: \"" + _path + L"\"");
}

void MediaFile::_Log(int level, const std::wstring& text) { DbgLogRecord(_log, level, text); }

// Can be run again on the same object: what an earlier opening left is dropped first. _opened
// turns true just at the end, so the hooks called on the way still see a file that is not open.
void MediaFile::_OpenMediaFile() {
  _opened = false;
  _ClearChannelsQueueMeta();
  _metadata = CreateMediaMetadataObject();
  if (!_file || !_file->SetPointer(0, 0)) return;
  _lastWrite = _file->GetLastWriteTime64().ticks;
  unsigned long size = 0;
  // Clearing has zeroed the size given to the constructor, so it is taken anew from the file. An
  // empty file is refused, and so is a size with all bits set.
  if (!_file->GetSize(size) || size == 0 || size == ~0ul) return;
  _fileSize = size;
  // The reader's hook may have added some streams before it failed; they are removed again, and
  // the metadata object goes with them.
  if (!_SetupStreams()) {
    _ClearChannelsQueueMeta();
    return;
  }
  _SetupMetadata();
  _FinalSetupAtOpenFile();
  _opened = true;
  for (uint64_t i = 0; i < _videoStreams.size(); ++i)
    _LogVideoFormat(i, L"origin", _videoStreams[i]->originFormat);
  for (uint64_t i = 0; i < _audioStreams.size(); ++i)
    _LogAudioFormat(i, L"origin", _audioStreams[i]->originFormat);
  if (_logOn && _log->GetLogLevel() > 0) _log->LogRecord(L"MediaFile: Opened OK");
}

// Called while the reader sets up its streams. The returned index is the channel's place in the
// list, and the merge later uses it to find the channel again. A null format adds nothing and
// gives kNoIndex.
uint64_t MediaFile::_AddAudioStream(std::shared_ptr<AudioFormat> format) {
  if (!format) return kNoIndex;
  const uint64_t index = _audioStreams.size();
  std::shared_ptr<_MediaFile_AudioChannel_Impl> channel(_CreateAudioChannelInfo(index));
  _audioStreams.push_back(channel);
  channel->ClearAll();
  // Both pointers share one object at first, so a change made through one shows in the other until
  // a reader replaces the source format.
  channel->originFormat = channel->sourceFormat = format;
  // The duration starts as zero at the stream's own rate; the reader has to fill in the real one.
  channel->readPosition = channel->originDuration = ZeroAt(*format);
  return index;
}

uint64_t MediaFile::_AddVideoStream(std::shared_ptr<VideoFormat> format) {
  if (!format) return kNoIndex;
  const uint64_t index = _videoStreams.size();
  std::shared_ptr<_MediaFile_VideoChannel_Impl> channel(_CreateVideoChannelInfo(index));
  _videoStreams.push_back(channel);
  channel->ClearAll();
  channel->originFormat = channel->sourceFormat = format;
  channel->readPosition = channel->originDuration = ZeroAt(*format);
  return index;
}

// Shared by opening, failed opening and destruction. The queue is emptied along with the channels,
// because its units carry indexes into these lists.
void MediaFile::_ClearChannelsQueueMeta() {
  _fileSize = 0;
  _lastWrite = 0;
  _ClearAudioChannels();
  _ClearVideoChannels();
  _mediaQueue.Clear();
  _metadata.reset();
}

void MediaFile::_ClearAudioChannels() {
  for (auto& channel : _audioStreams) {
    channel->ClearAll();
    // A chain or a caller may still hold the channel after the list lets go of it; without this it
    // would call into a dead object.
    channel->file = nullptr;
  }
  _audioStreams.clear();
}

void MediaFile::_ClearVideoChannels() {
  for (auto& channel : _videoStreams) {
    channel->ClearAll();
    channel->file = nullptr;
  }
  _videoStreams.clear();
}

void MediaFile::_LogAudioFormat(uint64_t index, const wchar_t* kind,
                                const std::shared_ptr<const AudioFormat>& format) {
  if (!_logOn) return;
  _Log(2, L"MediaFile: Audio[" + std::to_wstring(index) + L"]: " + kind + L" format: " +
              (format ? format->GetCodecDecriptionString() : std::wstring(L"<null>")));
}

void MediaFile::_LogVideoFormat(uint64_t index, const wchar_t* kind,
                                const std::shared_ptr<const VideoFormat>& format) {
  if (!_logOn) return;
  _Log(2, L"MediaFile: Video[" + std::to_wstring(index) + L"]: " + kind + L" format: " +
              (format ? format->GetCodecDecriptionString() : std::wstring(L"<null>")));
}

// `ext` must be in upper case and without the dot, as just the path's letters a to z are raised
// before comparing. L"MP3" matches "/x/a.mp3": 8 characters less 3 less 1 gives index 4, the dot.
// L"mp3" would not match.
bool MediaFile::IsFileExtEqual(const wchar_t* ext, const std::wstring& path) {
  if (ext == nullptr) return false;
  const size_t n = std::wcslen(ext);
  // Requiring the path to be longer than the extension also keeps the index of the dot from
  // wrapping below zero.
  if (n == 0 || n >= path.size() || path[path.size() - n - 1] != L'.') return false;
  for (size_t i = 0; i < n; ++i) {
    wchar_t c = path[path.size() - n + i];
    if (c >= L'a' && c <= L'z') c = c - L'a' + L'A';
    if (c != ext[i]) return false;
  }
  return true;
}

// ---- Information ---------------------------------------------------------------------------

uint64_t MediaFile::GetNumberOfStreams(MediaType type) const {
  return type == MediaTypeAudio ? _audioStreams.size() : type == MediaTypeVideo ? _videoStreams.size() : 0;
}

// Hands out the channel's own object, not a copy: a caller who wants a variation must clone it
// first. An index past the end gives null.
std::shared_ptr<AudioFormat> MediaFile::GetOriginAudioFormat(uint64_t i) const {
  return i < _audioStreams.size() ? _audioStreams[i]->originFormat : nullptr;
}
std::shared_ptr<VideoFormat> MediaFile::GetOriginVideoFormat(uint64_t i) const {
  return i < _videoStreams.size() ? _videoStreams[i]->originFormat : nullptr;
}
// A clone, unlike the origin getters, so that a caller's changes do not reach the running chain.
std::shared_ptr<AudioFormat> MediaFile::GetStreamAudioFormat(uint64_t i) const {
  if (i >= _audioStreams.size() || !_audioStreams[i]->streamingFormat) return nullptr;
  return _audioStreams[i]->streamingFormat->Clone();
}
std::shared_ptr<VideoFormat> MediaFile::GetStreamVideoFormat(uint64_t i) const {
  if (i >= _videoStreams.size() || !_videoStreams[i]->streamingFormat) return nullptr;
  return _videoStreams[i]->streamingFormat->Clone();
}
AudioPosition MediaFile::GetOriginAudioDuration(uint64_t i) const {
  return i < _audioStreams.size() ? _audioStreams[i]->originDuration : AudioPosition();
}
VideoPosition MediaFile::GetOriginVideoDuration(uint64_t i) const {
  return i < _videoStreams.size() ? _videoStreams[i]->originDuration : VideoPosition();
}
AudioPosition MediaFile::GetStreamAudioDuration(uint64_t i) const {
  return i < _audioStreams.size() ? _audioStreams[i]->streamingDuration : AudioPosition();
}
VideoPosition MediaFile::GetStreamVideoDuration(uint64_t i) const {
  return i < _videoStreams.size() ? _videoStreams[i]->streamingDuration : VideoPosition();
}
AudioPosition MediaFile::GetStreamAudioPosition(uint64_t i) const {
  return i < _audioStreams.size() ? _audioStreams[i]->streamingPosition : AudioPosition();
}
VideoPosition MediaFile::GetStreamVideoPosition(uint64_t i) const {
  return i < _videoStreams.size() ? _videoStreams[i]->streamingPosition : VideoPosition();
}

// The longest origin duration counts, whether or not the stream is set up for streaming. Video of
// 1.2 s with audio of 1.25 s gives 1.25; with no valid duration the answer is -9999.
double MediaFile::GetMediaDuration() const {
  double longest = -9999;
  bool any = false;
  auto take = [&](const auto& d) {
    if (!d.IsValid()) return;
    longest = any ? std::max(longest, d.GetSeconds()) : d.GetSeconds();
    any = true;
  };
  for (const auto& c : _videoStreams) take(c->originDuration);
  for (const auto& c : _audioStreams) take(c->originDuration);
  return longest;
}

// ---- Raw access ----------------------------------------------------------------------------

bool MediaFile::SetFilePointer(uint64_t offset, int origin, uint64_t& newPosition) {
  // The new offset goes to a local first, so newPosition stays untouched when the move fails.
  unsigned long at = 0;
  if (!_file || !_file->SetPointer(offset, static_cast<unsigned>(origin), at)) return false;
  newPosition = at;
  return true;
}

uint64_t MediaFile::GetFilePointer() const {
  unsigned long at = 0;
  return _file && _file->GetPointer(at) ? at : kNoIndex;
}

// Asking for no bytes succeeds even without a file or buffer. A true result may still come with
// fewer bytes than asked, so callers must look at `read`.
bool MediaFile::ReadRawFileBytes(void* buffer, uint32_t count, uint32_t& read) {
  read = 0;
  if (count == 0) return true;
  if (!_file || !buffer) return false;
  unsigned long before = 0;
  if (!_file->GetPointer(before)) return false;
  unsigned got = 0;
  if (!_file->Read(buffer, count, got)) {
    // A failed read may have moved the pointer; it is put back so that the caller can try again
    // from the same place.
    _file->SetPointer(before, 0);
    return false;
  }
  read = got;
  return true;
}

// ---- Positioning ---------------------------------------------------------------------------

namespace {
// The rate a time in seconds is turned into samples at: the first streamed audio stream's; with
// none, the first audio stream's unless a picture stream paces the file.
template <class Audio, class Video>
unsigned SeekSampleRate(const Audio& audio, const Video& video) {
  // A channel without an origin format counts as rate 0 and is passed over.
  auto rate = [](const auto& c) { return c->originFormat ? c->originFormat->GetSampleFrequency() : 0u; };
  for (const auto& c : audio)
    if (c->chain && rate(c) != 0) return rate(c);
  // Zero sends the seek down the path in seconds: when video is streamed and audio is not, the
  // rate of an unused audio stream must not decide the position.
  for (const auto& c : video)
    if (c->chain) return 0;
  for (const auto& c : audio)
    if (rate(c) != 0) return rate(c);
  return 0;
}
}  // namespace

bool MediaFile::SetMediaPosition(double seconds) {
  // Converted to samples once, to the nearest: each further trip through seconds could truncate
  // the sample asked for to the one before it.
  if (const unsigned rate = SeekSampleRate(_audioStreams, _videoStreams); rate != 0 && std::isfinite(seconds)) {
    const bool ok = _SeekToSample(AudioPosition::FromSecondsNearest(rate, seconds));
    if (_logOn) _LogSetPosition(seconds, L"time", ok);
    return ok;
  }
  // This path serves files without a usable audio rate, and times that are not finite.
  const double aligned = _AlignMediaPosition(seconds);
  const double preroll = _GetPrerollValue(aligned);
  // Reading starts earlier by the preroll, but not before zero: for 5 s with a preroll of 0.5 s
  // the reader goes to 4.5 s, while the prerollers are given 5 s.
  const bool ok = _SetMediaPosition(aligned > preroll ? aligned - preroll : 0.0);
  if (ok) {
    // The order matters: resetting the chains disarms the prerollers, so they are armed last. When
    // the reader could not move, none of this runs and the queued units stay.
    _DropQueuedMediaBuffers();
    _ResetCodecsAllChannels();
    _ResetPrerollAllChannels(aligned);
  }
  if (_logOn) _LogSetPosition(seconds, L"time", ok);
  return ok;
}

bool MediaFile::SetMediaPosition(const AudioPosition& position) {
  // A position without a rate names no time; the log then shows -99999 in its place.
  if (position.GetSampleRate() == 0) {
    if (_logOn) _LogSetPosition(-99999, L"audiopos", false);
    return false;
  }
  const bool ok = _SeekToSample(position);
  if (_logOn) _LogSetPosition(position.GetSeconds(), L"audiopos", ok);
  return ok;
}

// Common path of seeks by sample and by seconds. With an aligned point of 26460 at 44100 Hz and a
// preroll of 0.1 s, or 4410 samples, the reader starts at 22050 and the prerollers get 26460.
bool MediaFile::_SeekToSample(const AudioPosition& position) {
  const AudioPosition aligned = _AlignMediaPosition(position);
  const unsigned rate = aligned.GetSampleRate();
  if (rate == 0) return false;
  // The preroll in whole samples, so that the start stays a whole number of them before the point.
  const AudioPosition preroll = AudioPosition::FromSecondsNearest(rate, _GetPrerollValue(aligned.GetSeconds()));
  // Zero remains the start when the preroll reaches back to the beginning of the file or beyond
  // it.
  AudioPosition start(SampleCounter(0), rate);
  if (preroll.IsValid() && aligned.GetCount() > preroll.GetCount())
    start = AudioPosition(SampleCounter(aligned.GetCount() - preroll.GetCount()), rate);
  const bool ok = _SetMediaPosition(start);
  if (ok) {
    _DropQueuedMediaBuffers();
    _ResetCodecsAllChannels();
    _ResetPrerollAllChannels(aligned);
  }
  return ok;
}

bool MediaFile::SetMediaPosition(const VideoPosition& position) {
  if (!position.IsValid()) {
    if (_logOn) _LogSetPosition(-99999, L"videopos", false);
    return false;
  }
  const VideoPosition aligned = _AlignMediaPosition(position);
  const double preroll = _GetPrerollValue(aligned.GetSeconds());
  // The start is expressed in the frame period of the asked position. The prerollers are given the
  // aligned point and not this start, or the preroll itself would be delivered.
  VideoPosition start(position.GetFramePeriod());
  start.SetSeconds(aligned.GetSeconds() > preroll ? aligned.GetSeconds() - preroll : 0.0);
  const bool ok = _SetMediaPosition(start);
  if (ok) {
    _DropQueuedMediaBuffers();
    _ResetCodecsAllChannels();
    _ResetPrerollAllChannels(aligned);
  }
  if (_logOn) _LogSetPosition(position.GetSeconds(), L"videopos", ok);
  return ok;
}

void MediaFile::_LogSetPosition(double seconds, const wchar_t* kind, bool ok) {
  // The level is tested here again: positions are logged from level 2 upwards, even when the
  // section is enabled.
  if (!_log || _log->GetLogLevel() <= 1) return;
  _log->LogRecord(std::wstring(L"MediaFile: Set position by ") + kind + L" to " +
                  wstring_format(L"%f", seconds) + L" seconds " + (ok ? L"OK" : L"Failed") + L" : \"" +
                  _path + L"\"");
}

void MediaFile::_ResetCodecsAllChannels() {
  for (auto& c : _videoStreams) c->ResetProcChain();
  for (auto& c : _audioStreams) c->ResetProcChain();
}

template <class P>
void MediaFile::_ResetPrerollAllChannels(const P& aligned) {
  // Decided here, outside the generic lambda: clang checks its non-dependent calls eagerly.
  double seconds = 0;
  if constexpr (std::is_same_v<P, double>)
    seconds = aligned;
  else
    seconds = aligned.GetSeconds();
  auto arm = [&aligned, seconds](auto& channel) {
    using Position = typename std::decay_t<decltype(channel)>::Position;
    // A channel of the same kind as the seek gets the exact position, the others get seconds. A
    // seek to sample 26460 at 44100 Hz thus reaches audio channels as a count and video channels
    // as 0.6.
    if constexpr (std::is_same_v<P, Position>)
      channel.StartPreroll(aligned);
    else
      channel.StartPreroll(seconds);
  };
  for (auto& c : _videoStreams) arm(*c);
  for (auto& c : _audioStreams) arm(*c);
}

// ---- Streaming set-up ----------------------------------------------------------------------

bool MediaFile::SetupAudioStreaming(uint64_t index, std::shared_ptr<const AudioFormat> format,
                                    const std::wstring& streamId) {
  // A coded target gets an encoder at the chain's end, which the end unit flushes.
  const bool ok = format && (format->IsPcmAudioFormat() || IsCompressedAudioType(format->GetCodecType())) &&
                  index < _audioStreams.size() &&
                  _SetupStreaming(_audioStreams[index].get(), index, format, streamId);
  if (_logOn)
    _Log(2, L"MediaFile: setup audio#" + std::to_wstring(index) + L" streaming " + (ok ? L"OK" : L"Failure") +
                L"; id=\"" + streamId + L"\": \"" + _path + L"\"");
  return ok;
}

bool MediaFile::SetupVideoStreaming(uint64_t index, std::shared_ptr<const VideoFormat> format,
                                    const std::wstring& streamId) {
  // Video is delivered as raster formats; a coded target is refused, unlike for audio. The null
  // and range tests stand before the list access they protect.
  const bool ok = format && format->IsRasterVideoFormat() && index < _videoStreams.size() &&
                  _SetupStreaming(_videoStreams[index].get(), index, format, streamId);
  if (_logOn)
    _Log(2, L"MediaFile: setup video#" + std::to_wstring(index) + L" streaming " + (ok ? L"OK" : L"Failure") +
                L"; id=\"" + streamId + L"\": \"" + _path + L"\"");
  return ok;
}

// Common set-up of both kinds, with two reader hooks: one before the chain is built, which may
// settle the source format, and one after the positions are ready. A failure after the first check
// clears the streaming state, so the channel does not stay half set up.
template <class Channel, class Format>
bool MediaFile::_SetupStreaming(Channel* channel, uint64_t index, std::shared_ptr<const Format> format,
                                const std::wstring& streamId) {
  constexpr bool audio = std::is_same_v<Format, AudioFormat>;
  if (!channel->originFormat) return false;
  channel->streamId.SetStreamId(streamId);
  // Copied, so that the caller may go on changing its own format object.
  channel->streamingFormat = format->Clone();
  if constexpr (audio)
    _LogAudioFormat(index, L"streaming", channel->streamingFormat);
  else
    _LogVideoFormat(index, L"streaming", channel->streamingFormat);
  const bool reader = audio ? _SetupAudioStreamingReader(index) : _SetupVideoStreamingReader(index);
  if (!reader || !channel->sourceFormat) {
    channel->ClearStreaming();
    return false;
  }
  if constexpr (audio)
    _LogAudioFormat(index, L"source", channel->sourceFormat);
  else
    _LogVideoFormat(index, L"source", channel->sourceFormat);
  // The chain's origin is the channel itself; ClearStreaming ends that ownership cycle.
  std::shared_ptr<IMediaSource> origin = audio ? std::shared_ptr<IMediaSource>(_audioStreams[index])
                                               : std::shared_ptr<IMediaSource>(_videoStreams[index]);
  if (!channel->SetupProcChain(origin)) {
    channel->ClearStreaming();
    return false;
  }
  channel->streamingPosition = ZeroAt(*channel->streamingFormat);
  channel->streamingDuration = ZeroAt(*channel->streamingFormat);
  // Rescales the duration to the delivered format: 44100 samples at 44100 Hz become 48000 for a
  // 48000 Hz target.
  channel->streamingDuration.Set(channel->originDuration);
  channel->readPosition = ZeroAt(*channel->originFormat);
  // An empty chain position tells the merge that this stream has given nothing yet and must be
  // waited for.
  channel->SetChainPosition(typename Channel::Position());
  channel->endSent = channel->endReached = false;
  const bool started = audio ? _SetupAudioStreamingStart(index) : _SetupVideoStreamingStart(index);
  if (!started) channel->ClearStreaming();
  return started;
}

// ---- Suggestions ---------------------------------------------------------------------------

namespace {
// Audio and video lists are searched separately, so one id may serve a stream of each kind. Within
// a list the first match wins, and a cleared or empty id matches nothing.
template <class Channels>
auto* FindChannel(const Channels& channels, const MediaStreamID& stream) {
  using Channel = typename Channels::value_type::element_type;
  if (stream.IsCleared() || stream.GetStreamId().empty()) return static_cast<Channel*>(nullptr);
  for (const auto& c : channels)
    if (!c->streamId.IsCleared() && c->streamId.GetStreamId() == stream.GetStreamId()) return c.get();
  return static_cast<Channel*>(nullptr);
}
}  // namespace

AudioCodecType MediaFile::SuggestAudioFormat(AudioCodecType, MediaStreamID stream) {
  auto* c = FindChannel(_audioStreams, stream);
  return c && c->streamingFormat ? c->streamingFormat->GetCodecType() : AudioCodecUndefined;
}

VideoCodecType MediaFile::SuggestVideoFormat(VideoCodecType, MediaStreamID stream) {
  auto* c = FindChannel(_videoStreams, stream);
  return c && c->streamingFormat ? c->streamingFormat->GetCodecType() : VideoCodecUndefined;
}

SampleCounter MediaFile::SuggestAudioBufferSampleSize(SampleCounter frames, MediaStreamID stream) {
  auto* c = FindChannel(_audioStreams, stream);
  if (!c) return SampleCounter(0);
  int64_t size = int64_t(c->SuggestAudioBufferSampleSize(frames, stream));
  // A stream that is known gets a usable size: when the channel answers 0 the file's default is
  // taken, or 4096 if that is 0 too. An unknown stream gets 0 above.
  if (size == 0) size = _defaultBufferSize != 0 ? int64_t(_defaultBufferSize) : 4096;
  c->bufferSampleSize = uint64_t(size);
  return SampleCounter(size);
}

// ---- Merge ---------------------------------------------------------------------------------

void MediaFile::MediaQueue::Add(int64_t key, uint64_t index, MediaBuffer&& unit,
                                const AudioPosition& audioEnd) {
  // The live units are the slots from _begin up to _end; slots outside are kept for reuse. At the
  // end of the vector the units slide to the front if room was freed there, and the vector grows
  // just when it is full. With 4 slots and units in 2 and 3, these move to 0 and 1 and the new one
  // can go to 2.
  if (_end == _slots.size()) {
    if (_begin == 0) {
      _slots.emplace_back();
    } else {
      std::move(_slots.begin() + _begin, _slots.begin() + _end, _slots.begin());
      _end -= _begin;
      _begin = 0;
    }
  }
  // Units mostly come in order: the new one then goes last without a search.
  auto at = _slots.begin() + _end;
  if (_begin != _end && key < _slots[_end - 1].key) {
    // Equal keys go behind those already there, so units of the same time keep their order of
    // arrival: 40 added to 0, 40, 80 lands between 40 and 80.
    at = std::upper_bound(_slots.begin() + _begin, at, key,
                          [](int64_t k, const MediaQueueElem& e) { return k < e.key; });
    // Shifts the later units up by one into the free slot that the step at the top has made sure
    // of.
    std::move_backward(at, _slots.begin() + _end, _slots.begin() + _end + 1);
  }
  at->key = key;
  at->index = index;
  at->unit = std::move(unit);
  at->audioEnd = audioEnd;
  ++_end;
}

// The queue must not be empty. Taking the last unit moves both ends back to the front, so later
// additions need no sliding.
MediaBuffer MediaFile::MediaQueue::TakeFirst() {
  MediaBuffer unit = std::move(_slots[_begin].unit);
  if (++_begin == _end) _begin = _end = 0;
  return unit;
}

void MediaFile::MediaQueue::Clear() {
  // Assigning empty units releases the buffers now, while the slots stay allocated for the next
  // run.
  for (size_t i = _begin; i < _end; ++i) _slots[i].unit = MediaBuffer();
  _begin = _end = 0;
}

// Moves units from each channel's chain into the queue: one per channel, or with `drain` as many
// as come before an empty pull or the stream's end.
template <class Channels>
void MediaFile::_PullChannels(Channels& channels, bool drain) {
  using Position = typename Channels::value_type::element_type::Position;
  for (auto& channel : channels) {
    for (;;) {
      // Copied before the pull, because ExecDecodingProc moves the chain position to the end of
      // the unit it returns.
      const Position before = channel->chainPosition;
      const int64_t beforeUs = channel->chainEndUs;
      bool end = false;
      MediaBuffer unit = channel->ExecDecodingProc(end);
      if (unit.IsEmpty()) break;
      // The end unit goes on to the consumer after the stream's last unit, so that stages built
      // on the file give what they still hold; the merge stops waiting for the stream.
      if (end) {
        // From here on _CheckMediaQueuePosition leaves this channel out; otherwise a short stream
        // would hold back the longer ones.
        channel->endReached = true;
        // Puts the end unit exactly where the last data ended. It then counts as following, takes
        // that end's microseconds as key and sorts behind the stream's last unit.
        if (channel->chainPosition.IsValid()) unit.audio->SetAudioPosition(channel->chainPosition);
      }
      // Every unit passes here, so what the chain position holds is not worked out again: an
      // audio unit that starts where the chain's previous one ended starts at that end's
      // microseconds, and one that moved the chain position ends there.
      int64_t key = 0;
      AudioPosition audioEnd;
      if constexpr (std::is_same_v<Position, AudioPosition>) {
        // Both count and rate must agree. If the last unit ended at sample 1024 of 44100 Hz and
        // this one starts there, the stored microseconds serve as its key; after a gap or a seek
        // the key is worked out anew.
        const bool follows = unit.audio && before.IsValid() &&
                             unit.audio->GetAudioPosition().GetCount() == before.GetCount() &&
                             unit.audio->GetAudioPosition().GetSampleRate() == before.GetSampleRate();
        key = follows ? beforeUs : unit.GetPosMicroseconds();
        // The end unit did not move the chain position, so its own end is asked for; for other
        // units the position just recorded is already the answer.
        if (unit.audio) audioEnd = end ? unit.audio->GetEndingAudioPosition() : channel->chainPosition;
      } else {
        key = unit.GetPosMicroseconds();
        if (unit.audio) audioEnd = unit.audio->GetEndingAudioPosition();
      }
      _mediaQueue.Add(key, channel->index, std::move(unit), audioEnd);
      if (end || !drain) break;
    }
  }
}

void MediaFile::_TryGetAudioChannels(bool drain) { _PullChannels(_audioStreams, drain); }
void MediaFile::_TryGetVideoChannels(bool drain) { _PullChannels(_videoStreams, drain); }

void MediaFile::_TryFillMediaQueue() {
  // The raised flag lets channels ask the reader at once, even for a read of the file. Video is
  // pulled first, so on equal times it stands ahead of audio.
  _fileRead = true;
  _TryGetVideoChannels(false);
  // Whether to drain depends on the flag as the video pull left it: still raised, each audio
  // channel gives one unit; lowered, the audio channels are emptied.
  _TryGetAudioChannels(!_fileRead);
  _fileRead = false;
  // The second round collects what the first has left with the reader and in the chains, so that
  // data for several streams from one read gets into the queue together.
  _TryGetVideoChannels(true);
  _TryGetAudioChannels(!_fileRead);
  _fileRead = false;
}

// True means that the first unit may not go out yet and more must be pulled; an empty queue counts
// as that too.
bool MediaFile::_CheckMediaQueuePosition() {
  if (_mediaQueue.IsEmpty()) return true;
  const int64_t first = _mediaQueue.First().key;
  auto behind = [first](const auto& c) {
    // A stream whose output ends before the first key could still give an earlier unit. With a
    // video unit first at 40000 and audio ended at 23220, more is pulled; once audio has reached
    // 46440, the video unit can go.
    return c->chain && !c->endReached &&
           (!c->chainPosition.IsValid() || c->chainEndUs < first);
  };
  for (const auto& c : _videoStreams)
    if (behind(c)) return true;
  for (const auto& c : _audioStreams)
    if (behind(c)) return true;
  return false;
}

MediaBuffer MediaFile::_GetMediaData() {
  // The limit of ten rounds keeps a stream that gives nothing from blocking the call for good.
  // After it the first unit goes out even if some stream is still behind.
  for (int pass = 0; pass < 10 && _CheckMediaQueuePosition(); ++pass) _TryFillMediaQueue();
  if (_mediaQueue.IsEmpty()) return MediaBuffer();
  const MediaQueueElem& first = _mediaQueue.First();
  // `first` refers to the slot itself, so what is needed from it is copied before the unit is
  // taken out.
  const uint64_t index = first.index;
  const AudioPosition audioEnd = first.audioEnd;
  MediaBuffer unit = _mediaQueue.TakeFirst();
  // The index counts within one kind of stream, so the buffer in the unit decides which list it
  // belongs to.
  if (unit.audio && index < _audioStreams.size()) {
    // Positions advance when a unit is handed out and not when it is pulled, so units waiting in
    // the queue do not count as streamed.
    _streamedAudioEnd = _audioStreams[index]->streamingPosition = audioEnd;
    _streamedVideo = false;
  } else if (unit.video && index < _videoStreams.size()) {
    _streamedVideoEnd = _videoStreams[index]->streamingPosition = unit.video->GetEndingVideoPosition();
    _streamedVideo = true;
  }
  return unit;
}

// The end of the unit handed out last, whatever its kind, so with interleaved streams the value
// may step back a little between calls.
double MediaFile::GetStreamingPosition() const {
  return _streamedVideo ? _streamedVideoEnd.GetSeconds() : _streamedAudioEnd.GetSeconds();
}

MediaBuffer MediaFile::GetMediaData() {
  if (_statOn) _statistic.Begin(int64_t(hrt::GetClock()));
  MediaBuffer unit = _GetMediaData();
  // Units are checked in the order the consumer gets them, each against its own stream, since
  // units of different streams may share a time.
  _ptsChecker.CheckNextUnitOfItsStream(unit);
  // Logged after the unit was taken, so the position shown is the end of this unit; after an empty
  // result it is still that of the one before.
  if (_logOn && _log->GetLogLevel() >= 4) {
    const wchar_t* kind = unit.video ? L"video" : unit.audio ? L"audio" : L"empty";
    _log->LogRecord(std::wstring(L"MediaFile: GetMediaData returns ") + kind + L" pos = " +
                    wstring_format(L"%f", GetStreamingPosition()) + L" : \"" + _path + L"\"");
  }
  if (_statOn) _statistic.End(int64_t(hrt::GetClock()));
  return unit;
}

}  // namespace media
