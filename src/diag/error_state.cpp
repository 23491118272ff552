/*
 * Thins out a run of failures by editing the caller's record: a failure gets a state line appended
 * or is silenced, and the first success afterwards writes a record of its own. The failure count
 * doubles as the state, zero meaning OK, and changes only under the lock.
 */
#include "diag/error_state.h"

#include "base/string_format.h"

ErrorState::ErrorState(const std::wstring& info, WallSecondsClock clock)
    : _info(info), _minuteDetector(std::make_unique<MinuteDetector>(1, std::move(clock))) {}

ErrorState::~ErrorState() = default;

ErrInfo& ErrorState::SetState(ErrInfo& result) {
  if (result.IsOk()) {
    if (_errCount.load() == 0) return result;
    std::lock_guard<std::mutex> lock(_lock);
    // Checked again because another thread may have reported the recovery while this one waited
    // for the lock.
    if (_errCount.load() != 0) _LogBackToOk();
    return result;
  }
  std::lock_guard<std::mutex> lock(_lock);
  if (_errCount.load() == 0) {
    const uint32_t count = ++_errCount;
    // Marks the current minute as used, so a second failure in it is silenced.
    _minuteDetector->ResetMinue();
    result.AddError(wstring_format(L"ErrState: Ok->Error, Info='%ls', ErrCount = %u", _info.c_str(), count));
    return result;
  }
  const uint32_t count = ++_errCount;
  // One line per new wall-clock minute; the failures in between are silenced.
  if (_minuteDetector->CheckMinue()) {
    result.AddError(wstring_format(L"ErrState: Error->Error, Info='%ls', ErrCount = %u", _info.c_str(), count));
  } else {
    result.Silent();
  }
  return result;
}

void ErrorState::_LogBackToOk() {
  {
    ErrInfo record("SetState", __FILE__, __LINE__);
    record.SetErrorDirect(wstring_format(L"ErrState: Error->OK, Info='%ls', ErrCount = %u", _info.c_str(),
                                         _errCount.load()));
  }  // logged here, unsilenced
  _errCount.store(0);
  std::atomic_thread_fence(std::memory_order_seq_cst);
}
