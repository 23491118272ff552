// statistics.h
//
// The figures that components write to the debug log once a minute: durations of a repeated
// step (DurStatistic), sampled values (ValStatistic), and the detectors that decide when to
// report (MinuteDetector for wall-clock minute periods, TimeIntervalDetector for intervals).
// The owner names the statistic with the whole line prefix and unit.
//
//   DurStatistic stat(L"STATISTICS: BrainEvents (ms)");
//   stat.Init(1, 1000.0 / hrt::GetClockFreq());
//   stat.Begin(hrt::GetClock()); ...; stat.End(hrt::GetClock());
//   if (minute.CheckMinue()) stat.Log();   // one line, then a fresh period
//
// Lines go to the process environment's debug log. No locks: each instance is used by one
// thread at a time; an owner that feeds from one thread and reports from another serialises
// the two itself.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <functional>
#include <iomanip>
#include <limits>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <type_traits>

#include "base/date_time.h"
#include "base/debug_log.h"

namespace stat_detail {

using WallTime = std::chrono::system_clock::time_point;
using SharedName = std::shared_ptr<const std::wstring>;

inline WallTime WallNow() { return std::chrono::system_clock::now(); }

// " at HH:MM:SS" in local time; nothing for an unset time.
inline void PutTimeOfMax(std::wostream& os, WallTime t) {
  os << DateTime::PutTime<wchar_t, false, false>(t, L" at %T");
}

// The double truncated toward zero into T; NaN gives 0 and values beyond T's range its
// nearest limit, where a plain cast would be undefined.
template <typename T>
T TruncateTo(double v) {
  if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(v);
  } else {
    if (std::isnan(v)) return 0;
    if (v <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
    if (v >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
    return static_cast<T>(v);
  }
}

void LogToProcessLog(const std::wstring& text);

}  // namespace stat_detail

// Seconds since 1970-01-01 UTC; the minute detectors read the wall clock through one of these
// so that tests can drive it.
using WallSecondsClock = std::function<int64_t()>;
int64_t SystemWallSeconds();  // the system's time()

// A snapshot of a DurStatistic; min, max and average already scaled.
struct DurStatData {
  stat_detail::SharedName name;
  int32_t steps = 0;
  int64_t min = -1;
  int64_t max = 0;
  int64_t average = 0;
  double ratio = 0.0;  // share of the measured period spent inside steps
  stat_detail::WallTime timeOfMax{};

  // "NAME: steps=N max=X at HH:MM:SS avg=A min=M ratio=R"; leaves the stream fixed, precision 6.
  std::wostream& ToStream(std::wostream& os) const;
  std::wstring ToString() const;
  void ToLog() const;  // one record of the process log, at every level
};

std::wostream& operator<<(std::wostream& os, const DurStatData& data);

// Durations of a repeated step in clock ticks (any monotonic reading that is never 0).
class DurStatistic {
 public:
  explicit DurStatistic(const std::wstring& name);

  void Init(int divisor, double factor);
  void Clear();

  void Begin(int64_t tick);
  // Ends the step in progress and opens the next one, so a series of End calls measures laps.
  void End(int64_t tick);
  void AddStep(int64_t beginTick, int64_t endTick);

  DurStatData GetStatData(bool reset);

  // Every text taken from the live statistic resets it.
  void Log();
  std::wostream& StatDataToStream(std::wostream& os);
  std::wstring StatDataToString();

 private:
  void _Count(int64_t duration);
  void _Reset();

  DurStatData _data;
  int32_t _divisor = 1;
  double _factor = 1.0;
  int64_t _total = 0;
  int64_t _stepStart = 0;
  int64_t _firstMark = 0;
  int64_t _lastMark = 0;
};

std::wostream& operator<<(std::wostream& os, DurStatistic& statistic);

// A snapshot of a ValStatistic; min, max and average already scaled.
template <typename T>
struct ValStatData {
  stat_detail::SharedName name;
  uint64_t count = 0;
  double average = 0.0;
  T min = 0;
  T max = 0;
  stat_detail::WallTime timeOfMax{};
  int32_t precision = 0;  // digits after the point

