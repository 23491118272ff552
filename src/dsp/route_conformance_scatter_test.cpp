// Routing conformance: the scatter families.
#include "dsp/testing/route_conformance.h"

namespace dsp::route_conformance {

// MASK_SCATTER goes with the two Sel names and OFFSET_SCATTER with the others; the Planar families
// are TEMPLATE, the Interleaved ones PLAIN.
void AddScatterFamilies() {
  FAMILY(ConvertScatterPlanarChannels, TEMPLATE, OFFSET_SCATTER)
  FAMILY(ConvertScatterPlanarChannelsSel, TEMPLATE, MASK_SCATTER)
  FAMILY(ConvertScatterInterleavedChannels, PLAIN, OFFSET_SCATTER)
  FAMILY(ConvertScatterInterleavedChannelsSel, PLAIN, MASK_SCATTER)
}

}  // namespace dsp::route_conformance
