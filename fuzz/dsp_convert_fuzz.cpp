// Random conversion cases drawn from the input bytes: every family and shape must write
// exactly the bytes the slow reference writes, and nothing outside the destination.
#include <cstdio>
#include <cstdlib>

#include "dsp/testing/convert_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  dsp::testing::CaseRandom random(data, size);
  const dsp::testing::Case c = dsp::testing::MakeRandomCase(random);
  const std::string failure = dsp::testing::RunCase(c);
  if (!failure.empty()) {
    std::fprintf(stderr, "%s\n", failure.c_str());
    std::abort();
  }
  return 0;
}
