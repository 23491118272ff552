// redundancy_seam.h
//
// Where the service meets the redundancy of a server pair. The brain's Init calls
// CreateRedundancySide at the point where the peer-link network manager, the peer message
// exchange and the redundancy state controller (controller id 1) belong; the brain and every
// client session read event 110012 through NewServicesState.
//
//   ErrInfo err = CreateRedundancySide(brain);
//   brain.AddEventHandler(kEvServerOperationStateChanged, [](const Sync::Event& e) {
//     if (auto* info = NewServicesState(e)) ...
//   });
//
// Until the redundancy controller is part of this build, the side made here is empty: the
// configuration is stored with its defaults and the service follows the Standalone rules;
// ServerStateChangedEvent stands for the controller's event so that tests can fire it.
// Brain thread (Init: the main thread before the queue runs).
#pragma once

#include <cstdint>

#include "base/err_info.h"
#include "base/sync_event.h"
#include "core/redundancy_config.h"

namespace VelmarDbService {

class Brain;

constexpr uint32_t kEvServerOperationStateChanged = 110012;

// The payload of event 110012: the pair's state now and at the previous event.
class ServerStateChangedEvent : public Sync::Event {
 public:
  ServerStateChangedEvent(const Redundancy::RedundancyStateInfo& now, const Redundancy::RedundancyStateInfo& before)
      : Sync::Event(kEvServerOperationStateChanged), current(now), previous(before) {}

  Redundancy::RedundancyStateInfo current;
  Redundancy::RedundancyStateInfo previous;
};

// Makes the redundancy side of the brain; an error ends the brain's Init.
ErrInfo CreateRedundancySide(Brain& brain);

// The new state an event 110012 carries; null for a payload of another class.
const Redundancy::RedundancyStateInfo* NewServicesState(const Sync::Event& event);

}  // namespace VelmarDbService
