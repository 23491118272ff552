// error_state.h
//
// Keeps the log readable when one repeatedly attempted operation keeps failing: the first
// failure after a success is logged, further failures at most once per wall-clock minute
// with the running count, the others silenced; the return to success is logged once.
//
//   ErrInfo err = Send(...);
//   _sendState.SetState(err);          // appends a state line to err or silences it
//   if (!err.IsSilent()) err.AddError(L"peer=" + peer);
//
// SetState may be called from any thread; SetInfoStr must not overlap a SetState.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/err_info.h"
#include "diag/statistics.h"

class ErrorState {
 public:
  explicit ErrorState(const std::wstring& info, WallSecondsClock clock = &SystemWallSeconds);
  virtual ~ErrorState();

  ErrorState(const ErrorState&) = delete;
  ErrorState& operator=(const ErrorState&) = delete;

  // Records the outcome of one attempt; returns the same record.
  ErrInfo& SetState(ErrInfo& result);
  void SetInfoStr(const std::wstring& info) { _info = info; }
  bool IsOk() const { return _errCount.load() == 0; }

 private:
  void _LogBackToOk();

  std::wstring _info;
  std::atomic<uint32_t> _errCount{0};  // failures since the last success
  std::unique_ptr<MinuteDetector> _minuteDetector;
  std::mutex _lock;
};
