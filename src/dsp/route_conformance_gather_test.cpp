// Routing conformance: the gather families.
#include "dsp/testing/route_conformance.h"

namespace dsp::route_conformance {

// MASK_GATHER goes with the two Ins names and OFFSET_GATHER with the others; the Planar families
// are TEMPLATE, the Interleave ones PLAIN.
void AddGatherFamilies() {
  FAMILY(ConvertGatherChannelsToInterleave, PLAIN, OFFSET_GATHER)
  FAMILY(ConvertGatherChannelsToInterleaveIns, PLAIN, MASK_GATHER)
  FAMILY(ConvertGatherChannelsToPlanar, TEMPLATE, OFFSET_GATHER)
  FAMILY(ConvertGatherChannelsToPlanarIns, TEMPLATE, MASK_GATHER)
}

}  // namespace dsp::route_conformance
