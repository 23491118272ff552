/*
 * Runs Dir::List against real files in a temporary folder and compares the container and lastError
 * with the expected values. The fixture creates the same small tree before each test. Paths builds
 * the expected full paths and AsVector copies a container in its own order, so comparing the two
 * checks sorting as well as content.
 */
#include "base/dir_list.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "base/testing/temp_folder.h"

namespace {

namespace stdfs = std::filesystem;
using SetList = Dir::List<Dir::AddAllNamesFilter, Dir::SetContainerWrapper>;
using RegexSetList = Dir::List<Dir::AddByRegexFilter, Dir::SetContainerWrapper>;

void Touch(const std::string& path, const std::string& text = "") { std::ofstream(path) << text; }

// The full paths under root for the given names, in the given order.
std::vector<std::wstring> Paths(const std::wstring& root, std::vector<std::wstring> names) {
  for (auto& n : names) n = root + L"/" + n;
  return names;
}

template <class C>
std::vector<std::wstring> AsVector(const C& c) { return std::vector<std::wstring>(c.begin(), c.end()); }

// Every test starts with the files A, a and b of 5 bytes each and the folder d. A and a must be
// two files, so the temporary folder has to be on a case-sensitive file system.
class DirListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : {"b", "A", "a"}) Touch(tmp.Path(n), "12345");
    stdfs::create_directory(tmp.Path("d"));
    root = tmp.PathW("");
    // Drops the separator at the end, since Paths and the tests add their own "/".
    root.pop_back();
  }
  testing_fs::TempFolder tmp;
  std::wstring root;
};

TEST_F(DirListTest, FlagsChooseTheKindsOfEntries) {
  struct Case { unsigned flags; std::vector<std::wstring> names; };
  // Flags add up: 6 is folders (2) plus dot entries (4). With 0 the scan still completes, so
  // lastError is 0 and the container is empty.
  const Case cases[] = {
      {1, {L"A", L"a", L"b"}},   // sorted by character value, no folder
      {2, {L"d"}},               // no dot entries
      {4, {L".", L".."}},
      {6, {L".", L"..", L"d"}},
      {7, {L".", L"..", L"A", L"a", L"b", L"d"}},
      {0, {}},
  };
  for (const auto& c : cases) {
    SetList list(root, c.flags);
    EXPECT_EQ(list.lastError, 0);
    EXPECT_EQ(AsVector(*list.container), Paths(root, c.names)) << c.flags;
  }
}

TEST_F(DirListTest, FolderPathIsNormalisedFirst) {
  std::wstring backslashed = root + L"\\";
  for (auto& ch : backslashed) if (ch == L'/') ch = L'\\';
  for (const std::wstring& form : {root + L"/", root + L"/./", backslashed}) {
    SetList list(form.c_str(), 1);
    EXPECT_EQ(list.path, root);
    EXPECT_EQ(AsVector(*list.container), Paths(root, {L"A", L"a", L"b"})) << form;
  }
}

TEST_F(DirListTest, FailuresLeaveTheContainerEmpty) {
  struct Case { std::wstring path; long error; };
  // 2 is ENOENT and 20 is ENOTDIR.
  const Case cases[] = {
      {root + L"/missing", 2},
      {root + L"/a", 20},  // not a folder
      {L"/", 2},           // "/" loses its only "/" and becomes ""
  };
  for (const auto& c : cases) {
    SetList list(c.path, 7);
    EXPECT_EQ(list.lastError, c.error) << c.path.size();
    EXPECT_TRUE(list.container->empty());
  }
}

TEST_F(DirListTest, LinkToNothingDoesNotEndTheScan) {
  // Folder order is up to the file system; many files make it likely that some follow the link and
  // would be missed if the scan stopped there.
  for (int i = 0; i < 20; ++i) Touch(tmp.Path("f" + std::to_string(i)));
  stdfs::create_symlink(tmp.Path("nowhere"), tmp.Path("dangling"));
  SetList list(root, 1);
  EXPECT_EQ(list.lastError, 0);
  EXPECT_EQ(list.container->size(), 23u);  // A, a, b and f0..f19; the dangling link skipped
  EXPECT_EQ(list.container->count(root + L"/dangling"), 0u);
}

TEST_F(DirListTest, RegexFilterMatchesWholeNamesIgnoringCase) {
  for (const char* n : {"config.json", "CONFIG.JSON", "config.json.bak"}) Touch(tmp.Path(n));
  RegexSetList json(root, L".*\\.json", 1);
  EXPECT_EQ(AsVector(*json.container), Paths(root, {L"CONFIG.JSON", L"config.json"}));
  EXPECT_TRUE(RegexSetList(root, L"json", 1).container->empty());  // a part is not enough
  EXPECT_TRUE(RegexSetList(root, 1).container->empty());           // no pattern, no names
  EXPECT_EQ(RegexSetList(root.c_str(), L"a", 1).container->size(), 2u);  // a and A
  // The filter base is built before the scan starts, so a bad pattern throws out of the
  // constructor.
  EXPECT_THROW(RegexSetList(root, L"(", 1), std::regex_error);
  // The all-names filter ignores its pattern.
  EXPECT_EQ(SetList(root.c_str(), L"nothing", 1).container->size(), 6u);
}

TEST_F(DirListTest, VectorKeepsFolderOrderAndMapKeepsDetails) {
  std::vector<std::wstring> systemOrder;
  DIR* dir = opendir(tmp.Root().c_str());
  ASSERT_NE(dir, nullptr);
  // Reads the folder directly to learn its order, which has to stay the same for the scan that
  // follows; d is left out because flag 1 takes files only.
  while (const dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != ".." && name != "d") systemOrder.push_back(root + L"/" + std::wstring(name.begin(), name.end()));
  }
  closedir(dir);
  Dir::List<Dir::AddAllNamesFilter, Dir::VectorContainerWrapper> vec(root, 1);
  EXPECT_EQ(*vec.container, systemOrder);

  // Flags 3 take files and folders, and [ad] without regard to case matches a, A and d: 3 entries.
  Dir::List<Dir::AddByRegexFilter, Dir::MapContainerWrapper> map(root, L"[ad]", 3);
  ASSERT_EQ(map.container->size(), 3u);
  const auto& a = map.container->at(root + L"/a");
  EXPECT_EQ(a.size, 5u);
  EXPECT_EQ(a.attributes & fs::AttribFolder, 0u);
  EXPECT_NE(a.modifyTime.seconds, 0);
  EXPECT_EQ(map.container->at(root + L"/d").attributes & fs::AttribFolder,
            unsigned{fs::AttribFolder});
  // The container outlives the list.
  std::shared_ptr<Dir::SetContainerWrapper::ContainerType> kept = SetList(root, 1).container;
  EXPECT_EQ(kept->size(), 3u);
}

}  // namespace
