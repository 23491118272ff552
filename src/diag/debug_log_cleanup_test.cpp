#include "diag/debug_log_cleanup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/calendar_time.h"
#include "base/testing/wait_until.h"
#include "diag/c_debug_log.h"
#include "diag/testing/log_test_util.h"

namespace {

using testing_fs::TempFolder;
namespace stdfs = std::filesystem;

constexpr uint64_t kMiB = 1024 * 1024;

// "YYYY-MM-DD" of today minus the given days, local time.
std::string DateDaysAgo(uint32_t days) {
  DateTime::UnpackedValue v;
  v.SetCurrentLocalTime();
  v.SetDateFromInteger(v.GetDateAsInteger() - days);
  char text[11];
  v.FormatDate(text, '-');
  return text;
}

// A segment file name of the log, opened the given days ago at the given time of day.
std::string SegmentName(const std::string& log, uint32_t daysAgo, const char* time = "10_00_00.000") {
  return log + "-" + DateDaysAgo(daysAgo) + " " + time + ".log";
}

class CleanupTest : public ::testing::Test {
 protected:
  // A sparse file of the given size: the pass reads sizes, not contents.
  void MakeFile(const std::string& name, uint64_t size = 10) {
    std::ofstream(tmp_.Path(name)).put('x');
    stdfs::resize_file(tmp_.Path(name), size);
  }

  std::vector<std::string> Run(const std::wstring& name, uint64_t totalBytes, uint32_t days,
                               bool filter = true, std::function<bool()> stop = [] { return false; }) {
    cmn::LogCleanupSettings s{std::wstring(tmp_.Root().begin(), tmp_.Root().end()), name, filter,
                              totalBytes, days};
    std::vector<std::string> names;
    for (const auto& path : cmn::RunLogCleanupPass(s, stop, [] {})) {
      std::string p(path.begin(), path.end());
      names.push_back(p.substr(tmp_.Root().size() + 1));
    }
    return names;
  }

  bool Exists(const std::string& name) { return stdfs::exists(tmp_.Path(name)); }

  TempFolder tmp_;
};

TEST_F(CleanupTest, SizeLimitDeletesTheOldestFiles) {
  for (int i = 1; i <= 5; ++i) MakeFile(SegmentName("n", 0, ("10_00_0" + std::to_string(i) + ".000").c_str()), 10 * kMiB);
  auto deleted = Run(L"n", 30 * kMiB, 0);
  EXPECT_EQ(deleted, (std::vector<std::string>{SegmentName("n", 0, "10_00_01.000"),
                                               SegmentName("n", 0, "10_00_02.000")}));
  uint64_t left = 0;
  for (const auto& e : stdfs::directory_iterator(tmp_.Root())) left += e.file_size();
  EXPECT_EQ(left, 30 * kMiB);
}

TEST_F(CleanupTest, TheNewestFileAndDisabledLimitsKeepFiles) {
  MakeFile(SegmentName("n", 90), 50 * kMiB);
  EXPECT_TRUE(Run(L"n", 30 * kMiB, 30).empty());  // a single file is never deleted
  MakeFile(SegmentName("n", 80), 50 * kMiB);
  EXPECT_TRUE(Run(L"n", 0, 0).empty());
}

TEST_F(CleanupTest, AgeLimitKeepsFilesOfTheLastDays) {
  for (uint32_t days : {40u, 31u, 30u, 1u, 0u}) MakeFile(SegmentName("n", days));
  EXPECT_EQ(Run(L"n", 0, 30), (std::vector<std::string>{SegmentName("n", 40), SegmentName("n", 31)}));
  EXPECT_TRUE(Exists(SegmentName("n", 30)));
  EXPECT_TRUE(Run(L"n", 0, 100000).empty());  // more days than the calendar has
}

TEST_F(CleanupTest, FilesFilterDecidesWhatCounts) {
  MakeFile("n.log", 20 * kMiB);  // the unsegmented log
  MakeFile("aaa.txt", 20 * kMiB);
  MakeFile("other-2020-01-01 10_00_00.000.log");
  MakeFile(SegmentName("n", 50), 1);
  MakeFile(SegmentName("n", 0), 1);
  EXPECT_EQ(Run(L"n", 1, 30), std::vector<std::string>{SegmentName("n", 50)});
  EXPECT_TRUE(Exists("n.log"));

  // Without the filter every file counts towards the size and goes oldest name first;
  // the age limit stops at the first name that is not a dated log file.
  EXPECT_EQ(Run(L"n", 21 * kMiB, 30, false), std::vector<std::string>{"aaa.txt"});
  EXPECT_TRUE(Exists("n.log"));
}

// A log name went into the pattern unescaped: "(" made the clean-up thread throw and end
// the process, and "." matched any character.
TEST_F(CleanupTest, LogNameCharactersStandForThemselves) {
  MakeFile(SegmentName("a(b", 50));
  MakeFile(SegmentName("a(b", 0));
  MakeFile(SegmentName("a.b", 50));
  MakeFile(SegmentName("aXb", 50));
  MakeFile(SegmentName("a.b", 0));
  EXPECT_EQ(Run(L"a(b", 0, 30), std::vector<std::string>{SegmentName("a(b", 50)});
  EXPECT_EQ(Run(L"a.b", 0, 30), std::vector<std::string>{SegmentName("a.b", 50)});
  EXPECT_TRUE(Exists(SegmentName("aXb", 50)));
  for (const wchar_t* name : {L"x[", L"x)", L"x{2", L"x\\", L"x+*?^$|"}) {
    EXPECT_NO_THROW(Run(name, 1, 1)) << name;
  }
}

TEST_F(CleanupTest, StopEndsThePassAfterTheCurrentDeletion) {
  for (uint32_t days : {60u, 50u, 40u, 0u}) MakeFile(SegmentName("n", days));
  int asked = 0;
  auto deleted = Run(L"n", 0, 30, true, [&] { return ++asked > 1; });
  EXPECT_EQ(deleted.size(), 1u);
}

TEST(CleanupLogTest, OpeningALogRemovesItsOldFiles) {
  TempFolder tmp;
  for (uint32_t days : {70u, 60u}) {
    std::ofstream(tmp.Path(SegmentName("live", days))) << "old";
  }
  auto p = testing_log::FolderParameters(tmp, L"live");
  p.daysToKeep = 30;
  CDebugLog log(p);
  auto gone = [&] {
    return !stdfs::exists(tmp.Path(SegmentName("live", 70))) &&
           !stdfs::exists(tmp.Path(SegmentName("live", 60)));
  };
  EXPECT_TRUE(testing_wait::WaitUntil(gone)) << "the old segments were not deleted";
  EXPECT_EQ(testing_log::LogFiles(tmp.Root()).size(), 1u);
}

}  // namespace
