// process_memory.h
//
// Test helper: this process's resident memory, and whether a sanitizer runs (its shadow and
// quarantine count as resident, so memory bounds do not hold there).
//
//   const long before = testing_memory::ResidentKiB();
//   ... work ...
//   #ifndef VELMAR_RELIABILITY_SANITIZED
//   EXPECT_LT(testing_memory::ResidentKiB() - before, 64 * 1024);
//   #endif
#pragma once

#include <unistd.h>

#include <fstream>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELMAR_RELIABILITY_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELMAR_RELIABILITY_SANITIZED 1
#endif
#endif

namespace testing_memory {

inline long ResidentKiB() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace testing_memory
