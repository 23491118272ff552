/*
 * Exercises the file-system layer on real files in a temporary folder. Except for the last test,
 * which goes through FsPointer, each test has an implFS of its own and so starts with an empty
 * handle table. Outcomes are checked through return values and the last error, and often a second
 * time from outside, with stat, standard streams or the count of open descriptors. ListAll drives
 * the plain folder scans.
 */
#include "base/fsapi.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/internal/fs_impl.h"
#include "base/testing/temp_folder.h"

namespace {

namespace stdfs = std::filesystem;

// A file that cannot be opened also reads as empty text, so this alone does not prove that a file
// exists.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The iterator holds a descriptor of its own that is counted too; as this happens on each call,
// the difference between two counts is exact.
int OpenDescriptorCount() {
  int n = 0;
  for (auto it = stdfs::directory_iterator("/proc/self/fd"); it != stdfs::directory_iterator(); ++it) ++n;
  return n;
}

// Fixes the umask at 022, so modes of new files do not depend on the environment, and restores it
// afterwards. tmp is declared before _fs and therefore destroyed after it, when files still open
// have been closed. Files from Open must be gone before _fs, which would otherwise delete them a
// second time.
class FsTest : public ::testing::Test {
 protected:
  void SetUp() override { _oldMask = umask(022); }
  void TearDown() override { umask(_oldMask); }

  std::unique_ptr<fs::IFile> Open(const std::string& name, unsigned access, unsigned attribs = 0) {
    return std::unique_ptr<fs::IFile>(_fs.OpenFile(tmp.Path(name).c_str(), access, attribs));
  }

