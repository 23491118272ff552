// A small service run through the daemonizer, for the tests that start it as a process.
// Its body logs "Probe: running ..." once the stop relay is in place, waits for a stop
// signal and returns. Arguments the daemonizer leaves alone steer it:
//   fail         the body returns false at once
//   period=N     check-exit period in milliseconds (default 0: relay inside the handler)
#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "diag/environment.h"
#include "os/daemonizer.h"

namespace {

std::atomic<int> g_stopSignal{0};

bool Body(bool daemon, const std::vector<std::string>& args) {
  const auto log = Environment()->DebugLog();
  std::string joined;
  bool fail = false;
  for (const auto& arg : args) {
    joined += "[" + arg + "]";
    fail = fail || arg == "fail";
  }
  log->LogRecord("Probe: running daemon=" + std::to_string(daemon) + " args=" + joined);
  if (fail) return false;
  while (g_stopSignal.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  log->LogRecord("Probe: stop requested by " + std::to_string(g_stopSignal.load()));
  return true;
}

unsigned PeriodOf(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("period=", 0) == 0) return static_cast<unsigned>(std::stoul(arg.substr(7)));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  os::DaemonizerCB daemonizer(
      "Probe Owner", "Daemon Probe", Body, [](int signal) { g_stopSignal.store(signal); },
      [] { std::cout << "    fail           : the body fails at once\n"; });
  daemonizer.SetCheckExitPeriod(PeriodOf(argc, argv));
  return daemonizer.RunService(argc, const_cast<const char**>(argv));
}
