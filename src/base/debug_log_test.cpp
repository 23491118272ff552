/*
 * Tests the level check of DbgLogRecord, the base class defaults, the provider hook and the exact
 * bytes of the stderr log. A recording log stands in where records are to be inspected; the
 * fallback is checked by capturing stderr. The provider is process-wide state, so the test that
 * replaces it puts the former one back.
 */
#include "base/debug_log.h"

#include <gtest/gtest.h>

#include "base/testing/recording_debug_log.h"

namespace {

TEST(DbgLogRecordTest, WritesOnlyWhenTheLevelAllows) {
  // Kept under its own type as well, because Records() is not part of IDebugLog.
  auto recording = std::make_shared<testing_log::RecordingDebugLog>();
  std::shared_ptr<IDebugLog> log = recording;
  DbgLogRecord(log, 3, "too detailed");
  DbgLogRecord(log, 2, "kept");
  DbgLogRecord(log, 0, std::wstring(L"error"));
  // Level 0 needs a log level of at least 0, so -1 stops even errors.
  log->SetLogLevel(-1);
  DbgLogRecord(log, 0, "negative level silences errors too");
  std::shared_ptr<IDebugLog> none;
  DbgLogRecord(none, 0, "no log, no crash");
  EXPECT_EQ(recording->Records(), (std::vector<std::wstring>{L"kept", L"error"}));
}

TEST(DebugLogInterfaceTest, BaseDefaults) {
  testing_log::RecordingDebugLog log;
  EXPECT_EQ(log.NewLine, L"\r\n");
  // The test log keeps stream switches of its own: the base's are called by name.
  EXPECT_FALSE(log.IDebugLog::IsLogEnabled(L"x"));
  EXPECT_EQ(log.IDebugLog::GetLogStreamState(L"x"), 0);
  EXPECT_FALSE(log.IDebugLog::SetLogEnabled(L"x", true));
  EXPECT_FALSE(log.IDebugLog::IsLogEnabled(L"x"));  // the base changes nothing
  EXPECT_FALSE(log.StackDumpInDebugEnabled());
  EXPECT_EQ(log.ProceedToWriteNextLogFile(), L"");
  EXPECT_EQ(log.GetCurrentLogFilePath(), L"");
  IDebugLog::CreateParameters p;
  EXPECT_EQ(p.segmentSize, 1048576u);
  EXPECT_EQ(p.totalBytesLimit, 31457280u);
  EXPECT_EQ(p.entriesPerMinute, 10000u);
  EXPECT_TRUE(p.checkAfterWrite);
  EXPECT_FALSE(p.directMode);
}

TEST(ProcessDebugLogTest, ProviderReplacesTheStderrFallback) {
  // Starts from a known state, whatever provider was installed before; the last line restores it.
  auto previous = cmn::SetProcessDebugLogProvider(nullptr);
  EXPECT_EQ(cmn::ProcessDebugLog(), cmn::StderrDebugLog());
  {
    testing_log::ScopedProcessLog scoped;
    EXPECT_EQ(cmn::ProcessDebugLog(), scoped.log());
    cmn::ProcessDebugLog()->LogRecord(L"through the hook");
    EXPECT_EQ(scoped->Records(), std::vector<std::wstring>{L"through the hook"});
  }
  // The scope has ended, so its log must no longer be the process log.
  EXPECT_EQ(cmn::ProcessDebugLog(), cmn::StderrDebugLog());
  cmn::SetProcessDebugLogProvider(previous);
}

TEST(ProcessDebugLogTest, FallbackWritesLinesToStderr) {
  auto log = cmn::StderrDebugLog();
  testing::internal::CaptureStderr();
  // U+0416 becomes the two UTF-8 bytes D0 96 in the expected text.
  log->LogRecord(L"wide \x416");
  log->LogRecord("narrow");
  log->LogRecord(L"Net", L"Conn7", L"closed");
  log->LogRecord(L"", 0);                // nothing
  // 0x110000 is one past the last Unicode code point, so it turns into '?' while the other four
  // characters survive.
  log->LogRecord(L"\x110000 bad", 5);    // never throws
  log->LogRecordDirect("direct");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "wide \xD0\x96\nnarrow\nID=Net SUB_ID=Conn7 MSG=closed\n? bad\ndirect\n");
}

}  // namespace
