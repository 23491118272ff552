// helpers.h
//
// Date helpers of the data model and the database engine: UTC date-time text with
// milliseconds, and the current UTC day and second.
//
//   std::string text = Helpers::GetDateTimeFormatWithMs(ms);   // "2024-06-21 14:07:13.123"
//
// Stateless: any thread.
#pragma once

#include <cstdint>
#include <string>

namespace VelmarDbServiceCommon::Helpers {

// "%Y-%m-%d %H:%M:%S.mmm" in UTC; rounds down, so -1 gives "1969-12-31 23:59:59.999".
std::string GetDateTimeFormatWithMs(int64_t ms);
int64_t GetDateUtcInSec();      // start of the current UTC day, seconds since 1970
int64_t GetDateTimeUtcInSec();  // now, whole seconds since 1970

}  // namespace VelmarDbServiceCommon::Helpers
