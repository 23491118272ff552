#include "dbservice/redundancy_seam.h"

#include "dbservice/db_service_brain.h"

namespace VelmarDbService {

ErrInfo CreateRedundancySide(Brain& brain) {
  ErrInfo err(__func__, __FILE__, __LINE__);
  // Stores "ServerRedundancyConfig" with its defaults when missing, as the controller would.
  brain.GetRedundancyConfig();
  return err;
}

const Redundancy::RedundancyStateInfo* NewServicesState(const Sync::Event& event) {
  const auto* changed = dynamic_cast<const ServerStateChangedEvent*>(&event);
  return changed ? &changed->current : nullptr;
}

}  // namespace VelmarDbService
