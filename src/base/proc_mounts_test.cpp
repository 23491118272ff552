/*
 * Feeds hand-written mount tables to the parser and checks which share paths are rewritten, which
 * rows are skipped and how a row splits into fields. These tests build the table object directly
 * from a temporary file. The last test instead goes through the counted handles, which read the
 * machine's own mount table, and therefore checks identity and not content.
 */
#include "base/proc_mounts.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/temp_folder.h"

namespace {

// The unnamed stream closes before the return, so the constructor finds the complete text. A
// second call in the same folder replaces the earlier table.
std::string WriteMounts(const testing_fs::TempFolder& tmp, const std::string& text) {
  const std::string path = tmp.Path("mounts");
  std::ofstream(path) << text;
  return path;
}

TEST(ProcMountsTest, MapsSharePathsToMountPoints) {
  testing_fs::TempFolder tmp;
  fs::ProcMounts mounts(WriteMounts(tmp,
      "/dev/sda1 / ext4 rw 0 0\n"
      "//nas/Media /mnt/media cifs rw 0 0\n"
      "//nas/media/sub /mnt/sub cifs rw 0 0\n"
      "//dup/x /mnt/first cifs rw 0 0\n"
      "//dup/x /mnt/second cifs rw 0 0\n"
      "//single\n"
      "//two /mnt/two\n"));
  ASSERT_TRUE(mounts.MountsExists());

  struct Case { const char* in; const char* out; };
  // Candidates are cut at slashes from the right. "//nas/media/subway/x" tries
  // "//nas/media/subway", then hits "//nas/media" and keeps "/subway/x", so the share ending in
  // "sub" cannot match by its letters alone.
  const Case cases[] = {
      {"//nas/media/a", "/mnt/media/a"},
      {"//NAS/MEDIA/a", "/mnt/media/a"},
      {"//NAS/media/Jingles/a.wav", "/mnt/media/Jingles/a.wav"},  // case after the share stays
      {"//nas/media/sub/x", "/mnt/sub/x"},                         // the longer share wins
      {"//nas/media/subway/x", "/mnt/media/subway/x"},
      {"//nas/media/x/", "/mnt/media/x/"},
      {"//nas/media/", "/mnt/media/"},
      {"//nas/media", "//nas/media"},  // the share name alone is not rewritten
      {"//nas/other/a.wav", "//nas/other/a.wav"},
      {"//dup/x/f", "/mnt/second/f"},  // the later line wins
      {"//two/f", "//two/f"},          // a line without a third field was skipped
      {"//single/f", "//single/f"},
      {"\\\\nas\\media\\.\\a", "/mnt/media/a"},
      {"/local/a/../b", "/local/b"},   // other paths are only normalised
  };
  for (const auto& c : cases) {
    std::string path = c.in;
    // The result must be the caller's own string, changed in place, not a copy.
    EXPECT_EQ(&mounts.GetLocalPath(path), &path);
    EXPECT_EQ(path, c.out) << c.in;
  }
}

TEST(ProcMountsTest, NoSharesWithoutShareLines) {
  testing_fs::TempFolder tmp;
  EXPECT_FALSE(fs::ProcMounts(WriteMounts(tmp, "/dev/sda1 / ext4 rw 0 0\nproc /proc proc\n"))
                   .MountsExists());
  EXPECT_FALSE(fs::ProcMounts(tmp.Path("missing")).MountsExists());
  // 0xC3 opens a two-byte UTF-8 sequence and 0x28 cannot continue it, so the row is dropped and
  // the table stays empty.
  EXPECT_FALSE(fs::ProcMounts(WriteMounts(tmp, "//bad\xC3\x28/x /mnt/x cifs 0 0\n")).MountsExists());
}

TEST(ProcMountsTest, SplitsTheFirstTwoFields) {
  using V = std::vector<std::string>;
  EXPECT_EQ(fs::ProcMounts::GetSplitPath("//a/b /mnt/b cifs"), (V{"//a/b", "/mnt/b"}));
  EXPECT_EQ(fs::ProcMounts::GetSplitPath("//a/b /mnt/b "), (V{"//a/b", "/mnt/b"}));
  EXPECT_EQ(fs::ProcMounts::GetSplitPath("//a/b /mnt/b"), V{});
  EXPECT_EQ(fs::ProcMounts::GetSplitPath("//a/b "), V{});
  EXPECT_EQ(fs::ProcMounts::GetSplitPath("//a/b"), V{});
}

TEST(ProcMountsTest, HandlesShareOneTableAcrossThreads) {
  // Sized before the threads start, so each thread writes its own element and needs no lock.
  std::vector<const fs::IProcMounts*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] {
      fs::IProcMountsPtrBase<fs::IProcMounts> handle;
      seen[i] = handle.operator->();
      std::string path = "/x/./y";
      handle->GetLocalPath(path);
      fs::IProcMountsPtrBase<fs::IProcMounts> copy(handle);
      copy.Finalize();  // the destructor after Finalize drops nothing more
    });
  }
  for (auto& t : threads) t.join();
  // The threads need not overlap: the static handle beside the implementation keeps its own count,
  // so the table is not dropped and made again between them.
  EXPECT_EQ(std::set<const fs::IProcMounts*>(seen.begin(), seen.end()).size(), 1u);
}

}  // namespace
