// Conversion conformance: the typed pairs into Sample24, short, unsigned char.
#include "dsp/testing/convert_conformance.h"

namespace dsp::convert_conformance {

void AddPairsIntoNarrowTypes(std::vector<Member>& members) {
  MemberList add(members);
  VELMAR_DSP_EACH_SOURCE(PAIR_MEMBERS, Sample24)
  VELMAR_DSP_EACH_SOURCE(PAIR_MEMBERS, short)
  VELMAR_DSP_EACH_SOURCE(PAIR_MEMBERS, unsigned char)
}

}  // namespace dsp::convert_conformance
