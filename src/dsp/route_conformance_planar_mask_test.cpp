// Routing conformance: the block families by mask across layouts.
#include "dsp/testing/route_conformance.h"

namespace dsp::route_conformance {

void AddPlanarMaskFamilies() {
  FAMILY(CopyConvertInterleavedChannelsToPlanarSelByMask, PLAIN, MASK_BLOCK)
  FAMILY(CopyConvertInterleavedChannelsToPlanarInsByMask, PLAIN, MASK_BLOCK)
  FAMILY(CopyConvertPlanarChannelsToInterleavedSelByMask, PLAIN, MASK_BLOCK)
  FAMILY(CopyConvertPlanarChannelsToInterleavedInsByMask, PLAIN, MASK_BLOCK)
}

}  // namespace dsp::route_conformance