  // "NAME: steps=N max=X at HH:MM:SS avg=A min=M"; leaves the stream in fixed notation.
  std::wostream& ToStream(std::wostream& os) const {
    if (name) os << *name;
    os << L": steps=" << count;
    if (count == 0) return os;
    os << std::fixed << std::setprecision(precision) << L" max=" << max;
    stat_detail::PutTimeOfMax(os, timeOfMax);
    return os << L" avg=" << average << L" min=" << min;
  }
  std::wstring ToString() const {
    std::wostringstream os;
    ToStream(os);
    return os.str();
  }
  void ToLog() const { stat_detail::LogToProcessLog(ToString()); }
};

template <typename T>
std::wostream& operator<<(std::wostream& os, const ValStatData<T>& data) {
  return data.ToStream(os);
}

// Count, min, max (with its time) and average of sampled values. The sum has the type T:
// callers keep the total within T's range.
template <typename T>
class ValStatistic {
 public:
  ValStatistic(const std::wstring& name, double logScale, int precision) : _logScale(logScale) {
    _data.name = std::make_shared<const std::wstring>(name);
    _data.precision = precision;
  }

  void AddVal(T v) {
    if (_data.count == 0) {
      _sum = v;
      _data.min = _data.max = v;
      _data.timeOfMax = stat_detail::WallNow();
      _data.count = 1;
      return;
    }
    if (v < _data.min) _data.min = v;
    if (v > _data.max) {
      _data.max = v;
      _data.timeOfMax = stat_detail::WallNow();
    }
    _sum += v;
    ++_data.count;
  }
  // The old sum, min and max stay, but the next value starts a new series.
  void Clear() { _data.count = 0; }
  bool IsEmpty() const { return _data.count == 0; }

  void SetLogScale(double scale) { _logScale = scale; }
  double GetLogScale() const { return _logScale; }
  void SetPrecision(int precision) { _data.precision = precision; }
  int GetPrecision() const { return _data.precision; }

  ValStatData<T> GetStatData(bool reset) {
    ValStatData<T> out;
    out.name = _data.name;
    if (_data.count == 0) return out;
    out.count = _data.count;
    out.min = _data.min;
    out.max = _data.max;
    out.timeOfMax = _data.timeOfMax;
    out.precision = _data.precision;
    if (!(_logScale == 1.0)) {
      out.min = stat_detail::TruncateTo<T>(static_cast<double>(_data.min) * _logScale);
      out.max = stat_detail::TruncateTo<T>(static_cast<double>(_data.max) * _logScale);
    }
    out.average = static_cast<double>(_sum) * _logScale / static_cast<double>(_data.count);
    if (reset) Clear();
    return out;
  }

  void Log() { GetStatData(true).ToLog(); }
  std::wostream& StatDataToStream(std::wostream& os) { return GetStatData(true).ToStream(os); }
  std::wstring StatDataToString() { return GetStatData(true).ToString(); }
  std::wstring GetLogStr() { return StatDataToString(); }

 private:
  double _logScale;
  T _sum = 0;
  ValStatData<T> _data;
};

// Fires once at the start of every period of N wall-clock minutes counted from 1970.
class MinuteDetector {
 public:
  explicit MinuteDetector(unsigned minutes = 1, WallSecondsClock clock = &SystemWallSeconds);

  unsigned GetMinuteNum() const { return _minutes; }
  void SetMinuteNum(unsigned minutes) { _minutes = minutes == 0 ? 1 : minutes; }

  // True when a new period has begun since the last call; false on the very first call.
  bool CheckMinue();
  // Takes the current period as seen, so only the next one fires.
  void ResetMinue() { _lastPeriod = _CurrentPeriod(); }

 private:
  int64_t _CurrentPeriod() const;

  int64_t _lastPeriod = 0;  // minutes since 1970; 0 = none yet
  uint32_t _minutes = 1;
  WallSecondsClock _clock;
};

// Fires when the interval has elapsed since it last fired. D is whole seconds or whole
// milliseconds; the clock is a parameter so that tests can drive it.
template <typename D, typename Clock = std::chrono::system_clock>
class TimeIntervalDetector {
 public:
  TimeIntervalDetector() = default;
  explicit TimeIntervalDetector(D interval) : _interval(interval.count()), _last(Now()) {}

  // The wall clock as a whole count of D, truncated toward zero.
  static int64_t Now() {
    return std::chrono::duration_cast<D>(Clock::now().time_since_epoch()).count();
  }

  void Reset() { _last = Now(); }
  void Reset(D interval) {
    _interval = interval.count();
    Reset();
  }
  void Reset(uint64_t count) {
    _interval = static_cast<int64_t>(count);
    Reset();
  }

  bool CheckTimeInterval() {
    if (_last == 0) return false;
    const int64_t now = Now();
    if (now - _last < _interval) return false;
    _last = now;
    return true;
  }

 private:
  int64_t _interval = 0;
  int64_t _last = 0;  // 0 = not started
};