  testing_fs::TempFolder tmp;
  fs::implFS _fs;
  mode_t _oldMask = 0;
};

TEST_F(FsTest, OpenFileByAccessWord) {
  WriteText(tmp.Path("old"), "abc");
  struct Case { const char* name; unsigned access; long error; const char* after; };
  // The rows run in order and build on each other: "old" keeps "abc" in the first, is emptied by
  // the third, and must still exist for the fourth to fail with 17 (EEXIST). Error 2 is ENOENT.
  const Case cases[] = {
      {"old", 2, 0, "abc"},        // write, keeps the contents
      {"new2", 2, 0, ""},          // write creates a missing file
      {"old", 6, 0, ""},           // write + truncate
      {"old", 0x12, 17, ""},       // create-new on an existing file
      {"missing", 0x0A, 2, nullptr},   // existing-only does not create
      {"missing", 0x1D, 2, nullptr},   // read ignores the other bits: no creation
  };
  for (const auto& c : cases) {
    auto f = Open(c.name, c.access);
    EXPECT_EQ(f != nullptr, c.error == 0) << c.name << " " << c.access;
    EXPECT_EQ(_fs.GetLastError(), c.error) << c.name << " " << c.access;
    f.reset();
    if (c.after) EXPECT_EQ(ReadText(tmp.Path(c.name)), c.after) << c.name << " " << c.access;
    else EXPECT_FALSE(stdfs::exists(tmp.Path(c.name)));
  }
  struct stat st;
  ASSERT_EQ(stat(tmp.Path("new2").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Access 0 opens nothing and keeps the previous failure's code.
  Open("missing", 0x0A);
  EXPECT_EQ(Open("old", 0), nullptr);
  EXPECT_EQ(_fs.GetLastError(), 2);

  // Read-only open of an existing file refuses writes.
  WriteText(tmp.Path("ro"), "x");
  auto f = Open("ro", 0x1D);
  ASSERT_NE(f, nullptr);
  // Starts at a nonzero value to show that a failed Write resets the count.
  unsigned written = 7;
  EXPECT_FALSE(f->Write("y", 1, written));
  EXPECT_EQ(f->GetLastError(), EBADF);
  EXPECT_EQ(written, 0u);
}

TEST_F(FsTest, PermissionBitsOfNewFiles) {
  struct Case { unsigned attribs; unsigned mode; };
  // Worked values: 3 is read-only plus execute, 0444 | 0111 = 0555; adding owner-only makes it 7
  // and 0555 & 0700 = 0500.
  const Case cases[] = {
      {0, 0644}, {0x10, 0666}, {4, 0600}, {0x14, 0600}, {1, 0444},
      {5, 0400}, {3, 0555},    {7, 0500}, {0x11, 0444},  // 0x10 counts only alone
  };
  for (const auto& c : cases) {
    int flags = 0;
    unsigned mode = 0;
    // Asks for the mode directly because a created file would not show it: the umask 022 turns
    // 0666 into 0644.
    ASSERT_TRUE(fs::OpenFlagsOf(2, c.attribs, flags, mode));
    EXPECT_EQ(mode, c.mode) << std::hex << c.attribs;
  }
  int flags = 0;
  unsigned mode = 0;
  EXPECT_FALSE(fs::OpenFlagsOf(0, 0, flags, mode));
  // 0x16 is write, truncate and create-new; the truncate bit has no effect because a new file is
  // empty.
  ASSERT_TRUE(fs::OpenFlagsOf(0x16, 0, flags, mode));
  EXPECT_EQ(flags & (O_CREAT | O_EXCL | O_TRUNC | O_ACCMODE), O_CREAT | O_EXCL | O_WRONLY);
  // 0x0F is read, write, truncate and existing-only, so O_TRUNC appears without O_CREAT.
  ASSERT_TRUE(fs::OpenFlagsOf(0x0F, 0, flags, mode));
  EXPECT_EQ(flags & (O_CREAT | O_EXCL | O_TRUNC | O_ACCMODE), O_TRUNC | O_RDWR);
}

TEST_F(FsTest, PositionsReadsAndWrites) {
  auto f = Open("f", 3);
  ASSERT_NE(f, nullptr);
  unsigned n = 0;
  ASSERT_TRUE(f->Write("0123456789", 10, n));
  EXPECT_EQ(n, 10u);

  unsigned long pos = 0;
  EXPECT_FALSE(f->SetPointer(5, 3, pos));  // no origin 3
  EXPECT_EQ(f->GetLastError(), EINVAL);
  EXPECT_EQ(pos, ~0ul);
  EXPECT_FALSE(f->SetPointer(5, 3));
  ASSERT_TRUE(f->SetPointer(0, 2, pos));
  EXPECT_EQ(pos, 10u);
  ASSERT_TRUE(f->SetPointer(static_cast<unsigned long>(-3), 1, pos));  // signed offset
  EXPECT_EQ(pos, 7u);

  char buf[16] = {};
  ASSERT_TRUE(f->ReadAt(2, buf, 3, n, true));
  EXPECT_EQ(std::string(buf, n), "234");
  ASSERT_TRUE(f->GetPointer(pos));
  EXPECT_EQ(pos, 7u);  // kept
  ASSERT_TRUE(f->ReadAt(8, buf, 10, n, false));
  EXPECT_EQ(std::string(buf, n), "89");
  ASSERT_TRUE(f->GetPointer(pos));
  EXPECT_EQ(pos, 10u);  // 8 + got
  ASSERT_TRUE(f->Read(buf, 4, n));  // at the end: success with 0 bytes
  EXPECT_EQ(n, 0u);

  // Turns the contents into "0ab3456789" and returns to position 10; the cut at 4 below then
  // leaves "0ab3".
  ASSERT_TRUE(f->WriteAt(1, "ab", 2, n, true));
  ASSERT_TRUE(f->GetPointer(pos));
  EXPECT_EQ(pos, 10u);
  ASSERT_TRUE(f->SetPointer(4, 0));
  ASSERT_TRUE(f->SetEnd());
  unsigned long size = 0;
  ASSERT_TRUE(f->GetSize(size));
  EXPECT_EQ(size, 4u);
  EXPECT_TRUE(f->Flush());
  EXPECT_EQ(f->Lock(true), 0);
  EXPECT_EQ(f->Unlock(), 0);
  f.reset();
  EXPECT_EQ(ReadText(tmp.Path("f")), "0ab3");
}

TEST_F(FsTest, FileTimesAndClosedFiles) {
  auto f = Open("t", 2);
  ASSERT_NE(f, nullptr);
  struct stat st;
  ASSERT_EQ(stat(tmp.Path("t").c_str(), &st), 0);
  TimeVal change, access, modify;
  ASSERT_TRUE(f->GetFileTimes(change, access, modify));
  EXPECT_EQ(modify.seconds, st.st_mtim.tv_sec);
  EXPECT_EQ(modify.nanoseconds, static_cast<uint32_t>(st.st_mtim.tv_nsec));
  EXPECT_EQ(change.seconds, st.st_ctim.tv_sec);
  EXPECT_EQ(f->GetLastWriteTime().seconds, st.st_mtim.tv_sec);
  FileTimeVal expected;
  expected = modify;
  EXPECT_EQ(f->GetLastWriteTime64().ticks, expected.ticks);
  FileTimeVal c64, a64, m64;
  ASSERT_TRUE(f->GetFileTimes64(c64, a64, m64));
  EXPECT_EQ(m64.ticks, expected.ticks);

  EXPECT_EQ(f->Close(), 0);
  EXPECT_EQ(f->Close(), -1);  // already closed
  unsigned n = 0;
  // Puts EBADF into the last error on purpose, so the checks below can see that the time queries
  // do not replace it.
  EXPECT_FALSE(f->Write("x", 1, n));
  EXPECT_EQ(f->GetLastError(), EBADF);
  m64.ticks = 42;
  EXPECT_FALSE(f->GetFileTimes64(c64, a64, m64));
  EXPECT_EQ(m64.ticks, 42);          // untouched on failure
  EXPECT_EQ(f->GetLastError(), EBADF);  // the time queries leave the last error alone
  EXPECT_EQ(f->GetLastWriteTime().seconds, 0);

  // Size and times are refused for what is neither a file nor a folder.
  std::unique_ptr<fs::IFile> dev(_fs.OpenFile("/dev/null", 1, 0));
  ASSERT_NE(dev, nullptr);
  unsigned long size = 0;
  EXPECT_FALSE(dev->GetSize(size));
  EXPECT_EQ(dev->GetLastError(), EINVAL);
  EXPECT_EQ(size, ~0ul);
}

TEST_F(FsTest, PathOperations) {
  const std::wstring dir = tmp.PathW("d");
  ASSERT_TRUE(_fs.CreateDir(dir.c_str()));
  EXPECT_FALSE(_fs.CreateDir(dir.c_str()));
  EXPECT_EQ(_fs.GetLastError(), EEXIST);
  ASSERT_TRUE(_fs.SetFileAttribs(dir.c_str(), 0777));
  EXPECT_EQ(_fs.GetFileAttribs(dir.c_str()), 0775u);  // no folder bit, no write for others
  EXPECT_EQ(_fs.GetLastError(), 0);
  EXPECT_EQ(_fs.GetFileAttribs("/dev/null"), 0xFFFFFFFFu);
  EXPECT_EQ(_fs.GetLastError(), EINVAL);
  EXPECT_EQ(_fs.GetFileAttribs(tmp.Path("missing").c_str()), 0xFFFFFFFFu);
  EXPECT_EQ(_fs.GetLastError(), ENOENT);

  WriteText(tmp.Path("a"), "A");
  WriteText(tmp.Path("b"), "B");
  EXPECT_FALSE(_fs.CpyFile(tmp.PathW("a").c_str(), tmp.PathW("b").c_str(), true));
  EXPECT_EQ(_fs.GetLastError(), EEXIST);
  EXPECT_EQ(ReadText(tmp.Path("b")), "B");
  EXPECT_TRUE(_fs.CpyFile(tmp.PathW("a").c_str(), tmp.PathW("b").c_str(), false));
  EXPECT_EQ(ReadText(tmp.Path("b")), "A");

  // The flags have no effect, whatever their value.
  EXPECT_TRUE(_fs.MovFile(tmp.PathW("b").c_str(), tmp.PathW("c").c_str(), 0xFFFF));
  EXPECT_EQ(ReadText(tmp.Path("c")), "A");
  EXPECT_TRUE(_fs.DelFile(tmp.PathW("c").c_str()));
  EXPECT_FALSE(_fs.DelFile(tmp.PathW("c").c_str()));
  EXPECT_EQ(_fs.GetLastError(), ENOENT);
  EXPECT_TRUE(_fs.RemoveDir(dir.c_str()));
  EXPECT_FALSE(stdfs::exists(tmp.Path("d")));
}

struct Entry { std::string name; uint32_t attributes; uint64_t size; };

// Collects a whole folder. The loop tests at its end because OpenFileFinder has already delivered
// the first entry. Each record is copied, since info is reused, and the finder's error is read
// before Destroy deletes it; 0 means the scan reached the end.
std::vector<Entry> ListAll(fs::IFS& fsObject, const std::string& folder, long& lastError) {
  std::vector<Entry> entries;
  fs::FindFileInfo info;
  fs::IFileFinder* finder = fsObject.OpenFileFinder(folder.c_str(), info);
  if (!finder) {
    lastError = fsObject.GetLastError();
    return entries;
  }
  do entries.push_back({info.name, info.attributes, info.size});
  while (finder->FindNext(info));
  lastError = finder->GetLastError();
  fs::Destroy(finder);
  EXPECT_EQ(finder, nullptr);
  return entries;
}

TEST_F(FsTest, FinderDeliversEveryEntry) {
  stdfs::create_directory(tmp.Path("f"));
  WriteText(tmp.Path("f/a"), "abc");
  stdfs::create_directory(tmp.Path("f/b"));
  long lastError = -1;
  auto entries = ListAll(_fs, tmp.Path("f/"), lastError);  // a trailing "/" is dropped
  EXPECT_EQ(lastError, 0);
  std::set<std::string> names;
  for (const auto& e : entries) {
    names.insert(e.name);
    if (e.name == "a") {
      EXPECT_EQ(e.size, 3u);
      EXPECT_EQ(e.attributes & fs::AttribFolder, 0u);
    } else {
      EXPECT_EQ(e.attributes & fs::AttribFolder, unsigned{fs::AttribFolder}) << e.name;
    }
  }
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "a", "b"}));
  // The set above would hide an entry delivered twice; the count does not.
  EXPECT_EQ(entries.size(), 4u);
}

