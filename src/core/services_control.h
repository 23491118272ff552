// services_control.h
//
// The one rule for the service state a server tells its clients (`Redundancy::ServicesControl`),
// from its stored pair configuration and running state: Active when it runs Standalone;
// otherwise (Redundancy, Offline, where the machine does not run and the last stored state
// holds, and without a configuration) what its running state says, Inactive without one.
//
//   auto config = store->GetValue<Redundancy::ServerRedundancyConfigValue>(key);
//   auto control = Redundancy::ServicesControlOf(config.get(), [&] { return ReadState(); });
//
// readState is called only when the running state decides, so a Standalone server never reads
// (or, through a getter that stores its default, never creates) one. No state of its own: any
// thread, with what its reads allow.
#pragma once

#include "core/redundancy_config.h"

namespace Redundancy {

// readState() yields a pointer-like to the ServerOperationState, empty when there is none.
template <class ReadState>
ServicesControl ServicesControlOf(const ServerRedundancyConfig* config, ReadState&& readState) {
  if (config && config->OperationMode == ServerRunningMode::Standalone) return ServicesControl::Active;
  const auto state = readState();
  return state ? state->GetServicesControlStateInRedundancyMode() : ServicesControl::Inactive;
}

}  // namespace Redundancy
