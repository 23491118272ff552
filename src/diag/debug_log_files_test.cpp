#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "base/build_info.h"
#include "base/testing/wait_until.h"
#include "base/utfconv.h"
#include "diag/c_debug_log.h"
#include "diag/testing/log_test_util.h"
#include "diag/testing/pattern_match.h"

namespace {

using testing_fs::TempFolder;
using testing_log::CollectingSniffer;
using testing_log::FolderParameters;
using testing_log::LogFiles;
using testing_log::ReadLines;
using testing_log::TextOf;

#if defined(__SANITIZE_THREAD__)
constexpr int kRecordsPerThread = 5000;
#else
constexpr int kRecordsPerThread = 100000;
#endif

const char kRecordPattern[] = R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3} @ [0-9A-F]{8} @ .*$)";
const char kEndLine[] = "-------------------------<<< END LOG >>>-------------------------";
constexpr size_t kHeaderLines = 12;

std::string Narrow(const std::wstring& w) { return text::UTF16_UTF8(w); }

// The record texts of a file between its header and its end line.
std::vector<std::string> BodyOf(const std::string& path) {
  auto lines = ReadLines(path);
  std::vector<std::string> body;
  for (size_t i = kHeaderLines; i + 1 < lines.size(); ++i) body.push_back(TextOf(lines[i]));
  return body;
}

TEST(DebugLogFilesTest, SegmentedFileIsNamedAndHeaded) {
  TempFolder tmp;
  auto p = FolderParameters(tmp, L"t");
  {
    CDebugLog log(p);
    log.LogRecord(L"hello");
  }
  auto files = LogFiles(tmp.Root());
  ASSERT_EQ(files.size(), 1u);
  std::string name = files[0].substr(tmp.Root().size() + 1);
  EXPECT_TRUE(diag_testing::FullMatch(name, R"(t-\d{4}-\d\d-\d\d \d\d_\d\d_\d\d\.\d{3}\.log)"))
      << name;

  auto lines = ReadLines(files[0]);
  ASSERT_EQ(lines.size(), kHeaderLines + 2);
  for (const auto& line : lines) EXPECT_TRUE(diag_testing::FullMatch(line, kRecordPattern)) << line;
  const std::vector<std::string> header = {
      "------------------------<<< BUILD VER >>>------------------------",
      Narrow(build::wversion_string),
      "----------------------<<< LOG PARAMETERS >>>---------------------",
      "App Folder Path : " + std::filesystem::path("/proc/self/exe").parent_path().string(),
      "Log Folder Path : " + tmp.Root(),
      "Debug Log Name  : t",
      "Logger severity level      : 2",
      "Max days to keep files     : 0",
      "Max total bytes in files   : 0",
      "Max bytes per log file     : 1048576",
      "Max log records per minute : 10000",
      "------------------------<<< BEGIN LOG >>>------------------------",
  };
  for (size_t i = 0; i < kHeaderLines; ++i) {
    if (i == 3) continue;  // the executable's folder, checked below
    EXPECT_EQ(TextOf(lines[i]), header[i]) << i;
  }
  EXPECT_EQ(TextOf(lines[3]).rfind("App Folder Path : /", 0), 0u);
  EXPECT_EQ(TextOf(lines[12]), "hello");
  EXPECT_EQ(TextOf(lines[13]), kEndLine);
}

// Bytes of the header lines and of one record line of a log file, each with its CR LF.
struct LineBytes {
  size_t header = 0;
  size_t record = 0;
};

LineBytes MeasureLines(const std::string& file) {
  auto lines = ReadLines(file);
  LineBytes bytes;
  for (size_t i = 0; i < kHeaderLines && i < lines.size(); ++i) bytes.header += lines[i].size() + 2;
  if (lines.size() > kHeaderLines) bytes.record = lines[kHeaderLines].size() + 2;
  return bytes;
}

size_t DecimalDigits(size_t n) { return std::to_string(n).size(); }

