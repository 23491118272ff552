/*
 * Sorts measured intervals into one bin per display unit and turns the bins into a summary line
 * once per period. Setup sizes the bins; BeginTime and EndTime then bracket an interval, which
 * EndTime converts, counts and follows with CheckPrint. When the period has changed, PrintReset
 * prints through CalculateStatistics and PrintHistogram and clears for the next one. Minimum and
 * maximum come from the intervals themselves, while mean and deviations are computed from the
 * bins.
 */
#include "diag/histogram.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "diag/environment.h"

void Statistics::Clear() {
  unit = 0;
  mean = meanDeviation = deviation = 0.0;
  count = 0;
  // Starting at the opposite ends of the 32-bit range lets the first ordinary value replace both.
  min = 2147483647.0;
  max = -2147483648.0;
  timeOfMax.SetCurrentLocalTime();
}

Histogram::Histogram(const std::wstring& title, WallSecondsClock clock)
    : _title(title), _clock(clock ? std::move(clock) : &SystemWallSeconds) {}

void Histogram::Setup(HistogramMode mode, unsigned minutesPerPrint, int64_t ticksPerSecond,
                      uint64_t unitsPerSecond, int low, int high) {
  // All checks come before the first assignment, so a refused call leaves an earlier setup intact.
  if (unitsPerSecond == 0 || low >= high || ticksPerSecond <= 0)
    throw std::invalid_argument("Histogram::Setup: needs units > 0, low < high and ticks > 0");
  // Widened to 64 bits first, since low - 1 would overflow an int at its lower limit.
  const int64_t lowest = int64_t{low} - 1;
  const int64_t highest = int64_t{high} + 1;
  if (lowest < std::numeric_limits<int32_t>::min() || highest > std::numeric_limits<int32_t>::max())
    throw std::invalid_argument("Histogram::Setup: bounds beyond 32 bits");
  _mode = mode;
  _ticksPerSecond = ticksPerSecond;
  _halfTick = ticksPerSecond / 2;
  _unitsPerSecond = unitsPerSecond;
  _lowest = static_cast<int32_t>(lowest);
  _highest = static_cast<int32_t>(highest);
  // CheckPrint divides by this, so 0 becomes 1.
  _minutesPerPrint = minutesPerPrint == 0 ? 1 : minutesPerPrint;
  // Bounds 1 and 5 give _lowest 0 and _highest 6, so seven bins.
  _bins.assign(static_cast<size_t>(highest - lowest + 1), 0);
  _Clear();
  _last = _current;
}

void Histogram::_Clear() {
  std::fill(_bins.begin(), _bins.end(), 0);
  _intervalStart = 0;
  _current.Clear();
  _current.unit = _unitsPerSecond;
  // Values go to 0 but the names stay, so a counter keeps appearing in later lines.
  for (auto& counter : _counters) counter.second.value = 0;
}

void Histogram::BeginTime(int64_t tick) {
  if (_intervalStart != 0) EndTime(tick);
  // Set after EndTime, which resets the start to 0 and may also clear the whole period.
  _intervalStart = tick;
}

void Histogram::EndTime(int64_t tick) {
  if (_bins.empty()) return;  // not set up: nowhere to count
  const int64_t d = tick - _intervalStart;
  _intervalStart = 0;
  int64_t units = d;
  if (_ticksPerSecond != static_cast<int64_t>(_unitsPerSecond)) {
    // 128 bits: long intervals in fine units must not overflow the product.
    const __int128 scaled = static_cast<__int128>(d) * static_cast<__int128>(_unitsPerSecond) + _halfTick;
    // Adding half a tick rounds halves up: at 1,000,000,000 ticks and 1000 units per second,
    // 2,500,000 ticks give 3 and 2,499,999 give 2.
    units = static_cast<int64_t>(scaled / _ticksPerSecond);
  }
  const int32_t v = static_cast<int32_t>(units);
  if (v > _current.max) {
    _current.max = v;
    _current.timeOfMax.SetCurrentLocalTime();
  }
  if (v < _current.min) _current.min = v;
  // Values below _lowest keep index 0 and so share the underflow bin.
  size_t index = 0;
  if (v > _highest) index = static_cast<size_t>(_highest - _lowest);
  else if (v >= _lowest) index = static_cast<size_t>(v - _lowest);
  ++_bins[index];
  ++_current.count;
  // Checked after counting, so the interval that reveals a new period is still printed with the
  // old one.
  CheckPrint();
}

void Histogram::CheckPrint() {
  const uint64_t seconds = static_cast<uint64_t>(_clock());
  // Rounds down to a multiple of the period length: with two minutes, minutes 702 and 703 both
  // give 702, and 704 starts the next.
  const int64_t period = static_cast<int64_t>(_minutesPerPrint * (seconds / 60 / _minutesPerPrint));
  if (period == _lastPeriod) return;
  // The first check only notes the period, as there is no finished one to print.
  const bool hadPeriod = _lastPeriod != 0;
  _lastPeriod = period;
  if (hadPeriod) PrintReset();
}

void Histogram::PrintReset() {
  Print();
  _Clear();
}

void Histogram::CalculateStatistics() {
  const uint64_t n = _current.count;
  if (n != 0) {
    double sum = 0.0;
    // Outer bins count as _lowest and _highest, however far out the intervals were.
    for (size_t i = 0; i < _bins.size(); ++i) sum += static_cast<double>(_bins[i]) * _BinValue(i);
    const double mean = sum / static_cast<double>(n);
    double absolute = 0.0;
    double squares = 0.0;
    for (size_t i = 0; i < _bins.size(); ++i) {
      const double diff = _BinValue(i) - mean;
      absolute += static_cast<double>(_bins[i]) * std::fabs(diff);
      squares += static_cast<double>(_bins[i]) * diff * diff;
    }
    _current.mean = mean;
    _current.meanDeviation = absolute / static_cast<double>(n);
    _current.deviation = std::sqrt(squares / static_cast<double>(n));
  }
  _last = _current;
}

void Histogram::PrintHistogram(std::wostream& os) {
  os << L" Histogram: ";
  const double n = static_cast<double>(_current.count);
  for (size_t i = 0; i < _bins.size(); ++i) {
    if (_bins[i] == 0) continue;
    if (i == 0) os << L" least:";
    else if (i + 1 == _bins.size()) os << L" greatest:";
    else os << L" [" << (_lowest + static_cast<int64_t>(i)) << L"]:";
    os << static_cast<double>(_bins[i]) / n * 100;
  }
}

void Histogram::Print() {
  std::shared_ptr<IDebugLog> log = Environment()->DebugLog();
  // Returning here also skips CalculateStatistics, so GetStat keeps its earlier figures.
  if (!log || log->GetLogLevel() <= 2) return;
  if (_current.count == 0 && _counters.empty()) return;
  std::wostringstream os;
  os << L"STATISTICS: " << _title << L":";
  for (const auto& [name, counter] : _counters) os << L" " << name << L"=" << counter.value;
  if (_current.count != 0) {
    CalculateStatistics();
    os << L" N=" << _current.count << L", E=" << _current.mean;
    if (_mode == HistogramMode::WithDeviations)
      os << L", J=" << _current.meanDeviation << L", S=" << _current.deviation;
    wchar_t time[16];
    _current.timeOfMax.FormatTime(time, L':');
    os << L", Min=" << _current.min << L", Max=" << _current.max << L"(" << time << L")"
       << L", Unit=1/" << _unitsPerSecond;
    PrintHistogram(os);
  }
  log->LogRecord(os.str());
}
