// buffer_pts_checker.h
//
// Checks that two successive units of one stream of buffers carry increasing start positions
// and writes one debug-log record per violation; the buffers pass unchanged. Audio against
// audio and video against video must increase strictly; audio against video may be equal.
//
//   media::BufferPtsChecker checker(L"MediaFile", path);
//   checker.CheckThatPts1LessThanPts2(previous, current);   // false and a record when not
//
// The pair checks keep no history; CheckNextUnitOfItsStream keeps the last position of each
// stream. No locks: one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/debug_log.h"
#include "media/buffer/media_buffer.h"

namespace media {

class BufferPtsChecker {
 public:
  BufferPtsChecker(const char* owner, const char* context);
  BufferPtsChecker(const wchar_t* owner, const wchar_t* context);
  BufferPtsChecker(const std::string& owner, const std::string& context);
  BufferPtsChecker(const std::wstring& owner, const std::wstring& context);
  virtual ~BufferPtsChecker() = default;

  // True when in order or when either unit is empty.
  bool CheckThatPts1LessThanPts2(const MediaBuffer& first, const MediaBuffer& second);
  bool CheckThatPts1LessThanPts2(const AudioBuffer& first, const AudioBuffer& second);
  bool CheckThatPts1LessThanPts2(const VideoBuffer& first, const VideoBuffer& second);
  bool CheckThatPts1LessThanPts2(const AudioBuffer& first, const VideoBuffer& second);
  bool CheckThatPts1LessThanPts2(const VideoBuffer& first, const AudioBuffer& second);
  // Checks a unit against the last one of its own stream (same identity, same kind) and
  // remembers it: the streams of one file interleave, each in its own order. True for a
  // stream's first unit and for an empty one.
  bool CheckNextUnitOfItsStream(const MediaBuffer& unit);
  // After a seek: each stream's next unit is its first.
  void ForgetUnits() { _lastUnits.clear(); }

 protected:
  bool _MakeMonoCheckAndLogViolation(double pts1, double pts2, const char* kind1,
                                     const char* kind2, bool strict, bool sameBuffer);

 private:
  std::string _owner;
  std::string _context;
  std::shared_ptr<IDebugLog> _log;
  // A unit's start: audio as its sample position, whose seconds are worked out only when
  // needed; video as seconds (rate 0).
  struct Start {
    std::int64_t count = 0;
    unsigned rate = 0;
    double seconds = 0;
    double Seconds() const;
  };
  struct LastUnit {
    std::uint64_t stream;  // identity hash
    bool video;
    Start start;
  };
  std::vector<LastUnit> _lastUnits;  // one per stream: a file has a handful
};

}  // namespace media
