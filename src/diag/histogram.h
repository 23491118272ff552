// histogram.h
//
// Intervals between clock ticks counted per whole display unit (for example milliseconds),
// with an underflow and an overflow bin and named general counters beside them. Every N
// wall-clock minutes one "STATISTICS: " line gives count, mean, mean and standard deviation,
// min, max with its time, the unit and the share of intervals per value, then a new period.
//
//   Histogram h(L"Tick");
//   h.Setup(HistogramMode::WithDeviations, 1, hrt::GetClockFreq(), 1000, 0, 40);
//   h.BeginTime(hrt::GetClock()); ...; h.EndTime(hrt::GetClock());   // prints when due
//
// No lock: one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "base/calendar_time.h"
#include "diag/statistics.h"

// Mode 0 prints the deviations; any other mode leaves them out.
enum class HistogramMode : int32_t { WithDeviations = 0, WithoutDeviations = 1 };

// Summary figures of one period, in display units.
struct Statistics {
  uint64_t unit = 0;  // display units per second
  double mean = 0.0;
  double meanDeviation = 0.0;  // mean absolute deviation from the mean
  double deviation = 0.0;      // standard deviation of the population
  double min = 0.0;
  double max = 0.0;
  DateTime::UnpackedValue timeOfMax;  // local time
  uint64_t count = 0;

  // Zero figures, min and max at the signed 32-bit limits, time of max = now.
  void Clear();
};

class Histogram {
 public:
  struct Generalcounter {
    int32_t value = 0;
  };

  explicit Histogram(const std::wstring& title, WallSecondsClock clock = &SystemWallSeconds);

  // Must come before any interval. Throws std::invalid_argument for units per second 0,
  // low not below high, ticks per second not above 0, or bounds beyond 32 bits.
  void Setup(HistogramMode mode, unsigned minutesPerPrint, int64_t ticksPerSecond, uint64_t unitsPerSecond,
             int low, int high);

  void BeginTime(int64_t tick);  // closes an open interval first
  void EndTime(int64_t tick);
  void CancelTime() { _intervalStart = 0; }

  void IncCounter(const std::wstring& name) { ++_counters[name].value; }
  void SetCounter(const std::wstring& name, int value) { _counters[name].value = value; }
  void SetTitle(const std::wstring& title) { _title = title; }

  void CheckPrint();  // prints and clears when a new period has begun
  void PrintReset();  // prints and clears now
  void Print();       // the line, when the log's level is above 2
  void PrintHistogram(std::wostream& os);  // the percentage part
  void CalculateStatistics();
  Statistics GetStat() const { return _last; }

  void _Clear();  // a new period; counters stay at 0

 private:
  double _BinValue(size_t index) const { return static_cast<double>(_lowest) + static_cast<double>(index); }

  std::wstring _title;
  std::vector<uint64_t> _bins;
  int64_t _ticksPerSecond = 0;
  uint64_t _unitsPerSecond = 0;
  int32_t _lowest = 0;   // low - 1: the underflow bin
  int32_t _highest = 0;  // high + 1: the overflow bin
  int64_t _halfTick = 0;
  int64_t _intervalStart = 0;  // 0 = none open
  Statistics _current;
  Statistics _last;
  std::map<std::wstring, Generalcounter> _counters;
  HistogramMode _mode = HistogramMode::WithDeviations;
  int64_t _lastPeriod = 0;  // minutes since 1970; 0 = none
  uint32_t _minutesPerPrint = 1;
  WallSecondsClock _clock;
};
