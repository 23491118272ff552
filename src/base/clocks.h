// clocks.h
//
// The clocks. `hrt` is the monotonic nanosecond clock that every duration, time-out and
// elapsed-time stamp is measured on; the wall clock (`os::GetSystemTime`, `TimeVal`,
// `FileTimeVal`) is only for calendar values, file times and seeds.
//
//   const uint64_t due = hrt::GetClockThresholdByMillisecs(500);
//   ...
//   if (hrt::GetClock() >= due) { /* timed out */ }
//
// Stateless: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <ctime>

namespace hrt {

constexpr uint64_t kClockFreq = 1'000'000'000;  // ticks are nanoseconds

// The clock now: nanoseconds of CLOCK_MONOTONIC; 0 when it cannot be read.
inline uint64_t GetClock() {
  timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * kClockFreq + static_cast<uint64_t>(ts.tv_nsec);
}

inline uint64_t GetClockFreq() { return kClockFreq; }

// A due time `count` units of 1/`resolution` second ahead of now; the product is formed in
// 128 bits so it does not overflow. A resolution of 0 adds nothing.
inline uint64_t GetClockThreshold(uint64_t count, uint64_t resolution) {
  const uint64_t ticks =
      resolution == 0 ? 0 : static_cast<uint64_t>(static_cast<unsigned __int128>(count) * kClockFreq / resolution);
  return GetClock() + ticks;
}
inline uint64_t GetClockThresholdBySeconds(uint64_t s) { return GetClock() + s * kClockFreq; }
inline uint64_t GetClockThresholdByMillisecs(uint64_t ms) { return GetClock() + ms * 1'000'000; }

// count * 10^9 / resolution, the product formed in 64 bits (wraps); 0 for a resolution of 0.
inline uint64_t GetClockTicksByResolution(uint64_t count, uint64_t resolution) {
  return resolution == 0 ? 0 : count * kClockFreq / resolution;
}
inline uint64_t GetClockTicksBySeconds(uint64_t s) { return s * kClockFreq; }
inline uint64_t GetClockTicksByMillisecs(uint64_t ms) { return ms * 1'000'000; }
inline uint64_t GetClockTicksByMicrosecs(uint64_t us) { return us * 1000; }

// ticks * resolution / 10^9, the product formed in 64 bits.
inline uint64_t GetUnitsByClockTicks(uint64_t ticks, uint64_t resolution) { return ticks * resolution / kClockFreq; }
inline uint64_t GetSecondsByClockTicks(uint64_t t) { return t / kClockFreq; }
inline uint64_t GetMillisecsByClockTicks(uint64_t t) { return t / 1'000'000; }
inline uint64_t GetMicrosecsByClockTicks(uint64_t t) { return t / 1000; }

// Cheap varying values folded from the clock (0 when it cannot be read).
uint32_t GetClockHash32();
uint16_t GetClockHash16();
uint8_t GetClockHash8();

}  // namespace hrt

// The same clock through the older global names.
uint64_t HRT_Get(unsigned int* freq);  // *freq (when given) receives the frequency
uint64_t HRT_Freq();
uint64_t HRT_GetInFreq(int freq);  // the clock in ticks of `freq` per second
uint64_t HRT_GetNs100();
double HRT_GetSec();
uint64_t HRT_GetMillisec();
uint64_t HRT_GetMicrosec();

struct FileTimeVal;

// Wall-clock instant: seconds since 1970-01-01 UTC (64-bit, so it passes 2038) and the
// nanoseconds within the second.
struct TimeVal {
  int64_t seconds = 0;
  uint32_t nanoseconds = 0;

  // Reads the ticks as counting from 1970, the inverse of FileTimeVal = TimeVal.
  TimeVal& operator=(const FileTimeVal& ft);
};

// Wall-clock instant in 100-nanosecond ticks; the values the system makes count from 1970.
struct FileTimeVal {
  int64_t ticks = 0;

  FileTimeVal& operator=(const TimeVal& tv);  // drops the nanoseconds below 100
};

namespace os {

// The wall clock now; false (and a zero value) when it cannot be read.
bool GetSystemTime(TimeVal& out);
bool GetSystemTime(FileTimeVal& out);

}  // namespace os

// One nanosleep; a signal ends it early (os::MyThread::Sleep resumes instead).
void SleepMicrosec(unsigned long us);
