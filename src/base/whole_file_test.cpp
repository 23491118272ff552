/*
 * Runs the whole-file reads, writes and appends and the phased group writer on real files in a
 * temporary folder. Contents are mostly prepared and checked through plain streams, so an error in
 * the tested code cannot hide itself. OtherEntries then shows whether a write left a temporary
 * file behind. Tests that need a size limit, another user or a killed writer run that part in a
 * child process, which keeps the test process itself unchanged.
 */
#include "base/whole_file.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "base/testing/child_process.h"
#include "base/testing/temp_folder.h"

namespace {

namespace stdfs = std::filesystem;

// A file that cannot be opened reads as empty text.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary object, so the file is flushed and closed by the time the function
// returns.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Names in the folder other than the given one: leftovers of a write.
int OtherEntries(const std::string& folder, const std::string& keep) {
  int n = 0;
  // The iterator also lists hidden names, which the writer's temporaries have. An empty keep
  // matches no entry, so everything is counted.
  for (const auto& e : stdfs::directory_iterator(folder))
    if (e.path().filename() != keep) ++n;
  return n;
}

std::wstring Quoted(const std::wstring& prefix, const std::wstring& path) {
  return prefix + L"\"" + path + L"\"";
}

TEST(WholeFileTest, WritesAndReadsBack) {
  testing_fs::TempFolder tmp;
  const std::wstring path = tmp.PathW("a.json");
  ASSERT_TRUE(fs::WriteWholeFile(path.c_str(), "hello", 5).IsOk());
  std::string bytes;
  ASSERT_TRUE(fs::ReadWholeFile(path.c_str(), bytes).IsOk());
  EXPECT_EQ(bytes, "hello");
  ASSERT_TRUE(fs::ReadWholeFile(tmp.Path("a.json").c_str(), bytes).IsOk());
  EXPECT_EQ(bytes, "hello");

  MemoryBuffer buffer;
  ASSERT_TRUE(fs::ReadWholeFile(path.c_str(), buffer).IsOk());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.Data()), buffer.DataSize()), "hello");

  // Zero bytes empty the file; reading it gives nothing, successfully.
  ASSERT_TRUE(fs::WriteWholeFile(path.c_str(), "", 0).IsOk());
  EXPECT_EQ(stdfs::file_size(tmp.Path("a.json")), 0u);
  // The old text proves that reading an empty file clears the string.
  bytes = "junk";
  ASSERT_TRUE(fs::ReadWholeFile(path.c_str(), bytes).IsOk());
  EXPECT_EQ(bytes, "");
  // The buffer still holds the five bytes of the earlier read, so its size must drop to 0.
  ASSERT_TRUE(fs::ReadWholeFile(path.c_str(), buffer).IsOk());
  EXPECT_EQ(buffer.DataSize(), 0u);
  EXPECT_EQ(OtherEntries(tmp.Root(), "a.json"), 0);  // no temporary file left behind
}

TEST(WholeFileTest, AppendsWithoutOverwrite) {
  testing_fs::TempFolder tmp;
  const std::wstring path = tmp.PathW("log");
  // The first append creates the file.
  ASSERT_TRUE(fs::WriteToFile(path.c_str(), "abc", 3, false, false).IsOk());
  ASSERT_TRUE(fs::WriteToFile(path.c_str(), "def", 3, false, true).IsOk());
  EXPECT_EQ(ReadText(tmp.Path("log")), "abcdef");
  // With overwrite the flush argument has no effect: a replacement is synced in either case.
  ASSERT_TRUE(fs::WriteToFile(path.c_str(), "x", 1, true, false).IsOk());
  EXPECT_EQ(ReadText(tmp.Path("log")), "x");
}