// "b" makes stat fail with ENOENT and "d", which points to itself, with ELOOP; both must be passed
// over without ending the scan. "up" resolves, so it is delivered, but without the folder bit.
TEST_F(FsTest, FinderSkipsLinksToNothing) {
  stdfs::create_directory(tmp.Path("f"));
  for (const char* name : {"a", "c", "e"}) WriteText(tmp.Path("f/") + name, "x");
  stdfs::create_symlink(tmp.Path("none"), tmp.Path("f/b"));  // dangling
  stdfs::create_symlink("d", tmp.Path("f/d"));               // a loop of one
  stdfs::create_directory_symlink(tmp.Path("f"), tmp.Path("f/up"));
  long lastError = -1;
  std::set<std::string> names;
  for (const auto& e : ListAll(_fs, tmp.Path("f"), lastError)) {
    names.insert(e.name);
    if (e.name == "up") {
      EXPECT_EQ(e.attributes & fs::AttribFolder, 0u);  // a link to a folder is no folder
    }
  }
  EXPECT_EQ(lastError, 0);
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "a", "c", "e", "up"}));
}

TEST_F(FsTest, FinderFailures) {
  long lastError = 0;
  EXPECT_TRUE(ListAll(_fs, "/", lastError).empty());  // "/" loses its "/" and becomes ""
  EXPECT_EQ(lastError, ENOENT);
  WriteText(tmp.Path("file"), "x");
  EXPECT_TRUE(ListAll(_fs, tmp.Path("file"), lastError).empty());
  EXPECT_EQ(lastError, ENOTDIR);
  EXPECT_TRUE(ListAll(_fs, tmp.Path("missing"), lastError).empty());
  EXPECT_EQ(lastError, ENOENT);

  fs::FindFileInfo info;
  fs::IFileFinder* finder = _fs.OpenFileFinder(tmp.Root().c_str(), info);
  ASSERT_NE(finder, nullptr);
  // A second Close of a finder succeeds, whereas a file returns -1.
  EXPECT_EQ(finder->Close(), 0);
  EXPECT_EQ(finder->Close(), 0);
  EXPECT_FALSE(finder->FindNext(info));
  EXPECT_EQ(finder->GetLastError(), EINVAL);
  delete finder;
}

