/*
 * Implements the hash, unit-conversion and sleep helpers over the monotonic clock, and the
 * wall-clock reads and conversions. The wall clock is read in one place, and the FileTimeVal form
 * is derived from that reading.
 */
#include "base/clocks.h"

#include <sys/time.h>

#include "base/natural_ratio.h"

namespace hrt {

uint32_t GetClockHash32() {
  const uint64_t k = GetClock();
  // Folding the high half in lets all 64 bits count: 0x0000000100000002 gives 3.
  return static_cast<uint32_t>(k ^ (k >> 32));
}

uint16_t GetClockHash16() {
  const uint32_t h = GetClockHash32();
  return static_cast<uint16_t>(h ^ (h >> 16));
}

uint8_t GetClockHash8() {
  const uint32_t h = GetClockHash32();
  const uint32_t x = h ^ (h >> 16);
  return static_cast<uint8_t>(x ^ (x >> 8));
}

}  // namespace hrt

uint64_t HRT_Get(unsigned int* freq) {
  // Cleared first so that the early return leaves 0 in *freq.
  if (freq) *freq = 0;
  const uint64_t f = hrt::GetClockFreq();
  if (f == 0) return 0;
  if (freq) *freq = static_cast<unsigned int>(f);
  return hrt::GetClock();
}

uint64_t HRT_Freq() { return hrt::GetClockFreq(); }

uint64_t HRT_GetInFreq(int freq) {
  if (freq == 0) return 0;
  return static_cast<uint64_t>(
      MulDiv64(static_cast<int64_t>(hrt::GetClock()), freq, static_cast<int64_t>(hrt::GetClockFreq())));
}

uint64_t HRT_GetNs100() { return hrt::GetClock() / 100; }
// Past 2^53 ns, about 104 days, a double can no longer hold every nanosecond.
double HRT_GetSec() { return static_cast<double>(hrt::GetClock()) * 1e-9; }
uint64_t HRT_GetMillisec() { return hrt::GetClock() / 1'000'000; }
uint64_t HRT_GetMicrosec() { return hrt::GetClock() / 1000; }

namespace {

constexpr int64_t kTicksPerSecond = 10'000'000;

}  // namespace

TimeVal& TimeVal::operator=(const FileTimeVal& ft) {
  // Floor division keeps the nanoseconds in 0..999,999,999 for instants before 1970.
  int64_t s = ft.ticks / kTicksPerSecond;
  int64_t rest = ft.ticks % kTicksPerSecond;
  // Division truncates toward zero, so -1 tick gives 0 and -1, which becomes -1 s and 9'999'999
  // ticks.
  if (rest < 0) {
    --s;
    rest += kTicksPerSecond;
  }
  seconds = s;
  nanoseconds = static_cast<uint32_t>(rest * 100);
  return *this;
}

FileTimeVal& FileTimeVal::operator=(const TimeVal& tv) {
  ticks = tv.seconds * kTicksPerSecond + tv.nanoseconds / 100;
  return *this;
}

namespace os {

bool GetSystemTime(TimeVal& out) {
  timeval tv;
  if (gettimeofday(&tv, nullptr) != 0) {
    out = TimeVal{};
    return false;
  }
  out.seconds = tv.tv_sec;
  out.nanoseconds = static_cast<uint32_t>(tv.tv_usec) * 1000;
  return true;
}

bool GetSystemTime(FileTimeVal& out) {
  TimeVal tv;
  const bool ok = GetSystemTime(tv);
  // Assigned on failure too, when tv is zero.
  out = tv;
  return ok;
}

}  // namespace os

void SleepMicrosec(unsigned long us) {
  timespec ts;
  // nanosleep rejects a tv_nsec of a full second or more, so 2'500'000 us becomes 2 s and
  // 500'000'000 ns.
  ts.tv_sec = static_cast<time_t>(us / 1'000'000);
  ts.tv_nsec = static_cast<long>((us % 1'000'000) * 1000);
  nanosleep(&ts, nullptr);
}
