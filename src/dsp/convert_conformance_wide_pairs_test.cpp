// Conversion conformance: the typed pairs into double, float, int.
#include "dsp/testing/convert_conformance.h"

namespace dsp::convert_conformance {

void AddPairsIntoWideTypes(std::vector<Member>& members) {
  MemberList add(members);
  VELMAR_DSP_EACH_SOURCE(PAIR_MEMBERS, double)
  VELMAR_DSP_EACH_SOURCE(PAIR_MEMBERS, float)
  VELMAR_DSP_EACH_SOURCE(PAIR_MEMBERS, int)
}

}  // namespace dsp::convert_conformance
