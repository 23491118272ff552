/*
 * Accumulates step durations in clock ticks, turns them into scaled snapshots and detects changes
 * of the wall-clock period. Begin, End and AddStep move the marks and feed _Count; GetStatData
 * copies the raw figures, scales the copy and may start a new period. The log, stream and string
 * calls of the live statistic go through it with a reset. The first and last marks bound the span
 * for the ratio, and 0 stands for no mark, so a real tick must not be 0.
 */
#include "diag/statistics.h"

#include "diag/environment.h"

namespace stat_detail {

void LogToProcessLog(const std::wstring& text) {
  // Statistics lines are written at every level.
  if (std::shared_ptr<IDebugLog> log = Environment()->DebugLog()) log->LogRecord(text);
}

}  // namespace stat_detail

int64_t SystemWallSeconds() { return static_cast<int64_t>(::time(nullptr)); }

// DurStatData

std::wostream& DurStatData::ToStream(std::wostream& os) const {
  if (name) os << *name;
  os << L": steps=" << steps;
  // An empty period ends here, before the stream is switched to fixed notation.
  if (steps == 0) return os;
  os << L" max=" << max;
  stat_detail::PutTimeOfMax(os, timeOfMax);
  os << L" avg=" << average << L" min=" << min;
  return os << L" ratio=" << std::fixed << std::setprecision(6) << ratio;
}

std::wstring DurStatData::ToString() const {
  std::wostringstream os;
  ToStream(os);
  return os.str();
}

void DurStatData::ToLog() const { stat_detail::LogToProcessLog(ToString()); }

std::wostream& operator<<(std::wostream& os, const DurStatData& data) { return data.ToStream(os); }

// DurStatistic

DurStatistic::DurStatistic(const std::wstring& name) {
  _data.name = std::make_shared<const std::wstring>(name);
}

// Unlike Clear, this also drops a step in progress, so a following End only marks.
void DurStatistic::Init(int divisor, double factor) {
  _Reset();
  _stepStart = 0;
  _divisor = divisor;
  _factor = factor;
}

void DurStatistic::Clear() { _Reset(); }

void DurStatistic::_Reset() {
  // The step start survives: a step in progress across the reset counts in the next period.
  _data.steps = 0;
  _data.min = -1;
  _data.max = 0;
  _data.timeOfMax = stat_detail::WallNow();
  _total = 0;
  _firstMark = 0;
  _lastMark = 0;
}

void DurStatistic::_Count(int64_t duration) {
  ++_data.steps;
  _total += duration;
  // Only a strictly longer step replaces the max, so its time is the first occurrence.
  if (duration > _data.max) {
    _data.max = duration;
    _data.timeOfMax = stat_detail::WallNow();
  }
  // A negative min means that no step is counted yet; without that test the initial -1 would stay
  // below real durations.
  if (duration < _data.min || _data.min < 0) _data.min = duration;
}

void DurStatistic::Begin(int64_t tick) {
  _stepStart = tick;
  if (_firstMark == 0) _firstMark = tick;
}

void DurStatistic::End(int64_t tick) {
  if (_stepStart != 0) {
    // A lap open across a reset starts the new period's measured span.
    if (_firstMark == 0) _firstMark = _stepStart;
    _Count(tick - _stepStart);
  } else if (_firstMark == 0) {
    _firstMark = tick;
  }
  // The end doubles as the next start: End at 1000, 1300 and 1400 counts steps of 300 and 100.
  _stepStart = tick;
  _lastMark = tick;
}

void DurStatistic::AddStep(int64_t beginTick, int64_t endTick) {
  _stepStart = beginTick;
  if (beginTick == 0) {
    // Nothing to measure from: only mark the end.
    if (_firstMark == 0) _firstMark = endTick;
    _stepStart = _lastMark = endTick;
    return;
  }
  if (_firstMark == 0) _firstMark = beginTick;
  _Count(endTick - beginTick);
  _stepStart = _lastMark = endTick;
}

DurStatData DurStatistic::GetStatData(bool reset) {
  DurStatData out;
  out.name = _data.name;
  // Returns before the reset, so an empty snapshot keeps the first mark of an open step.
  if (_data.steps == 0) return out;
  out.steps = _data.steps;
  out.min = _data.min;
  out.max = _data.max;
  out.timeOfMax = _data.timeOfMax;
  out.average = _total / _data.steps;
  const int64_t span = _lastMark - _firstMark;
  out.ratio = span == 0 ? 0.0 : static_cast<double>(_total) / static_cast<double>(span);
  // Factor first, then divisor, both on the copy: durations 25 and 100 average 62 ticks, which
  // factor 2 makes 124 and divisor 10 makes 12. The negated comparison lets a NaN factor in, and
  // TruncateTo then gives 0.
  if (!(_factor == 1.0)) {
    out.max = stat_detail::TruncateTo<int64_t>(static_cast<double>(out.max) * _factor);
    out.min = stat_detail::TruncateTo<int64_t>(static_cast<double>(out.min) * _factor);
    out.average = stat_detail::TruncateTo<int64_t>(static_cast<double>(out.average) * _factor);
  }
  if (_divisor > 1) {
    out.max /= _divisor;
    out.min /= _divisor;
    out.average /= _divisor;
  }
  if (reset) _Reset();
  return out;
}

void DurStatistic::Log() { GetStatData(true).ToLog(); }

std::wostream& DurStatistic::StatDataToStream(std::wostream& os) {
  return GetStatData(true).ToStream(os);
}

std::wstring DurStatistic::StatDataToString() { return GetStatData(true).ToString(); }

std::wostream& operator<<(std::wostream& os, DurStatistic& statistic) {
  return statistic.StatDataToStream(os);
}

// MinuteDetector

MinuteDetector::MinuteDetector(unsigned minutes, WallSecondsClock clock)
    : _minutes(minutes == 0 ? 1 : minutes), _clock(clock ? std::move(clock) : &SystemWallSeconds) {}

int64_t MinuteDetector::_CurrentPeriod() const {
  const uint64_t seconds = static_cast<uint64_t>(_clock());
  // Integer division rounds down to the start of the period: with 5 minutes, 899 seconds are
  // minute 14 and give 10, while 900 seconds give 15.
  return static_cast<int64_t>(_minutes * (seconds / 60 / _minutes));
}

bool MinuteDetector::CheckMinue() {
  const int64_t period = _CurrentPeriod();
  if (period == _lastPeriod) return false;
  const bool seenBefore = _lastPeriod != 0;
  _lastPeriod = period;
  return seenBefore;
}
