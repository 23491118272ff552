// run_service.h
//
// The service body that main hands to the daemonizer: builds the brain, initialises and starts
// it, sleeps on the main thread in 333 ms steps until a stop signal, then stops it.
//
//   os::DaemonizerCB d(owner, "Velmar Db Service", RunService, RequestStopService, PrintHelpToStdout);
//
// RequestStopService may run inside a signal handler: it stores one int and nothing else.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "core/base_brain.h"

namespace VelmarDbService {

// 0: keep running; above 0: the signal that asked for the stop.
extern std::atomic<int> signal_name;
static_assert(std::atomic<int>::is_always_lock_free, "the stop flag is written in a signal handler");

bool RunService(bool daemon, const std::vector<std::string>& args);
void RequestStopService(int signal);
void PrintHelpToStdout();

// What RunService builds the brain with.
Core::BaseBrainInfo ServiceBrainInfo();

// The body with a brain record of the caller's and a hook that runs after Start, before the
// stop flag is reset (tests).
bool RunServiceWith(const Core::BaseBrainInfo& info, const std::function<void()>& afterStart);

}  // namespace VelmarDbService
