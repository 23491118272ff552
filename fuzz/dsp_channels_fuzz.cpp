// Random channel-routing cases drawn from the input bytes: every family and shape must write
// exactly the bytes the slow reference writes, nothing outside its destination buffers, and
// must leave its sources unchanged.
#include <cstdio>
#include <cstdlib>

#include "dsp/testing/route_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  dsp::testing::CaseRandom random(data, size);
  const dsp::testing::RouteCase c = dsp::testing::MakeRandomRouteCase(random);
  const std::string failure = dsp::testing::RunRouteCase(c);
  if (!failure.empty()) {
    std::fprintf(stderr, "%s\n", failure.c_str());
    std::abort();
  }
  return 0;
}
