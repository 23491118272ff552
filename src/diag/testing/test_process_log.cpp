// Every environment built in the diag and os tests gets an in-memory log: tests never write log
// files beside the test binary or under /var/log.
#include "base/testing/recording_debug_log.h"
#include "diag/environment.h"

namespace {

[[maybe_unused]] const bool g_testLogFactory = [] {
  Environment::SetDebugLogFactory([] { return std::make_shared<testing_log::RecordingDebugLog>(); });
  return true;
}();

}  // namespace
