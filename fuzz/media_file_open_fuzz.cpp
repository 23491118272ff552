// Feeds arbitrary bytes to the library's file readers as a .wav, an .mp3 and an .mp2 file, and
// streams whatever opens as 16-bit PCM for up to 2 s. Property: every unit comes out in time
// order and holds whole frames of the streaming format.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "media/testing/stream_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  for (const wchar_t* path : {L"/fuzz/a.wav", L"/fuzz/a.mp3", L"/fuzz/a.mp2", L"/fuzz/a.mp4"}) {
    const media_testing::StreamWalk walk = media_testing::OpenAndStream(bytes, path, 2.0, 5000);
    if (!walk.sound) std::abort();
  }
  return 0;
}
