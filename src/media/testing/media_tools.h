// media_tools.h
//
// Test helper: makes media files with the command-line tools (sox, lame, ffmpeg) inside a
// test's temporary folder and reads them back. A missing tool or a failing command fails the
// test: media tests never skip.
//
//   testing_fs::TempFolder tmp;
//   media_testing::Tool("sox -n -r 44100 -c 2 " + tmp.Path("a.wav") + " synth 2 sine 440");
//   auto bytes = media_testing::ReadBytes(tmp.Path("a.mp3"));
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace media_testing {

// Runs the command quietly; false (and a test failure naming it) when it fails.
inline bool Tool(const std::string& command) {
  const int rc = std::system((command + " >/dev/null 2>&1").c_str());
  if (rc != 0) ADD_FAILURE() << "command failed (" << rc << "): " << command;
  return rc == 0;
}

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Raw signed 16-bit little-endian samples.
inline std::vector<int16_t> ReadPcm16(const std::string& path) {
  const std::vector<uint8_t> bytes = ReadBytes(path);
  std::vector<int16_t> out(bytes.size() / 2);
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  return out;
}

}  // namespace media_testing
