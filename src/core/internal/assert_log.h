// assert_log.h
//
// The program-wide record of a failed internal check: one level-0 record
// "ASSERT(<condition>) Method=<function> File='<file>' Line=<line>", and execution goes on.
#pragma once

#include <memory>
#include <string>

#include "base/debug_log.h"

namespace Core {

inline void LogAssert(const std::shared_ptr<IDebugLog>& log, const char* condition, const char* method,
                      const char* file, int line) {
  DbgLogRecord(log, 0,
               std::string("ASSERT(") + condition + ") Method=" + method + " File='" + file +
                   "' Line=" + std::to_string(line));
}

}  // namespace Core