TEST(WholeFileTest, ReportsTheFailedStepAndFile) {
  testing_fs::TempFolder tmp;
  stdfs::create_directory(tmp.Path("dir"));
  struct Case { std::wstring path; bool write; unsigned code; const wchar_t* prefix; };
  // Code 2 is ENOENT and 21 is EISDIR. A folder can be opened and sized for reading, so only the
  // read itself fails. When writing, the temporary file is completed beside the folder and the
  // rename is the step that fails.
  const Case cases[] = {
      {tmp.PathW("missing"), false, 2, L"open error: file "},
      {tmp.PathW("no/such/file"), true, 2, L"open error: file "},
      {tmp.PathW("dir"), false, 21, L"read error: file "},
      {tmp.PathW("dir"), true, 21, L"rename error: file "},  // a folder is not replaced
  };
  for (const auto& c : cases) {
    std::string bytes = "junk";
    ErrInfo err = c.write ? fs::WriteWholeFile(c.path.c_str(), "x", 1)
                          : fs::ReadWholeFile(c.path.c_str(), bytes);
    err.Silent();
    EXPECT_FALSE(err.IsOk());
    EXPECT_EQ(err.GetErrorType(), 1u);
    EXPECT_EQ(err.GetErrorCode(), c.code) << err.GetErrorText().c_str();
    EXPECT_EQ(err.GetErrorStr(), Quoted(c.prefix, c.path));
    // A failed open leaves the string empty, as it is cleared first. For the folder the string has
    // already been resized when the read fails, so its content is not checked.
    if (!c.write && c.code == 2) {
      EXPECT_EQ(bytes, "");
    }
  }
  EXPECT_TRUE(stdfs::is_directory(tmp.Path("dir")));
  // The failed rename must also have removed its temporary file.
  EXPECT_EQ(OtherEntries(tmp.Root(), "dir"), 0);
}

TEST(WholeFileTest, TextForms) {
  testing_fs::TempFolder tmp;
  const std::wstring path = tmp.PathW("t");
  const std::string p8 = tmp.Path("t");
  // The explicit length keeps the NUL and the B; without it the string would end after A.
  const std::string withNul("A\0B", 3);
  struct Case { std::function<ErrInfo()> write; std::string bytes; };
  // All cases write the same file, so each also replaces the content of the one before. U+0416
  // becomes D0 96 in UTF-8, and U+20AC becomes E2 82 AC.
  const Case cases[] = {
      {[&] { return fs::WriteStringToFile(path.c_str(), withNul); }, withNul},
      {[&] { return fs::WriteStringToFile(path.c_str(), withNul.c_str()); }, "A"},
      {[&] { return fs::WriteStringToFile(p8.c_str(), std::wstring(L"\x416\0z", 3)); },
       "\xD0\x96"},  // wide text stops at U+0000
      {[&] { return fs::WriteStringToFile(p8.c_str(), L"\x20AC"); }, "\xE2\x82\xAC"},
      {[&] { return fs::WriteStringToFile(p8.c_str(), withNul); }, withNul},
      {[&] { return fs::WriteStringToFile(p8.c_str(), "q"); }, "q"},
      {[&] { return fs::WriteStringToFile(path.c_str(), std::wstring(L"w")); }, "w"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.write().IsOk());
    EXPECT_EQ(ReadText(p8), c.bytes);
  }

  // The literal is split because A is a hex digit and would otherwise be read as part of the
  // escape before it.
  WriteText(p8, "\xEF\xBB\xBF" "A\xD0\x96");
  std::wstring text;
  ASSERT_TRUE(fs::ReadStringFromFile(path.c_str(), text).IsOk());
  EXPECT_EQ(text, L"\xFEFF" L"A\x416");  // the byte-order mark is kept as U+FEFF
  std::string bytes;
  ASSERT_TRUE(fs::ReadStringFromFile(p8.c_str(), bytes).IsOk());
  // Reading into a std::string converts nothing: three bytes of mark, one for A and two for
  // U+0416.
  EXPECT_EQ(bytes.size(), 6u);
  // C3 opens a two-byte sequence, but 28 is no continuation byte. The conversion throws; it does
  // not come back as an ErrInfo.
  WriteText(p8, "\xC3\x28");
  EXPECT_THROW(fs::ReadStringFromFile(p8.c_str(), text), std::range_error);
}

