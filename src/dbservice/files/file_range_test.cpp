#include "dbservice/files/file_range.h"

#include <filesystem>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "base/testing/temp_folder.h"
#include "dbservice/testing/settings_tree.h"

namespace VelmarDbService {
namespace {

using testing_settings::SettingsTree;
namespace sfs = std::filesystem;

std::string Pattern(size_t n) {
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  return bytes;
}

std::string Str(const FileRange& r) {
  return r.bytes ? std::string(r.bytes->GetDataPtr(), r.bytes->GetDataSize()) : std::string();
}

class FileRangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sfs::create_directories(tmp.Path("media/dir"));
    sfs::create_directories(tmp.Path("settings"));
    sfs::create_directories(tmp.Path("outside"));
    SettingsTree::Write(tmp.Path("media/a.bin"), small);
    SettingsTree::Write(tmp.Path("settings/s"), "s");
    SettingsTree::Write(tmp.Path("outside/passwd"), "root:x");
    sfs::create_symlink(tmp.Path("outside/passwd"), tmp.Path("media/out"));
    sfs::create_symlink("a.bin", tmp.Path("media/in"));
  }
  std::wstring W(const std::string& name) const { return tmp.PathW(name); }

  testing_fs::TempFolder tmp;
  const std::string small = Pattern(1000);
  std::vector<std::wstring> roots{W("media"), W("settings")};
};

TEST_F(FileRangeTest, RangesOfAFileBelowARoot) {
  constexpr uint64_t kAll = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* name;
    uint64_t from, size;
    bool ok;
    uint64_t total;
    std::string bytes;
  };
  const Case cases[] = {
      {"media/a.bin", 0, 5000, true, 1000, small},
      {"media/a.bin", 990, kAll, true, 1000, small.substr(990)},
      {"media/a.bin", 10, 20, true, 1000, small.substr(10, 20)},
      {"media/a.bin", 1000, 10, false, 1000, ""},
      {"media/a.bin", kAll, kAll, false, 1000, ""},
      {"media/a.bin", 0, 0, false, 1000, ""},
      {"media/in", 0, 5000, true, 1000, small},  // a link that stays inside a root is served
      {"settings/s", 0, 1, true, 1, "s"},
  };
  for (const auto& c : cases) {
    const FileRange r = ReadFileRange(W(c.name), c.from, c.size, roots, 16777216);
    EXPECT_EQ(r.read_state, c.ok) << c.name << " " << c.from;
    EXPECT_EQ(r.total_file_size, c.total) << c.name << " " << c.from;
    EXPECT_TRUE(Str(r) == c.bytes) << c.name << " " << c.from;
  }
}

TEST_F(FileRangeTest, ARangeIsCappedAndReadWhole) {
  const std::string big = Pattern(17825792);
  SettingsTree::Write(tmp.Path("media/big"), big);
  const FileRange r = ReadFileRange(W("media/big"), 0, uint64_t{1} << 40, roots, 16777216);
  EXPECT_TRUE(r.read_state);
  EXPECT_EQ(r.total_file_size, 17825792u);
  ASSERT_EQ(Str(r).size(), 16777216u);
  EXPECT_TRUE(Str(r) == big.substr(0, 16777216));
}

// The client names the path: nothing but a real file below a real root is opened.
TEST_F(FileRangeTest, PathsOutsideTheRootsAndFailedReadsGiveNothing) {
  const std::wstring paths[] = {
      L"..",
      W("media/.."),
      W("media/dir//../../outside/passwd"),
      W("media/out"),
      W("outside/passwd"),
      W("media/none"),
      L"",
      L"/etc/passwd",
      W("media"),
      W("media/dir"),  // a folder: the read fails
  };
  for (const auto& p : paths) {
    const FileRange r = ReadFileRange(p, 0, 100, roots, 16777216);
    EXPECT_FALSE(r.read_state) << std::string(p.begin(), p.end());
    EXPECT_EQ(r.total_file_size, 0u) << std::string(p.begin(), p.end());
    EXPECT_EQ(r.bytes, nullptr) << std::string(p.begin(), p.end());
  }
  EXPECT_EQ(ReadFileRange(W("media/a.bin"), 0, 100, {L"", L""}, 16777216).total_file_size, 0u);
  EXPECT_EQ(ResolveDownloadPath(W("media/a.bin"), {L"", L""}), "");
}

}  // namespace
}  // namespace VelmarDbService
