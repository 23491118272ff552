/*
 * Runs the path functions against real files, folders and links in a temporary folder, and checks
 * the outcome with the standard library rather than with the functions under test. Narrow and wide
 * overloads get the same cases, since they share their logic but not their conversion. Refused
 * paths and relative paths have tests of their own.
 */
#include "base/path_status.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/testing/temp_folder.h"

namespace {

namespace stdfs = std::filesystem;

TEST(PathStatusTest, FindFirstSlash) {
  const unsigned long npos = std::string_view::npos;
  EXPECT_EQ(fs::FindFirstSlash(std::string_view("x\\y/z")), 1u);
  EXPECT_EQ(fs::FindFirstSlash(std::string_view("x/y\\z")), 1u);
  EXPECT_EQ(fs::FindFirstSlash(std::wstring_view(L"ab\\")), 2u);
  EXPECT_EQ(fs::FindFirstSlash(std::string_view("")), npos);
  EXPECT_EQ(fs::FindFirstSlash(std::string_view("xyz")), npos);
}

TEST(PathStatusTest, ExistsAndIsDirectoryFollowLinks) {
  testing_fs::TempFolder tmp;
  // The unnamed stream is destroyed at the end of the statement, so the file is written and closed
  // before the checks.
  std::ofstream(tmp.Path("file")) << "x";
  stdfs::create_directory(tmp.Path("dir"));
  // The target comes first and need not exist, which is how the dangling link is made.
  stdfs::create_symlink(tmp.Path("missing"), tmp.Path("dangling"));
  stdfs::create_directory_symlink(tmp.Path("dir"), tmp.Path("dirlink"));

  struct Case { std::string name; bool exists; bool isDir; };
  const Case cases[] = {
      {"file", true, false},     {"dir", true, true},
      {"dangling", false, false},  // a link to nothing does not exist
      {"dirlink", true, true},   {"missing", false, false},
      {"file/x", false, false},  // ENOTDIR is an error, not a crash
  };
  for (const auto& c : cases) {
    const std::string p = tmp.Path(c.name);
    const std::wstring w = tmp.PathW(c.name);
    EXPECT_EQ(fs::IsFileSystemPathExists(std::string_view(p)), c.exists) << c.name;
    EXPECT_EQ(fs::IsFileSystemPathExists(std::wstring_view(w)), c.exists) << c.name;
    EXPECT_EQ(fs::IsFileSystemPathIsDirectory(std::string_view(p)), c.isDir) << c.name;
    EXPECT_EQ(fs::IsFileSystemPathIsDirectory(std::wstring_view(w)), c.isDir) << c.name;
  }
  const wchar_t bad[] = {L'/', static_cast<wchar_t>(0x110000), 0};  // cannot be converted
  // The failed conversion comes back as type none, which counts as not existing, and no exception
  // reaches the caller.
  EXPECT_FALSE(fs::IsFileSystemPathExists(std::wstring_view(bad)));
}

TEST(PathStatusTest, CreatesMissingParentsOnce) {
  testing_fs::TempFolder tmp;
  // The trailing slash is cut first; then "x" is made and "x/y" inside it.
  const std::string path = tmp.Path("x/y/");
  EXPECT_TRUE(fs::CreateFoldersForPath(std::string_view(path)));
  EXPECT_TRUE(stdfs::is_directory(tmp.Path("x/y")));
  EXPECT_TRUE(fs::CreateFoldersForPath(std::string_view(path)));  // already there: true again

  EXPECT_TRUE(fs::CreateFoldersForPath(std::wstring_view(tmp.PathW("w/v"))));
  EXPECT_TRUE(stdfs::is_directory(tmp.Path("w/v")));
}

TEST(PathStatusTest, RefusesWhatCannotBeCreated) {
  testing_fs::TempFolder tmp;
  std::ofstream(tmp.Path("file")) << "x";
  // The texts made of separators alone shrink to the empty path. "file/sub" fails because its
  // parent is a regular file, and the last case loses its slash and is then refused as a share
  // root.
  const std::string cases[] = {"", "/", "//", "\\\\", tmp.Path("file/sub"),
                               "//nohost-velmar", "//nohost-velmar/share",
                               "//nohost-velmar/share/"};
  for (const auto& c : cases) EXPECT_FALSE(fs::CreateFoldersForPath(std::string_view(c))) << c;
  EXPECT_FALSE(stdfs::exists(tmp.Path("file/sub")));
}

TEST(PathStatusTest, RelativePathsAndBackslashesSplitLikeSlashes) {
  testing_fs::TempFolder tmp;
  // The current folder belongs to the whole process, so it is put back before the checks. EXPECT
  // does not leave the test on failure, so the restoring line is still reached.
  const auto cwd = stdfs::current_path();
  stdfs::current_path(tmp.Root());
  EXPECT_TRUE(fs::CreateFoldersForPath(std::string_view("single")));
  // The backslash splits the text, yet the OS sees it as a name character: a, then "a\b",
  // then c inside "a\b".
  EXPECT_TRUE(fs::CreateFoldersForPath(std::string_view("a\\b/c")));
  stdfs::current_path(cwd);
  EXPECT_TRUE(stdfs::is_directory(tmp.Path("single")));
  EXPECT_TRUE(stdfs::is_directory(tmp.Path("a")));
  EXPECT_TRUE(stdfs::is_directory(tmp.Path("a\\b/c")));
}

}  // namespace
