/*
 * Decides whether two start positions are in order and writes a debug-log record when they are
 * not. The overloads for pairs of units pick the kinds to compare and turn positions into seconds;
 * the per-stream check finds the previous unit of the same stream and kind, and compares sample
 * counts where that is enough. Whatever is not settled by counts ends in one shared rule, which
 * alone writes the record. The per-stream check changes the remembered starts, so its calls must
 * come in stream order.
 */
#include "media/processing/buffer_pts_checker.h"

#include <cmath>

#include "base/string_format.h"
#include "base/utfconv.h"

namespace media {

// The process log is fetched once, here, so a log installed later is not used by an existing
// checker. It may be null; the verdicts stay the same and nothing is written.
BufferPtsChecker::BufferPtsChecker(const std::string& owner, const std::string& context)
    : _owner(owner), _context(context), _log(cmn::ProcessDebugLog()) {}

// Neither pointer may be null, since each is turned into a std::string.
BufferPtsChecker::BufferPtsChecker(const char* owner, const char* context)
    : BufferPtsChecker(std::string(owner), std::string(context)) {}

BufferPtsChecker::BufferPtsChecker(const std::wstring& owner, const std::wstring& context)
    : BufferPtsChecker(text::UTF16_UTF8(owner), text::UTF16_UTF8(context)) {}

BufferPtsChecker::BufferPtsChecker(const wchar_t* owner, const wchar_t* context)
    : BufferPtsChecker(std::wstring(owner), std::wstring(context)) {}

bool BufferPtsChecker::CheckThatPts1LessThanPts2(const MediaBuffer& first, const MediaBuffer& second) {
  // Audio decides when both units carry it, even if both carry video as well. With 2.0 s of audio
  // and video against audio at 1.0 s, the audio is compared and fails.
  if (first.audio && second.audio) return CheckThatPts1LessThanPts2(*first.audio, *second.audio);
  if (first.video && second.video) return CheckThatPts1LessThanPts2(*first.video, *second.video);
  if (first.audio && !first.video && second.video && !second.audio)
    return CheckThatPts1LessThanPts2(*first.audio, *second.video);
  if (first.video && !first.audio && second.audio && !second.video)
    return CheckThatPts1LessThanPts2(*first.video, *second.audio);
  // Reached when at least one of the units has neither audio nor video, so there is nothing to
  // compare.
  return true;
}

bool BufferPtsChecker::CheckThatPts1LessThanPts2(const AudioBuffer& first, const AudioBuffer& second) {
  // Equal positions fail between units of one kind. Comparing the addresses lets the record tell a
  // buffer handed in twice from two buffers at one position.
  return _MakeMonoCheckAndLogViolation(first.GetAudioPositionSeconds(),
                                       second.GetAudioPositionSeconds(), "audio", "audio", true,
                                       &first == &second);
}

bool BufferPtsChecker::CheckThatPts1LessThanPts2(const VideoBuffer& first, const VideoBuffer& second) {
  return _MakeMonoCheckAndLogViolation(first.GetVideoPositionSeconds(),
                                       second.GetVideoPositionSeconds(), "video", "video", true,
                                       &first == &second);
}

bool BufferPtsChecker::CheckThatPts1LessThanPts2(const AudioBuffer& first, const VideoBuffer& second) {
  // Not strict: audio at 2.0 s followed by a video frame at 2.0 s is in order. Objects of two
  // types are never the same buffer, hence the last false.
  return _MakeMonoCheckAndLogViolation(first.GetAudioPositionSeconds(),
                                       second.GetVideoPositionSeconds(), "audio", "video", false,
                                       false);
}

bool BufferPtsChecker::CheckThatPts1LessThanPts2(const VideoBuffer& first, const AudioBuffer& second) {
  return _MakeMonoCheckAndLogViolation(first.GetVideoPositionSeconds(),
                                       second.GetAudioPositionSeconds(), "video", "audio", false,
                                       false);
}

double BufferPtsChecker::Start::Seconds() const {
  // A rate of 0 marks a start kept as seconds, and testing for it first keeps a zero rate out of
  // the conversion.
  return rate != 0 ? AudioPosition(count, rate).GetSeconds() : seconds;
}

namespace {
// Within this bound two sample counts at one rate order as their seconds do: their gap stays far
// above the rounding of the division.
constexpr std::int64_t kCountBound = std::int64_t{1} << 40;
// Both bounds are exclusive, so a count of exactly 2^40 is compared by seconds.
bool Countable(std::int64_t count) { return count > -kCountBound && count < kCountBound; }
}  // namespace

// A unit with both audio and video is checked as audio and its video is not looked at. An empty
// unit returns before the search and leaves the remembered starts alone.
bool BufferPtsChecker::CheckNextUnitOfItsStream(const MediaBuffer& unit) {
  const bool video = !unit.audio;
  if (video && !unit.video) return true;
  Start start;
  if (video) {
    start.seconds = unit.video->GetVideoPositionSeconds();
  } else {
    start.count = unit.audio->GetAudioPosition().GetCount();
    start.rate = unit.audio->GetAudioPosition().GetSampleRate();
  }
  const std::uint64_t stream = unit.streamId.GetHash();
  for (LastUnit& last : _lastUnits) {
    // The kind is part of the key, so audio and video under one identity keep separate histories.
    if (last.stream != stream || last.video != video) continue;
    // Every unit comes through here: an audio unit after one at the same rate is compared by
    // count, and only what that does not show in order goes on to the seconds.
    bool ok = start.rate != 0 && start.rate == last.start.rate && Countable(start.count) &&
              Countable(last.start.count) && start.count > last.start.count;
    const char* kind = video ? "video" : "audio";
    // Pooled buffers come back: the previous unit's object may be this one, so no "same buffer".
    if (!ok)
      ok = _MakeMonoCheckAndLogViolation(last.start.Seconds(), start.Seconds(), kind, kind, true, false);
    // Stored even after a violation, so the next unit is measured from the new position. For
    // starts of 0.1, 0.05 and 0.06 s only the second is reported.
    last.start = start;
    return ok;
  }
  _lastUnits.push_back({stream, video, start});
  return true;
}

bool BufferPtsChecker::_MakeMonoCheckAndLogViolation(double pts1, double pts2, const char* kind1,
                                                     const char* kind2, bool strict,
                                                     bool sameBuffer) {
  // Written so that a NaN on either side fails the comparison.
  const bool inOrder = strict ? pts2 > pts1 : pts2 >= pts1;
  // With strict set, 1.0 after 1.0 is a violation; without it, the pair passes.
  if (inOrder) return true;
  if (_log) {
    // Positions are printed to six decimals, so two starts less than a microsecond apart can look
    // equal in the record.
    _log->LogRecord(string_format(
        "PTS checker: %s: Non-monotonic successive PTS detected: %s.PTS1=%.6f, %s.PTS2=%.6f; %s%s",
        _owner.c_str(), kind1, pts1, kind2, pts2, sameBuffer ? "same buffer; " : "",
        _context.c_str()));
  }
  return false;
}

}  // namespace media