// With a header of H bytes and records of r bytes a file takes the smallest number k of records
// for which H + k * r exceeds the segment size: 200 records fill 200 / k files, and the stop
// leaves one more file with the other 200 % k records, possibly none. H depends on the folders
// and the log name, so the table varies the name; a segment size made from the measured header
// gives each chosen k whatever folder the test runs in.
TEST(DebugLogFilesTest, RotatesAfterTheRecordThatPassesTheSegmentSize) {
  constexpr size_t kRecords = 200;
  struct Case {
    size_t nameLength;
    size_t perFile;  // records per file to aim at; 0: a segment size of 3000
  };
  const Case cases[] = {
      {1, 40}, {23, 40},  // 200 records fill 5 files exactly: a sixth holds the header alone
      {57, 50}, {9, 33}, {90, 7}, {40, 1},
      {5, 0}, {38, 0}, {71, 0}, {104, 0},
  };
  for (const auto& c : cases) {
    const std::wstring name(c.nameLength, L'n');
    SCOPED_TRACE("name length " + std::to_string(c.nameLength) + ", aimed " + std::to_string(c.perFile));
    TempFolder probe;
    auto p = FolderParameters(probe, name);
    constexpr size_t kProbeSegment = 1000000;
    p.segmentSize = kProbeSegment;
    {
      CDebugLog log(p);
      log.LogRecord(L"record 0000");
    }
    auto probeFiles = LogFiles(probe.Root());
    ASSERT_EQ(probeFiles.size(), 1u);
    const LineBytes measured = MeasureLines(probeFiles[0]);
    ASSERT_GT(measured.record, 0u);
    // The header holds the segment size in decimal: its length follows the size chosen.
    const size_t headerBase = measured.header - DecimalDigits(kProbeSegment);
    size_t segment = 3000;
    if (c.perFile > 0) {
      for (size_t digits = 1; digits < 12; ++digits) {
        segment = headerBase + digits + (c.perFile - 1) * measured.record;
        if (DecimalDigits(segment) == digits) break;
      }
    }
    const size_t header = headerBase + DecimalDigits(segment);
    const size_t k = segment < header ? 1 : (segment - header) / measured.record + 1;
    if (c.perFile > 0) {
      ASSERT_EQ(k, c.perFile);
    }

    TempFolder tmp;
    p = FolderParameters(tmp, name);
    p.segmentSize = segment;
    {
      CDebugLog log(p);
      for (size_t i = 0; i < kRecords; ++i) log.LogRecord(L"record " + std::to_wstring(1000 + i));
    }
    auto files = LogFiles(tmp.Root());
    ASSERT_EQ(files.size(), kRecords / k + 1);
    std::vector<std::string> all;
    for (size_t f = 0; f < files.size(); ++f) {
      auto lines = ReadLines(files[f]);
      ASSERT_GE(lines.size(), kHeaderLines + 1) << files[f];
      EXPECT_EQ(TextOf(lines.back()), kEndLine) << files[f];
      EXPECT_EQ(MeasureLines(files[f]).header, header) << files[f];
      auto body = BodyOf(files[f]);
      EXPECT_EQ(body.size(), f + 1 < files.size() ? k : kRecords % k) << files[f];
      all.insert(all.end(), body.begin(), body.end());
    }
    ASSERT_EQ(all.size(), kRecords);
    for (size_t i = 0; i < kRecords; ++i) EXPECT_EQ(all[i], "record " + std::to_string(1000 + i));
  }
}

// A file size limit for the test's duration: writes past it fail with EFBIG, and the write that
// reaches it is cut short, as on a file system that has just filled up.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    _oldAction = signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &_old);
    struct rlimit limit = _old;
    limit.rlim_cur = bytes;
    _set = setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() { Lift(); }
  void Lift() {
    if (_set) setrlimit(RLIMIT_FSIZE, &_old);
    _set = false;
    if (_oldAction != SIG_ERR) signal(SIGXFSZ, _oldAction);
    _oldAction = SIG_ERR;
  }
  bool Set() const { return _set; }

 private:
  struct rlimit _old;
  sighandler_t _oldAction;
  bool _set = false;
};

