/*
 * Checks the generated build identity from two sides. The first test compares the constants
 * compiled into this binary with what the compiler named by the build prints about itself, then
 * joins them to match the wide summary. The second runs the generator script again under fixed
 * epochs and searches the header it writes, so its expected stamps do not depend on the clock.
 */
#include "base/build_info.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "base/testing/temp_folder.h"

namespace {

// The first line a shell command prints, without its line end.
std::string FirstLineOf(const std::string& command) {
  // Stays empty when the pipe cannot be opened or the command prints nothing; a line over 255
  // characters comes back cut.
  std::string line;
  if (FILE* out = popen(command.c_str(), "r")) {
    char buffer[256];
    if (fgets(buffer, sizeof buffer, out) != nullptr) line = buffer;
    pclose(out);
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

// A file that cannot be opened reads as empty text, so a header that was not written shows up as a
// failed search.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(BuildIdentityTest, NamesTheReleaseAndTheCompilerOfThisBuild) {
  EXPECT_STREQ("2.18.0.1", build::release_string);
#if defined(__GNUC__) && !defined(__clang__)
  const std::string compiler = VELMAR_CXX_COMPILER;
  const std::string full = FirstLineOf(compiler + " -dumpfullversion");
  const std::string major = FirstLineOf(compiler + " -dumpversion");
  ASSERT_FALSE(full.empty()) << compiler;
  EXPECT_EQ("g++ " + full, build::compiler);
  // With position 0, rfind can match only at the start, which makes this a prefix test: a major of
  // "8" fits "g++ 8.3.0".
  EXPECT_EQ(0u, std::string(build::compiler).rfind("g++ " + major, 0)) << major;
#endif
  // The form of __DATE__ and __TIME__ after a blank, and not the example's fixed value.
  EXPECT_TRUE(std::regex_match(build::build_timestamp,
                               std::regex(R"( [A-Z][a-z]{2} [ 123]\d \d{4} \d\d:\d\d:\d\d)")))
      << build::build_timestamp;
  EXPECT_STRNE(" Jun 21 2024 14:07:13", build::build_timestamp);
  // No blank goes between release and time here, because the time text brings its own.
  const std::string narrow = std::string(build::binmod_string) + " " + build::release_string +
                             build::build_timestamp + " Linux-" + build::compiler;
  EXPECT_EQ(std::wstring(narrow.begin(), narrow.end()), build::wversion_string);
}

TEST(BuildIdentityTest, TimeComesFromSourceDateEpoch) {
  struct Case {
    const char* epoch;
    const char* stamp;
  };
  const Case cases[] = {
      {"1718978833", " Jun 21 2024 14:07:13"},
      {"1717236000", " Jun  1 2024 10:00:00"},  // the day is padded with a blank, as in __DATE__
  };
  testing_fs::TempFolder tmp;
  for (const auto& c : cases) {
    const std::string out = tmp.Path(std::string("identity_") + c.epoch + ".h");
    // The assignment in front sets the variable for this one command. CMake needs the -D values
    // before -P, and the quotes keep the blank in the compiler name inside one argument.
    const std::string command = std::string("SOURCE_DATE_EPOCH=") + c.epoch + " '" +
                                VELMAR_CMAKE_COMMAND + "' -DOUT='" + out +
                                "' -DRELEASE=2.18.0.1 '-DCOMPILER=g++ 8.3.0' -P '" +
                                VELMAR_BUILD_IDENTITY_SCRIPT + "' 2>&1";
    ASSERT_EQ(0, system(command.c_str())) << command;
    const std::string header = ReadText(out);
    EXPECT_NE(std::string::npos,
              header.find(std::string("#define VELMAR_BUILD_TIMESTAMP \"") + c.stamp + "\""))
        << header;
    EXPECT_NE(std::string::npos, header.find("#define VELMAR_BUILD_RELEASE \"2.18.0.1\"")) << header;
    EXPECT_NE(std::string::npos, header.find("#define VELMAR_BUILD_COMPILER \"g++ 8.3.0\"")) << header;
  }
}

}  // namespace