TEST_F(FsTest, WideFinderSkipsNamesThatAreNotUtf8) {
  stdfs::create_directory(tmp.Path("f"));
  // C3 opens a two-byte UTF-8 sequence that 28 cannot continue, so this name has no wide form. D0
  // 96 below is valid and gives U+0416. The folder's order is the system's, so the bad name may be
  // met by OpenFileFinder or by a later FindNext.
  WriteText(tmp.Path("f/\xC3\x28"), "x");
  WriteText(tmp.Path("f/\xD0\x96"), "x");
  fs::FindFileInfoW info;
  fs::IFileFinder* finder = _fs.OpenFileFinder(tmp.PathW("f").c_str(), info);
  ASSERT_NE(finder, nullptr);
  std::set<std::wstring> names;
  do names.insert(info.name);
  while (finder->FindNext(info));
  EXPECT_EQ(finder->GetLastError(), 0);
  fs::Destroy(finder);
  EXPECT_EQ(names, (std::set<std::wstring>{L".", L"..", L"\x416"}));
}

TEST_F(FsTest, RegistryReusesFreedSlots) {
  std::vector<std::unique_ptr<fs::IFile>> files;
  for (int i = 0; i < 4; ++i) files.push_back(Open("r" + std::to_string(i), 2));
  EXPECT_EQ(_fs.HandleCount(), 4u);
  EXPECT_EQ(_fs.NextFreeHint(), 3u);
  files[1].reset();
  EXPECT_EQ(_fs.HandleCount(), 3u);
  EXPECT_EQ(_fs.NextFreeHint(), 1u);  // the hint pointed at a taken slot
  files[1] = Open("again", 2);
  EXPECT_EQ(_fs.NextFreeHint(), 1u);  // reused, not appended
  EXPECT_EQ(_fs.HandleCount(), 4u);
  // The hint stands at 1, which is taken, so freeing 2 moves it there. Freeing 3 is one step ahead
  // of a free hint, and 2 * 1 is not above 4, so it stays.
  files[2].reset();
  files[3].reset();
  EXPECT_EQ(_fs.NextFreeHint(), 2u);  // 3 lies just ahead of the free hint: kept
  // These three take slot 2, then slot 3, and then, with all four slots in use, append slot 4,
  // where the hint ends.
  files.push_back(Open("more", 2));
  files.push_back(Open("more2", 2));
  files.push_back(Open("more3", 2));
  EXPECT_EQ(_fs.HandleCount(), 5u);
  EXPECT_EQ(_fs.NextFreeHint(), 4u);
}