// The writer gathers many records per write: on a full disk it loses only the records that
// found no room, ends a record cut short with its line end, and writes on once room returns.
TEST(DebugLogFilesTest, FullFileSystemLosesOnlyTheRecordsWithoutRoomAndResumes) {
  TempFolder tmp;
  auto p = FolderParameters(tmp, L"full");
  p.segmentSize = 0;  // one file that only grows
  auto log = std::make_unique<CDebugLog>(p);
  log->LogRecord(L"start");
  log->Flush();
  auto files = LogFiles(tmp.Root());
  ASSERT_EQ(files.size(), 1u);
  const size_t opened = std::filesystem::file_size(files[0]);
  const size_t recordBytes = 37 + 5 + 2;  // prefix, "A0000", CR LF
  {
    // Room for ten records and half of the eleventh.
    FileSizeLimit full(opened + 10 * recordBytes + recordBytes / 2);
    ASSERT_TRUE(full.Set());
    for (int i = 0; i < 30; ++i) log->LogRecord(L"A" + std::to_wstring(1000 + i));
    log->Flush();
    EXPECT_EQ(std::filesystem::file_size(files[0]), opened + 10 * recordBytes + recordBytes / 2);
  }
  for (int i = 0; i < 10; ++i) log->LogRecord(L"B" + std::to_wstring(1000 + i));
  log.reset();

  auto lines = ReadLines(files[0]);
  std::vector<std::string> texts;
  for (const auto& line : lines) texts.push_back(TextOf(line));
  auto at = std::find(texts.begin(), texts.end(), "start");
  ASSERT_NE(at, texts.end());
  std::vector<std::string> expected;
  for (int i = 0; i < 10; ++i) expected.push_back("A" + std::to_string(1000 + i));
  for (int i = 0; i < 10; ++i) expected.push_back("B" + std::to_string(1000 + i));
  expected.push_back(kEndLine);
  std::vector<std::string> after(at + 1, texts.end());
  ASSERT_EQ(after.size(), expected.size() + 1) << "ten records, the torn one, ten more, end line";
  after.erase(after.begin() + 10);  // the eleventh record, cut short on its own line
  EXPECT_EQ(after, expected);
  const std::string tornLine = lines[static_cast<size_t>(at - texts.begin()) + 11];
  EXPECT_EQ(tornLine.size(), recordBytes / 2) << tornLine;
  EXPECT_TRUE(diag_testing::FullMatch(tornLine, R"(^\d{4}/\d\d/\d\d \d\d:\d\d:.*)")) << tornLine;
}

// Files opened within one millisecond used to share a name, and the second truncated
// the first. A segment smaller than the header gives one record per file.
TEST(DebugLogFilesTest, FilesOpenedInTheSameMillisecondKeepEveryRecord) {
  TempFolder tmp;
  auto p = FolderParameters(tmp, L"fast");
  p.segmentSize = 1;
  constexpr int kRecords = 300;
  {
    CDebugLog log(p);
    for (int i = 0; i < kRecords; ++i) log.LogRecord(L"r" + std::to_wstring(i));
  }
  auto files = LogFiles(tmp.Root());
  EXPECT_EQ(files.size(), size_t{kRecords} + 1);  // the last file holds only its header
  std::vector<std::string> all;
  for (const auto& f : files) {
    auto body = BodyOf(f);
    EXPECT_LE(body.size(), 1u);
    all.insert(all.end(), body.begin(), body.end());
  }
  ASSERT_EQ(all.size(), size_t{kRecords});
  for (int i = 0; i < kRecords; ++i) ASSERT_EQ(all[i], "r" + std::to_string(i));
}

