/*
 * Runs the path helpers over tables of inputs and expected results, mostly checking wide and
 * narrow overloads from the same rows. Rows are turned from one character type to the other one
 * character at a time, which is right only for ASCII, so names beyond ASCII have a test of their
 * own. The last tests compare the running module's path with a direct read of /proc/self/exe and
 * check joining.
 */
#include "base/file_path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

TEST(FilePathTest, NormalisesByTheTable) {
  struct Case { const wchar_t* in; const wchar_t* out; };
  // Some rows follow from the text-only method: in a/../../b the first ".." leaves an empty
  // segment at the front, the second removes that one, and b remains. D:a/../b gains a slash
  // because the one after ".." stays.
  const Case cases[] = {
      {L"a/./b", L"a/b"},
      {L"a/b/../c", L"a/c"},
      {L"./a", L"a"},
      {L"a/../b", L"b"},
      {L"a/..", L""},
      {L".", L""},
      {L"..", L".."},
      {L"../a", L"../a"},
      {L"a/../../b", L"b"},  // text only: not the POSIX ../b
      {L"/a/..", L"/"},
      {L"/.", L"/"},
      {L"/a/../../b", L"/../b"},
      {L"/a/./b/", L"/a/b/"},
      {L"/a//b", L"/a//b"},
      {L"a//../b", L"a/b"},
      {L".//a", L"/a"},
      {L"dir/sub/.", L"dir/sub"},
      {L"D:/a/./b", L"D:/a/b"},
      {L"D:a/..", L"D:"},
      {L"D:/..", L"D:/.."},
      {L"D:/a/..", L"D:"},
      {L"D:a/../b", L"D:/b"},
      {L"/./a", L"/a"},
      {L"//host/share/a/../b", L"//host/share/b"},
      {L"//host/share/../x", L"//host/share/../x"},
      {L"//host/share", L"//host/share"},
      {L"//host/share/a/..", L"//host/share"},
      {L"a/.b", L"a/.b"},
      // Beyond the table: the prefix-only and separator cases.
      {L"", L""},
      {L"/", L"/"},
      {L"D:", L"D:"},
      {L"D:/", L"D:/"},
      {L"//host/share/", L"//host/share/"},
      {L"D:\\a\\.\\b", L"D:/a/b"},  // backslashes first, then the same as with slashes
      {L"\\\\host\\share\\a\\..\\b", L"//host/share/b"},
  };
  for (const auto& c : cases) {
    std::wstring path = c.in;
    EXPECT_EQ(&fs::EnsureNormalizedFilePath(path), &path);
    EXPECT_EQ(path, c.out) << c.in;
    // Built from the wide result, so the UTF-8 form is checked against it rather than against the
    // table directly.
    std::string narrow(path.begin(), path.end());
    std::string in8;
    for (const wchar_t* p = c.in; *p; ++p) in8.push_back(static_cast<char>(*p));
    EXPECT_EQ(fs::EnsureNormalizedFilePath(in8), narrow) << "UTF-8 form of " << narrow;
  }
}

TEST(FilePathTest, NormaliseKeepsNonAsciiNames) {
  // The two-byte name D0 96 is removed as one segment, while C3 BC is kept byte for byte.
  std::string path = "/m\xC3\xBCsic/./\xD0\x96/../a";
  EXPECT_EQ(fs::EnsureNormalizedFilePath(path), "/m\xC3\xBCsic/a");
  // C3 announces a second byte between 80 and BF, and 28 is not one, so the conversion throws.
  std::string bad = "/a/\xC3\x28";
  EXPECT_THROW(fs::EnsureNormalizedFilePath(bad), std::range_error);
}

TEST(FilePathTest, TrailingSlash) {
  // The input is a std::wstring because some rows end in a NUL, which a plain pointer could not
  // carry; the length given to the constructor counts it.
  struct Case { std::wstring in; const wchar_t* withSlash; const wchar_t* without; };
  const Case cases[] = {
      {L"", L"/", L""},
      {L"a", L"a/", L"a"},
      {L"a/", L"a/", L"a"},
      {L"/", L"/", L""},
      {L"a//", L"a//", L"a/"},  // only one "/" goes
      {std::wstring(1, L'\0'), L"", L""},
      {std::wstring(L"a\0", 2), L"a/", L"a"},
      {std::wstring(L"a/\0", 3), L"a/", L"a"},
  };
  for (const auto& c : cases) {
    std::wstring w = c.in;
    EXPECT_EQ(fs::EnsureTrailingSlash(w), c.withSlash);
    EXPECT_EQ(fs::EnsureTrailingSlash(std::wstring(c.in)), c.withSlash);
    // The call above changed w, so it is loaded again. The temporaries select the rvalue
    // overloads.
    w = c.in;
    EXPECT_EQ(fs::EnsureNoTrailingSlash(w), c.without);
    EXPECT_EQ(fs::EnsureNoTrailingSlash(std::wstring(c.in)), c.without);

    std::string n(c.in.begin(), c.in.end());
    const std::wstring ws(c.withSlash), wo(c.without);
    EXPECT_EQ(fs::EnsureTrailingSlash(std::string(n)), std::string(ws.begin(), ws.end()));
    EXPECT_EQ(fs::EnsureNoTrailingSlash(n), std::string(wo.begin(), wo.end()));
  }
}