TEST(FsObjectTest, DestroyingTheObjectClosesWhatIsOpen) {
  testing_fs::TempFolder tmp;
  const int before = OpenDescriptorCount();
  {
    fs::implFS fsObject;
    // The pointer is dropped without delete, so only the destructor of fsObject can close the
    // file; the finder below is left in the same way.
    ASSERT_NE(fsObject.OpenFile(tmp.Path("x").c_str(), 2, 0), nullptr);  // left open
    fs::FindFileInfo info;
    ASSERT_NE(fsObject.OpenFileFinder(tmp.Root().c_str(), info), nullptr);
    EXPECT_EQ(OpenDescriptorCount(), before + 2);
  }
  EXPECT_EQ(OpenDescriptorCount(), before);
}

// Eight threads race to use the object through handles of their own. The static fs::fsys of this
// source file keeps the count above zero, so the object outlives each thread's handle and all
// addresses can be compared.
TEST(FsPointerTest, OneObjectForAllThreads) {
  testing_fs::TempFolder tmp;
  std::vector<fs::IFS*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      fs::FsPointer handle;
      seen[i] = handle.operator->();
      const std::string path = tmp.Path("t" + std::to_string(i));
      // Declared after handle and so destroyed before it: the file is gone before the thread gives
      // up its reference.
      std::unique_ptr<fs::IFile> f(handle->OpenFile(path.c_str(), 6, 0));
      unsigned n = 0;
      EXPECT_TRUE(f && f->Write("abc", 3, n));
    });
  }
  // Each thread writes only its own element of seen, without a lock; joining makes those writes
  // visible here.
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<fs::IFS*>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_EQ(seen[0], fs::fsys.operator->());
  for (size_t i = 0; i < seen.size(); ++i)
    EXPECT_EQ(ReadText(tmp.Path("t" + std::to_string(i))), "abc");
}

}  // namespace