TEST(DebugLogFilesTest, UnsegmentedLogAppendsAcrossRunsAndNewFileRequests) {
  TempFolder tmp;
  auto p = FolderParameters(tmp, L"one");
  p.segmentSize = 0;
  {
    CDebugLog log(p);
    log.LogRecord(L"first run");
    log.Flush();
    EXPECT_EQ(log.ProceedToWriteNextLogFile(), tmp.PathW("one.log"));
    ASSERT_TRUE(testing_wait::WaitUntil([&] { return ReadLines(tmp.Path("one.log")).size() > kHeaderLines * 2; }));
  }
  {
    CDebugLog log(p);
    log.LogRecord(L"second run");
  }
  ASSERT_EQ(LogFiles(tmp.Root()), std::vector<std::string>{tmp.Path("one.log")});
  auto lines = ReadLines(tmp.Path("one.log"));
  std::vector<std::string> texts;
  for (const auto& l : lines) texts.push_back(TextOf(l));
  ASSERT_EQ(texts.size(), 3 * (kHeaderLines + 1) + 2);
  EXPECT_EQ(texts[kHeaderLines], "first run");
  EXPECT_EQ(texts[kHeaderLines + 1], kEndLine);
  EXPECT_EQ(texts[2 * kHeaderLines + 2], kEndLine);  // the requested "next" file: same name
  EXPECT_EQ(texts[3 * kHeaderLines + 3], "second run");
  EXPECT_EQ(texts.back(), kEndLine);
}

TEST(DebugLogFilesTest, NextFileRequestClosesTheCurrentFileWithoutFurtherRecords) {
  TempFolder tmp;
  CDebugLog log(FolderParameters(tmp, L"next"));
  ASSERT_TRUE(testing_wait::WaitUntil([&] { return !log.GetCurrentLogFilePath().empty(); }));
  std::wstring first = log.GetCurrentLogFilePath();
  EXPECT_EQ(log.ProceedToWriteNextLogFile(), first);
  ASSERT_TRUE(testing_wait::WaitUntil([&] {
    std::wstring now = log.GetCurrentLogFilePath();
    return !now.empty() && now != first;
  }));
  auto lines = ReadLines(Narrow(first));
  ASSERT_EQ(lines.size(), kHeaderLines + 1);
  EXPECT_EQ(TextOf(lines.back()), kEndLine);
  EXPECT_LT(Narrow(first), Narrow(log.GetCurrentLogFilePath()));  // a later time stamp
}

TEST(DebugLogFilesTest, DestructionWritesEveryQueuedRecordAndTheTexts) {
  TempFolder tmp;
  auto p = FolderParameters(tmp, L"end");
  int opened = 0;
  p.logOpenCallback = [&] { ++opened; };
  p.openingText = [] { return std::wstring(L"hello\0ignored", 13); };
  p.closingText = [] { return std::wstring(L"bye"); };
  p.entriesPerMinute = 0;
  {
    CDebugLog log(p);
    log.AddLogOpenCallback(nullptr);  // an empty callback is skipped
    for (int i = 0; i < 5000; ++i) log.LogRecord(L"q" + std::to_wstring(i));
    log.Flush();  // written while the log lives on
    EXPECT_EQ(BodyOf(LogFiles(tmp.Root()).at(0)).size(), 5000u);  // header, text, 4999 records
    for (int i = 5000; i < 10000; ++i) log.LogRecord(L"q" + std::to_wstring(i));
  }
  EXPECT_EQ(opened, 1);
  auto files = LogFiles(tmp.Root());
  ASSERT_EQ(files.size(), 1u);
  auto body = BodyOf(files[0]);
  ASSERT_EQ(body.size(), 10002u);
  EXPECT_EQ(body.front(), "hello");  // the opening text up to its NUL
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(body[i + 1], "q" + std::to_string(i));
  EXPECT_EQ(body.back(), "bye");
}

TEST(DebugLogFilesTest, LogInAMissingFolderWritesNothingAndFeedsTheSniffer) {
  TempFolder tmp;
  auto p = FolderParameters(tmp, L"x");
  p.logFolder = tmp.PathW("missing/deeper");
  CollectingSniffer sniffer;
  {
    CDebugLog log(p);
    log.SetSniffer(&sniffer);
    log.LogRecord(L"into the void");
    log.LogRecordDirect("direct");
    log.Flush();
    EXPECT_EQ(log.GetCurrentLogFilePath().rfind(tmp.PathW("missing/deeper/x-"), 0), 0u);
    log.SetSniffer(nullptr);
  }
  EXPECT_EQ(sniffer.Records().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(tmp.Path("missing")));
}

