/*
 * Checks what the debug log makes of each call by running it without files and reading the records
 * that its writer thread hands to a sniffer. A test logs on its own thread, then flushes, and only
 * then compares texts, because delivery is asynchronous. The fixture replaces the wall clock with
 * a plain variable, so the per-minute limit can be tested without waiting. Most tests compare
 * message text with the prefixes removed, while the format tests match whole raw records.
 */
#include "diag/c_debug_log.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <regex>

#include "diag/testing/log_test_util.h"

namespace {

using testing_log::CollectingSniffer;
using testing_log::TextOf;

// A log without files whose records reach a sniffer; the clock starts at a minute boundary.
class RecordTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(IDebugLog::CreateParameters()); }

  // Forces file output off whatever the caller passes, and attaches the sniffer and clock before a
  // test can log anything.
  void Make(IDebugLog::CreateParameters p) {
    p.writeToDisk = false;
    log_ = std::make_unique<CDebugLog>(p);
    log_->SetSniffer(&sniffer_);
    log_->SetWallClock([this] { return now_; });
  }

  std::vector<std::wstring> Texts() {
    // Waits until the writer has handled everything queued so far; without it the sniffer could
    // still lack the latest records.
    log_->Flush();
    std::vector<std::wstring> texts;
    for (const auto& r : sniffer_.Records()) texts.push_back(TextOf(r));
    return texts;
  }

  // Detaches the sniffer while both objects still exist. The member order helps too: the log is
  // declared last, so it is destroyed before the sniffer and the clock value it refers to.
  void TearDown() override { log_->SetSniffer(nullptr); }

  time_t now_ = 1'700'000'080;  // 20 s before the clock minute ends
  CollectingSniffer sniffer_;
  std::unique_ptr<CDebugLog> log_;
};

TEST_F(RecordTest, RecordHasTimeAndThreadPrefix) {
  log_->LogRecord(L"text");
  log_->Flush();
  auto records = sniffer_.Records();
  ASSERT_EQ(records.size(), 1u);
  std::wregex format(LR"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3} @ [0-9A-F]{8} @ text\r\n$)");
  EXPECT_TRUE(std::regex_match(records[0], format));
  wchar_t tid[16];
  std::swprintf(tid, 16, L"%08lX", static_cast<unsigned long>(::syscall(SYS_gettid)) & 0xFFFFFFFFul);
  // The time stamp takes 23 characters and " @ " three, so the thread id starts at 26. Its 8
  // digits and another " @ " end the prefix at 37, which is why NewLine indents by 37 spaces.
  EXPECT_EQ(records[0].substr(26, 8), tid);
  EXPECT_EQ(log_->NewLine, L"\r\n" + std::wstring(37, L' '));
}

TEST_F(RecordTest, PrefixesFollowTheSettings) {
  struct Case { bool time, thread; const wchar_t* pattern; };
  const Case cases[] = {
      {false, false, LR"(^abc\r\n$)"},
      {false, true, LR"(^[0-9A-F]{8} @ abc\r\n$)"},
      {true, false, LR"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3} @ abc\r\n$)"},
  };
  // Prefix settings are creation parameters, so each case needs its own log instead of the
  // fixture's.
  for (const auto& c : cases) {
    IDebugLog::CreateParameters p;
    p.timeLogging = c.time;
    p.threadIdLogging = c.thread;
    CollectingSniffer sniffer;
    p.writeToDisk = false;
    CDebugLog log(p);
    log.SetSniffer(&sniffer);
    log.LogRecord(L"abc");
    log.Flush();
    log.SetSniffer(nullptr);
    auto records = sniffer.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(std::regex_match(records[0], std::wregex(c.pattern))) << c.pattern;
  }
}

TEST_F(RecordTest, LengthsAndNulCharacters) {
  log_->LogRecord(L"abc", 0);                    // nothing
  // The explicit length keeps the NULs in the string; built from the bare literal it would end at
  // "abc".
  log_->LogRecord(std::wstring(L"abc\0\0", 5));  // trailing NULs dropped
  log_->LogRecord(std::wstring(L"\0\0", 2));     // NULs only: nothing
  // The casts pick the wide and the narrow overload; neither null may produce a record.
  log_->LogRecord(static_cast<const wchar_t*>(nullptr));
  log_->LogRecord(static_cast<const char*>(nullptr));
  log_->LogRecord(L"abcdef", 2);
  log_->LogRecord("utf-8 \xC3\xA9t\xC3\xA9");
  log_->LogRecord(std::string("narrow\0", 7));
  EXPECT_EQ(Texts(), (std::vector<std::wstring>{L"abc", L"ab", L"utf-8 \u00E9t\u00E9", L"narrow"}));
}

