// Routing conformance: the block families by mask within one layout.
#include "dsp/testing/route_conformance.h"

namespace dsp::route_conformance {

void AddInterleavedMaskFamilies() {
  FAMILY(CopyConvertInterleavedChannelsSelByMask, PLAIN, MASK_BLOCK)
  FAMILY(CopyConvertInterleavedChannelsInsByMask, PLAIN, MASK_BLOCK)
  FAMILY_WITHOUT_PAIRS(CopyConvertPlanarChannelsSelByMask, MASK_BLOCK)
  FAMILY_WITHOUT_PAIRS(CopyConvertPlanarChannelsInsByMask, MASK_BLOCK)
}

}  // namespace dsp::route_conformance
