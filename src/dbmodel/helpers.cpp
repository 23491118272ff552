/*
 * Splits a millisecond count into whole seconds and a remainder for UTC text, and cuts the current
 * clock reading down to days or seconds.
 */
#include "dbmodel/helpers.h"

#include <cstdio>
#include <ctime>

#include "base/date_time.h"

namespace VelmarDbServiceCommon::Helpers {

std::string GetDateTimeFormatWithMs(int64_t ms) {
  int64_t seconds = ms / 1000;
  int64_t rest = ms % 1000;
  // Division truncates toward zero, so -1 gives seconds 0 and rest -1; the borrow makes them -1
  // and 999.
  if (rest < 0) {
    --seconds;
    rest += 1000;
  }
  tm fields{};
  DateTime::GmTime(&fields, seconds);
  char text[64];
  const size_t n = std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &fields);
  std::snprintf(text + n, sizeof(text) - n, ".%03d", static_cast<int>(rest));
  return text;
}

int64_t GetDateUtcInSec() {
  return DateTime::Now().Utc() / DateTime::kNsPerDay * DateTime::kSecondsPerDay;
}

int64_t GetDateTimeUtcInSec() { return DateTime::Now().Utc() / DateTime::kNsPerSecond; }

}  // namespace VelmarDbServiceCommon::Helpers