TEST(FilePathTest, ParentAndLastName) {
  // A trailing slash counts for the parent but not for the last name: /a/b/ has parent /a/b and
  // last name b.
  struct Case { const char* in; const char* parent; const char* last; };
  const Case cases[] = {
      {"/a/b.txt", "/a", "b.txt"},
      {"/file", "", "file"},  // the root is not kept as parent
      {"a/b/", "a/b", "b"},
      {"/a/b/", "/a/b", "b"},
      {"name", "", ""},       // no "/" at all: no last name either
      {"a/", "a", ""},
      {"/", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    const std::string in = c.in;
    const std::wstring w(in.begin(), in.end());
    EXPECT_EQ(fs::GetFileParentPath(in), c.parent) << c.in;
    EXPECT_EQ(fs::GetLastName(in), c.last) << c.in;
    const std::string parent = c.parent, last = c.last;
    EXPECT_EQ(fs::GetFileParentPathW(w), std::wstring(parent.begin(), parent.end())) << c.in;
    EXPECT_EQ(fs::GetLastName(w), std::wstring(last.begin(), last.end())) << c.in;
  }
}

TEST(FilePathTest, SplitPath) {
  using V = std::vector<std::string>;
  EXPECT_EQ(fs::SplitPath("/a//b/", '/'), (V{"", "a", "", "b"}));
  EXPECT_EQ(fs::SplitPath("", '/'), V{});
  EXPECT_EQ(fs::SplitPath("a/./..", '/'), (V{"a", ".", ".."}));
  EXPECT_EQ(fs::SplitPath("a;b", ';'), (V{"a", "b"}));
  EXPECT_EQ(fs::SplitPath(std::wstring(L"/x/"), L'/'), (std::vector<std::wstring>{L"", L"x"}));
}

TEST(FilePathTest, CompareAndSeparator) {
  EXPECT_LT(fs::CompareFileNames(L"A", L"a"), 0);
  EXPECT_LT(fs::CompareFileNames("ab", "abc"), 0);
  EXPECT_EQ(fs::CompareFileNames(L"x", L"x"), 0);
  EXPECT_EQ(fs::GetFilePathSlashChar(), '/');
  EXPECT_EQ(fs::GetFilePathSlashCharW(), L'/');
}

TEST(FilePathTest, CutsModuleNames) {
  // The last row shows that dot segments are collapsed when the folder is kept.
  struct Case { const char* exe; bool folder; bool ext; const char* out; };
  const Case cases[] = {
      {"/opt/srv/run.bin", false, false, "run"},
      {"/opt/srv/run.bin", false, true, "run.bin"},
      {"/opt/srv/run.bin", true, false, "/opt/srv/run"},
      {"/opt/srv/run.bin", true, true, "/opt/srv/run.bin"},
      {"/opt/app.d/runner", false, false, "runner"},  // a "." in a folder is no extension
      {"/opt/app.d/runner", true, false, "/opt/app.d/runner"},
      {"/opt/./srv/../run", true, true, "/opt/run"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fs::CutModuleName(c.exe, c.folder, c.ext), c.out) << c.exe << c.folder << c.ext;
}

TEST(FilePathTest, RunningModuleIsThisProcess) {
  char buffer[4096];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer));
  ASSERT_GT(n, 0);
  const std::string exe(buffer, static_cast<size_t>(n));
  EXPECT_EQ(fs::GetRunningModuleName(true, true, 0), exe);
  EXPECT_EQ(fs::GetRunningModuleName(false, true, 0), exe.substr(exe.rfind('/') + 1));
  // Widening byte by byte matches only while the test binary's path is ASCII.
  EXPECT_EQ(fs::GetRunningModuleNameW(true, true, 0), std::wstring(exe.begin(), exe.end()));
  std::wstring w;
  // The flags value 7 must make no difference. The expected name is that of the test executable,
  // so renaming the build target breaks this check.
  fs::GetRunningModuleName(w, false, false, 7);
  EXPECT_EQ(w, L"velmar_base_tests");
}

TEST(FilePathTest, JoinPathsPutsOneSlashBetweenParts) {
  EXPECT_EQ(fs::JoinPaths(std::string("/opt/srv"), "certs", "json", "server.pem"), "/opt/srv/certs/json/server.pem");
  // A slash already at the end of a part isn't doubled, and the one after the last part is
  // dropped.
  EXPECT_EQ(fs::JoinPaths(std::string("/opt/srv/"), "certs/"), "/opt/srv/certs");
  EXPECT_EQ(fs::JoinPaths(std::string("a")), "a");
  EXPECT_EQ(fs::JoinPaths(std::string(""), "a"), "/a");  // an empty part is a root
  EXPECT_EQ(fs::JoinPaths(std::wstring(L"/w"), L"x", L"y"), L"/w/x/y");
}

}  // namespace