TEST(DebugLogFilesTest, WriteToDiskOffOpensNoFile) {
  TempFolder tmp;
  auto p = FolderParameters(tmp, L"off");
  p.writeToDisk = false;
  {
    CDebugLog log(p);
    log.LogRecord(L"a");
    log.ProceedToWriteNextLogFile();
    log.Flush();
    EXPECT_TRUE(log.GetCurrentLogFilePath().empty());
  }
  EXPECT_TRUE(LogFiles(tmp.Root()).empty());
}

TEST(DebugLogFilesTest, DirectRecordGoesIntoTheOpenFile) {
  TempFolder tmp;
  {
    CDebugLog log(FolderParameters(tmp, L"d"));
    log.LogRecord(L"queued");
    log.Flush();  // the header is out once a record has been written
    log.LogRecordDirect("fatal: \xC3\xA9", 9);
  }
  auto body = BodyOf(LogFiles(tmp.Root()).at(0));
  EXPECT_EQ(body, (std::vector<std::string>{"queued", "fatal: \xC3\xA9"}));
}

TEST(DebugLogFilesTest, DirectModeWritesOnTheCallingThread) {
  TempFolder tmp;
  auto p = FolderParameters(tmp, L"dm");
  p.directMode = true;
  p.segmentSize = 1500;
  CollectingSniffer sniffer;
  {
    CDebugLog log(p);
    log.SetSniffer(&sniffer);
    for (int i = 0; i < 30; ++i) log.LogRecord(L"direct mode " + std::to_wstring(i));
    // Already in the files, without a writer thread.
    size_t lines = 0;
    for (const auto& f : LogFiles(tmp.Root())) lines += ReadLines(f).size();
    EXPECT_GE(lines, 30u);
    log.LogBacktrace(L"trace");
    log.SetSniffer(nullptr);
  }
  EXPECT_GT(sniffer.Records().size(), 31u);
  auto files = LogFiles(tmp.Root());
  EXPECT_GT(files.size(), 2u);
  for (const auto& f : files) EXPECT_EQ(TextOf(ReadLines(f).back()), kEndLine);
}

// Every record the cap admits reaches the files, in the order of its thread, whole.
TEST(DebugLogFilesTest, ManyThreadsLoseAndTearNothing) {
  TempFolder tmp;
  auto p = FolderParameters(tmp, L"mt");
  p.entriesPerMinute = 0;
  constexpr int kThreads = 8;
  {
    CDebugLog log(p);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&log, t] {
        for (int i = 0; i < kRecordsPerThread; ++i) {
          log.LogRecord(L"thread " + std::to_wstring(t) + L" record " + std::to_wstring(i));
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  std::vector<int> next(kThreads, 0);
  const diag_testing::Pattern line(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3} @ [0-9A-F]{8} @ thread (\d) record (\d+)$)");
  size_t records = 0;
  for (const auto& f : LogFiles(tmp.Root())) {
    auto body = ReadLines(f);
    for (size_t i = kHeaderLines; i + 1 < body.size(); ++i) {
      const std::vector<std::string> m = line.FullMatchGroups(body[i]);
      ASSERT_EQ(m.size(), 3u) << body[i];
      int t = std::stoi(m[1]);
      ASSERT_EQ(std::stoi(m[2]), next[t]++);
      ++records;
    }
  }
  EXPECT_EQ(records, size_t{kThreads} * kRecordsPerThread);
}

TEST(DebugLogFilesTest, CapAdmitsItsRecordsFromManyThreads) {
  TempFolder tmp;
  auto p = FolderParameters(tmp, L"cap");
  p.entriesPerMinute = 1000;
  {
    CDebugLog log(p);
    log.SetWallClock([] { return time_t{1'700'000'040}; });  // one minute throughout
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&log] {
        for (int i = 0; i < 500; ++i) log.LogRecord(L"capped");
      });
    }
    for (auto& th : threads) th.join();
  }
  auto body = BodyOf(LogFiles(tmp.Root()).at(0));
  ASSERT_EQ(body.size(), 1001u);
  EXPECT_EQ(body.back(), "*** Log writing process suspended, too many messages per minute ***");
}

}  // namespace