TEST(WholeFileTest, ReplacementKeepsModeAndLinks) {
  testing_fs::TempFolder tmp;
  WriteText(tmp.Path("secret"), "old");
  // A new file would get 0644 before the umask, so 0600 afterwards shows that the bits were
  // carried over to the replacement.
  chmod(tmp.Path("secret").c_str(), 0600);
  ASSERT_TRUE(fs::WriteStringToFile(tmp.PathW("secret").c_str(), "new").IsOk());
  EXPECT_EQ(ReadText(tmp.Path("secret")), "new");
  struct stat st;
  ASSERT_EQ(stat(tmp.Path("secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The write has to follow the link first: a rename onto the link's own name would replace the
  // link and leave the file unchanged.
  stdfs::create_symlink("secret", tmp.Path("link"));
  ASSERT_TRUE(fs::WriteStringToFile(tmp.PathW("link").c_str(), "via link").IsOk());
  EXPECT_TRUE(stdfs::is_symlink(tmp.Path("link")));
  EXPECT_EQ(ReadText(tmp.Path("secret")), "via link");
}

using testing_os::InChild;

// Runs the write in a child whose file size limit makes it stop half-way, as a full disk
// would; returns the error code, or 1 for success and 2 for another text.
int WriteCodePastSizeLimit(const std::wstring& path, const std::function<ErrInfo()>& write) {
  return InChild([&] {
    // By default this signal ends the process. Ignored, it lets the write fail with EFBIG instead.
    signal(SIGXFSZ, SIG_IGN);
    // The limit is on the file's length, not on the bytes of one call. A new file takes 1000
    // bytes, while an append to a file of 600 takes 400.
    struct rlimit limit = {1000, 1000};
    setrlimit(RLIMIT_FSIZE, &limit);
    ErrInfo err = write();
    err.Silent();
    if (err.IsOk()) return 1;
    // The results 1 and 2 stay distinct from the expected EFBIG, which is 27 on Linux.
    if (err.GetErrorStr() != Quoted(L"write error: file ", path)) return 2;
    return static_cast<int>(err.GetErrorCode());
  });
}

// Root may write any file, so a root test run drops to "nobody" in a child; the folder is given
// to that user, who may then create files beside the read-only one and rename over it.
TEST(WholeFileTest, ReadOnlyFileIsNotReplaced) {
  testing_fs::TempFolder tmp;
  WriteText(tmp.Path("ro"), "keep");
  chmod(tmp.Path("ro").c_str(), 0444);
  const std::wstring path = tmp.PathW("ro");
  const std::wstring fresh = tmp.PathW("fresh");
  // The values are the child's result and match the numbers in the failure message below.
  enum : int { kOk, kCannotDrop, kFolderUnusable, kWritten, kWrongError };
  const int result = InChild([&] {
    if (geteuid() == 0) {
      const passwd* nobody = getpwnam("nobody");
      // The order matters: giving the folder away and changing the groups need root rights, so the
      // user id goes last. Setting the real, effective and saved ids leaves no way back to root.
      if (nobody == nullptr || chown(tmp.Root().c_str(), nobody->pw_uid, nobody->pw_gid) != 0 ||
          setgroups(0, nullptr) != 0 ||
          setresgid(nobody->pw_gid, nobody->pw_gid, nobody->pw_gid) != 0 ||
          setresuid(nobody->pw_uid, nobody->pw_uid, nobody->pw_uid) != 0 || geteuid() == 0) {
        return int{kCannotDrop};
      }
    }
    // This write proves that the folder is usable, so a following EACCES can only come from the
    // read-only file.
    ErrInfo freshErr = fs::WriteStringToFile(fresh.c_str(), "fresh");
    freshErr.Silent();
    if (!freshErr.IsOk()) return int{kFolderUnusable};
    // A rename needs write permission on the folder alone, so the writer has to check the file's
    // own permission before it starts.
    ErrInfo err = fs::WriteStringToFile(path.c_str(), "new");
    err.Silent();
    if (err.IsOk()) return int{kWritten};
    return err.GetErrorCode() == unsigned{EACCES} ? int{kOk} : int{kWrongError};
  });
  EXPECT_EQ(result, kOk) << "1: cannot become nobody, 2: folder not writable, 3: file replaced, "
                            "4: another error than EACCES";
  EXPECT_EQ(ReadText(tmp.Path("ro")), "keep");
}

TEST(WholeFileTest, FailedWriteKeepsTheOldFile) {
  testing_fs::TempFolder tmp;
  // Old and new content differ in letter and length, so a partial or mixed file is recognizable.
  const std::string old(4096, 'o');
  WriteText(tmp.Path("f"), old);
  const std::wstring path = tmp.PathW("f");
  const std::string data(5000, 'n');
  const int code = WriteCodePastSizeLimit(
      path, [&] { return fs::WriteWholeFile(path.c_str(), data.data(), data.size()); });
  EXPECT_EQ(code, EFBIG);
  // The failed bytes went to the temporary file only. Comparing inside EXPECT_TRUE keeps thousands
  // of characters out of a failure message.
  EXPECT_TRUE(ReadText(tmp.Path("f")) == old);
  EXPECT_EQ(OtherEntries(tmp.Root(), "f"), 0);
}

TEST(WholeFileTest, KilledWriterLeavesOldOrNewContent) {
  testing_fs::TempFolder tmp;
  const std::string file = tmp.Path("store.json");
  const std::wstring path = tmp.PathW("store.json");
  const std::string old = "old content";
  // At 100 MiB the write takes long enough for the delays to hit it at different stages.
  const std::string data(100u << 20, 'n');  // made before the fork: the child writes at once
  // Kills at several points of the write and sync, then one writer that is left to finish.
  for (int delayMs : {1, 10, 30, 60, 120, -1}) {
    // Each round starts from the old content, since an earlier writer may have finished before its
    // kill.
    WriteText(file, old);
    const pid_t pid = fork();
    if (pid == 0) {
      // The child must not return into the test runner, and _exit also skips the exit handlers
      // copied from the parent.
      fs::WriteWholeFile(path.c_str(), data.data(), data.size()).Silent();
      _exit(0);
    }
    if (delayMs >= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      kill(pid, SIGKILL);
    }
    // Waiting ensures that the writer has stopped before the file is read. It also reaps the
    // process, so that the last write can recognize its temporaries as stale.
    waitpid(pid, nullptr, 0);
    const std::string now = ReadText(file);
    // Old content is acceptable only after a kill. The writer left to finish must show the new
    // data.
    if (delayMs >= 0 && now == old) continue;
    ASSERT_EQ(now.size(), data.size()) << "partial file after a kill at " << delayMs << " ms";
    ASSERT_TRUE(now == data) << "mixed content after a kill at " << delayMs << " ms";
  }
  // The killed writers' temporaries go with the next write of the file.
  ASSERT_TRUE(fs::WriteStringToFile(path.c_str(), "final").IsOk());
  EXPECT_EQ(ReadText(file), "final");
  EXPECT_EQ(OtherEntries(tmp.Root(), "store.json"), 0);
}

// A process id that no process has: a child that has ended and been reaped.
pid_t EndedProcessId() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  // Until it is reaped, an ended child still has a process entry and kill(pid, 0) succeeds, so its
  // temporaries would count as in use.
  waitpid(pid, nullptr, 0);
  return pid;
}

TEST(WholeFileTest, StaleTemporariesOfTheFileAreRemovedBeforeAWrite) {
  testing_fs::TempFolder tmp;
  const std::string dead = std::to_string(EndedProcessId());
  const std::string self = std::to_string(getpid());
  struct Case {
    std::string name;
    bool stays;
  };
  const Case cases[] = {
      {".f." + dead + ".0.tmp", false},
      {".f." + dead + ".17.tmp", false},
      {".f.1.0.tmp", true},              // its process runs
      {".f." + self + ".99.tmp", true},  // another thread of this process may be writing it
      {".g." + dead + ".0.tmp", true},   // another file's
      {".f." + dead + ".x.tmp", true},   // not a name the writer makes
      {".f." + dead + ".0.tmpx", true},
      {"f." + dead + ".0.tmp", true},
  };
  for (const auto& c : cases) WriteText(tmp.Path(c.name), "partial");
  // The cleanup is part of replacing f and looks only for temporaries of that name.
  ASSERT_TRUE(fs::WriteStringToFile(tmp.PathW("f").c_str(), "content").IsOk());
  EXPECT_EQ(ReadText(tmp.Path("f")), "content");
  for (const auto& c : cases) EXPECT_EQ(c.stays, stdfs::exists(tmp.Path(c.name))) << c.name;
}

TEST(WholeFileTest, FailedAppendCutsBackToFormerLength) {
  testing_fs::TempFolder tmp;
  const std::string old(600, 'o');
  WriteText(tmp.Path("f"), old);
  const std::wstring path = tmp.PathW("f");
  const std::string data(5000, 'n');
  // The file has 600 bytes and the limit is 1000, so 400 bytes get in before the write fails. The
  // append then has to cut the file back to 600.
  const int code = WriteCodePastSizeLimit(
      path, [&] { return fs::AppendWholeToFile(path.c_str(), data.data(), data.size(), true); });
  EXPECT_EQ(code, EFBIG);
  EXPECT_TRUE(ReadText(tmp.Path("f")) == old);

  // The limit applied to the child only, so this append succeeds and starts right after the 600
  // old bytes.
  EXPECT_TRUE(fs::AppendWholeToFile(path.c_str(), "ab", 2, false).IsOk());
  EXPECT_EQ(ReadText(tmp.Path("f")), old + "ab");
  EXPECT_TRUE(fs::AppendWholeToFile(tmp.PathW("new").c_str(), "x", 1, true).IsOk());
  EXPECT_EQ(ReadText(tmp.Path("new")), "x");
}

}  // namespace

namespace {

TEST(WholeFileGroupTest, PhasesReplaceCreateAndDelete) {
  testing_fs::TempFolder tmp;
  ASSERT_TRUE(fs::WriteStringToFile(tmp.PathW("old.json").c_str(), std::string("old")).IsOk());
  ::chmod(tmp.Path("old.json").c_str(), 0640);
  ASSERT_TRUE(fs::WriteStringToFile(tmp.PathW("gone.json").c_str(), std::string("x")).IsOk());
  {
    // The group's 0600 differs from the 0640 of old.json, so the checks below can tell a kept mode
    // from a new one. The block ends the group before the final count.
    fs::WholeFileGroup group(0600);
    size_t a = 0, b = 0;
    ASSERT_TRUE(group.Stage(tmp.PathW("old.json").c_str(), "new", 3, a).IsOk());
    ASSERT_TRUE(group.Stage(tmp.PathW("fresh.json").c_str(), "fresh", 5, b).IsOk());
    // Staging leaves the real names alone: old.json and gone.json are there, and fresh.json does
    // not exist yet.
    EXPECT_EQ(OtherEntries(tmp.Root(), ""), 4);  // two temporaries beside the files
    // Rename refuses a ticket that is still waiting for its sync, so this step has to come first.
    ASSERT_TRUE(group.SyncStaged().IsOk());
    ASSERT_TRUE(group.Rename(a).IsOk());
    ASSERT_TRUE(group.Rename(b).IsOk());
    ASSERT_TRUE(group.Remove(tmp.PathW("gone.json").c_str()).IsOk());
    ASSERT_TRUE(group.Remove(tmp.PathW("never.json").c_str()).IsOk());  // missing: no error
    // The renames and removals are made durable here. They share one folder, which is noted once
    // and synced once.
    ASSERT_TRUE(group.SyncFolders().IsOk());
  }
  EXPECT_EQ(ReadText(tmp.Path("old.json")), "new");
  EXPECT_EQ(ReadText(tmp.Path("fresh.json")), "fresh");
  struct stat st;
  ASSERT_EQ(::stat(tmp.Path("old.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // a replaced file keeps its bits
  ASSERT_EQ(::stat(tmp.Path("fresh.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // a new one gets the group's mode, whatever the umask
  // Only old.json and fresh.json remain; ending the group must not remove files already renamed.
  EXPECT_EQ(OtherEntries(tmp.Root(), ""), 2);
}

TEST(WholeFileGroupTest, UnrenamedTemporariesGoWithTheGroup) {
  testing_fs::TempFolder tmp;
  {
    fs::WholeFileGroup group(0600);
    size_t a = 0;
    ASSERT_TRUE(group.Stage(tmp.PathW("a.json").c_str(), "a", 1, a).IsOk());
    // The refused rename leaves the staged file in place, so it can still be synced afterwards.
    EXPECT_FALSE(group.Rename(a).IsOk());  // not synced yet
    ASSERT_TRUE(group.SyncStaged().IsOk());
  }
  // The file was synced but never renamed, so the destructor deletes the temporary and a.json
  // never appears.
  EXPECT_TRUE(OtherEntries(tmp.Root(), "") == 0);
  // The overload with a mode runs all phases on a group of its own.
  ErrInfo err = fs::WriteWholeFile(tmp.PathW("b.json").c_str(), "b", 1, 0600);
  EXPECT_TRUE(err.IsOk());
  EXPECT_EQ(ReadText(tmp.Path("b.json")), "b");
  // Without the folder no temporary file can be created, so the call ends at staging.
  err = fs::WriteWholeFile(tmp.PathW("missing/b.json").c_str(), "b", 1, 0600);
  EXPECT_FALSE(err.Silent().IsOk());
}

}  // namespace