TEST_F(RecordTest, MalformedTextStillGivesARecord) {
  // The byte FF cannot occur in valid UTF-8, so it becomes the replacement character and the text
  // around it survives.
  log_->LogRecord("bad \xFF byte");
  log_->LogRecord(std::wstring(L"lone \xD800 surrogate"));
  auto texts = Texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], L"bad \xFFFD byte");
  EXPECT_EQ(texts[1], std::wstring(L"lone \xD800 surrogate"));  // the sniffer sees it as given
}

TEST_F(RecordTest, IdentifiedRecord) {
  log_->LogRecord(L"Net", L"Conn7", L"closed");
  EXPECT_EQ(Texts(), (std::vector<std::wstring>{L"ID=Net SUB_ID=Conn7 MSG=closed"}));
}

TEST_F(RecordTest, PerMinuteCapSuspendsAndResumesNextMinute) {
  EXPECT_EQ(log_->SetEntriesPerMinLimit(3), 10000u);
  EXPECT_EQ(log_->GetEntriesPerMinLimit(), 3u);
  // r1 to r3 use up the limit, one suspension record follows, and r4 and r5 vanish without further
  // notice.
  for (int i = 1; i <= 5; ++i) log_->LogRecord(L"r" + std::to_wstring(i));
  // The clock goes from second 40 to 59 here, then to 60 below, which shows that the window
  // follows clock minutes, not 60 seconds from the first record.
  now_ += 19;  // still the same clock minute
  log_->LogRecord(L"lost");
  now_ += 1;  // the next minute
  log_->LogRecord(L"next");
  EXPECT_EQ(Texts(), (std::vector<std::wstring>{L"r1", L"r2", L"r3", CDebugLog::kSuspendedText,
                                                L"next"}));
  EXPECT_EQ(std::wstring(CDebugLog::kSuspendedText).size(), 67u);
}

TEST_F(RecordTest, SetLimitStartsAFreshWindowAndZeroMeansNoLimit) {
  log_->SetEntriesPerMinLimit(2);
  log_->LogRecord(L"a");
  log_->LogRecord(L"b");  // the limit is reached: suspension record
  log_->LogRecord(L"c");  // dropped
  EXPECT_EQ(log_->SetEntriesPerMinLimit(2), 2u);  // fresh window within the same minute
  // Counts as the first of two in the new window, so no second suspension record appears.
  log_->LogRecord(L"d");
  log_->SetEntriesPerMinLimit(0);
  for (int i = 0; i < 5; ++i) log_->LogRecord(L"e");
  auto texts = Texts();
  EXPECT_EQ(texts, (std::vector<std::wstring>{L"a", L"b", CDebugLog::kSuspendedText, L"d", L"e",
                                               L"e", L"e", L"e", L"e"}));
}

TEST_F(RecordTest, BacktraceWritesOneRecordPerFrameAlsoAboveTheCap) {
  log_->SetEntriesPerMinLimit(1);
  log_->LogRecord(L"first");
  log_->LogBacktrace(L"trace");
  auto texts = Texts();
  // The number of frames depends on the build, so only a minimum is required; stopping here also
  // protects the index 3 below.
  ASSERT_GE(texts.size(), 4u);
  EXPECT_EQ(texts[0], L"first");
  EXPECT_EQ(texts[1], CDebugLog::kSuspendedText);
  EXPECT_EQ(texts[2], L"trace");
  EXPECT_FALSE(texts[3].empty());  // a frame's symbol text
}

TEST_F(RecordTest, LevelAndStackDumpSwitch) {
  EXPECT_EQ(log_->GetLogLevel(), 2);
  // The setter returns the previous level, and a negative level is stored unchanged.
  EXPECT_EQ(log_->SetLogLevel(-1), 2);
  EXPECT_EQ(log_->GetLogLevel(), -1);
  EXPECT_FALSE(log_->StackDumpInDebugEnabled());
}

TEST_F(RecordTest, DirectRecordWithoutFileDoesNothing) {
  log_->LogRecordDirect("direct");
  log_->LogRecordDirect(nullptr);
  EXPECT_TRUE(Texts().empty());  // never given to the sniffer either
}

TEST_F(RecordTest, RecordsOfOneThreadKeepTheirOrderAcrossThreads) {
  // The test clock stands still, so all 8000 records fall into one minute; without a limit none
  // can be dropped.
  log_->SetEntriesPerMinLimit(0);
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) log_->LogRecord(std::to_wstring(t) + L":" + std::to_wstring(i));
    });
  }
  // Flush only covers records queued before it, so every thread must finish before the texts are
  // read.
  for (auto& th : threads) th.join();
  std::vector<int> next(kThreads, 0);
  auto texts = Texts();
  ASSERT_EQ(texts.size(), size_t{kThreads * kEach});
  for (const auto& text : texts) {
    int t = std::stoi(text.substr(0, text.find(L':')));
    // Threads may interleave freely, but each one's numbers must rise without gaps: "2:17" passes
    // only if next[2] is 17, which then becomes 18.
    EXPECT_EQ(std::stoi(text.substr(text.find(L':') + 1)), next[t]++);
  }
}

}  // namespace
