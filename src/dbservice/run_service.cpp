/*
 * Runs the database service as one blocking call: true comes back only after a requested stop has
 * been carried through, false when the brain fails to initialise or start. The stop request and
 * the wait loop share nothing but the atomic signal_name, so the shutdown runs on the calling
 * thread and never inside a signal handler.
 */
#include "dbservice/run_service.h"

#include <time.h>

#include <cerrno>

#include "base/signals.h"
#include "dbservice/clients/descriptor_budget.h"
#include "dbservice/db_service_brain.h"
#include "diag/environment.h"
#include "os/daemonizer.h"

namespace VelmarDbService {

std::atomic<int> signal_name{0};

namespace {

// nanosleep writes the unslept time back into left, so a signal that interrupts it leads to a
// sleep of the remainder, not a fresh 333 ms. A stop is therefore noticed at the end of the
// current step.
void SleepStep() {
  timespec left{0, 333000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace

Core::BaseBrainInfo ServiceBrainInfo() {
  Core::BaseBrainInfo info;
  info.defaultConfig.OperationLogEnabled = true;
  info.defaultConfig.OperationLogRetentionDays = 365;
  info.defaultConfig.OperationLogTotalBytesLimit = 0;
  info.defaultConfig.WatchDogTimeoutSec = 0;
  info.storageFolderName = L"storage";
  info.storageEditFolderName = L"storage-edit";
  info.deleteAllValues = false;
  return info;
}

bool RunServiceWith(const Core::BaseBrainInfo& info, const std::function<void()>& afterStart) {
  auto log = Environment()->DebugLog();
  log->LogRecord(L"Starting velmar-db-service");
  // Clients must not take the descriptors the database and the stored values need.
  RaiseDescriptorLimit(log);
  bool result = false;
  {
    Brain brain(info);
    ErrInfo err = brain.Init();
    if (!err.IsOk()) {
      log->LogRecord(L"velmar-db-service brain Init() error: " + err.GetErrorText());
      err.Silent();
      brain.Deinit();
      return false;
    }
    err = brain.Start();
    if (!err.IsOk()) {
      log->LogRecord(L"velmar-db-service brain Start() error: " + err.GetErrorText());
      err.Silent();
      brain.Deinit();
      return false;
    }
    // RunService passes nullptr, which makes an empty function that tests false here.
    if (afterStart) afterStart();
    log->LogRecord(L"Working velmar-db-service");
    // A stop asked for while starting is dropped: the service runs until the next one.
    signal_name.store(0);
    while (signal_name.load() == 0) SleepStep();
    // The flag is loaded again, so a second request arriving after the loop ended is the one
    // named.
    log->LogRecord(std::string("Signal received: ") + os::GetSignalName(signal_name.load()));
    log->LogRecord(L"Stopping velmar-db-service");
    brain.Stop();
    brain.Deinit();
    log->LogRecord(L"Stopped velmar-db-service");
    result = true;
  }
  return result;
}

bool RunService(bool /*daemon*/, const std::vector<std::string>& /*args*/) {
  return RunServiceWith(ServiceBrainInfo(), nullptr);
}

// Passing 0 would not end the wait, as the loop runs while the flag is 0.
void RequestStopService(int signal) { signal_name.store(signal); }

void PrintHelpToStdout() {}

}  // namespace VelmarDbService
