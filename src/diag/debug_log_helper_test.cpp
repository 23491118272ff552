/*
 * Checks stream switches, severity levels, the tagging helper and the sniffers against a real
 * CDebugLog that writes no files. Most tests log through the fixture's log and compare the texts
 * its sniffer collected. Records are queued, so a flush has to come before any look at the result.
 */
#include "diag/debug_log_helper.h"

#include <gtest/gtest.h>

#include "diag/c_debug_log.h"
#include "diag/testing/log_test_util.h"

namespace {

using testing_log::CollectingSniffer;
using testing_log::TextOf;

// A log without files, its records collected by a sniffer.
class StreamTest : public ::testing::Test {
 protected:
  StreamTest() {
    IDebugLog::CreateParameters p;
    p.writeToDisk = false;
    log_ = std::make_shared<CDebugLog>(p);
    log_->SetSniffer(&sniffer_);
  }
  // The log was given the bare address of sniffer_, so it is detached before the members go.
  ~StreamTest() override { log_->SetSniffer(nullptr); }

  std::vector<std::wstring> Texts() {
    log_->Flush();
    std::vector<std::wstring> texts;
    for (const auto& r : sniffer_.Records()) texts.push_back(TextOf(r));
    return texts;
  }

  CollectingSniffer sniffer_;
  std::shared_ptr<CDebugLog> log_;
};

// Seven queries leave four records: the first query of an id is reported, whichever method makes
// it, and later ones are silent. IsLogEnabled(L"Missing") adds nothing because GetLogStreamState
// has already reported that id. States are 2 for on, 1 for off and 0 for absent.
TEST_F(StreamTest, EachStreamIsReportedOnce) {
  log_->SetLogEnabled(L"On", true);
  log_->SetLogEnabled(L"Off", false);
  EXPECT_TRUE(log_->IsLogEnabled(L"On"));
  EXPECT_TRUE(log_->IsLogEnabled(L"On"));
  EXPECT_EQ(log_->GetLogStreamState(L"On"), 2);
  EXPECT_EQ(log_->GetLogStreamState(L"Off"), 1);
  EXPECT_EQ(log_->GetLogStreamState(L"Missing"), 0);
  EXPECT_FALSE(log_->IsLogEnabled(L"Missing"));
  EXPECT_FALSE(log_->IsLogEnabled(L"Other"));
  EXPECT_EQ(Texts(), (std::vector<std::wstring>{
                         L"IsLogEnabled() check for log-id = \"On\"; logging is ON",
                         L"GetLogStreamState() check for log-id = \"Off\"; found in log_settings; logging is OFF",
                         L"GetLogStreamState() check for log-id = \"Missing\"; not found in log_settings; logging is not set",
                         L"IsLogEnabled() check for log-id = \"Other\"; logging is OFF",
                     }));
}

// An absent stream returns false, just like one that is off, so the return value alone cannot tell
// them apart.
TEST_F(StreamTest, SetLogEnabledReturnsThePreviousSwitch) {
  EXPECT_FALSE(log_->SetLogEnabled(L"S", true));  // absent
  EXPECT_TRUE(log_->SetLogEnabled(L"S", false));
  EXPECT_FALSE(log_->SetLogEnabled(L"S", true));
  EXPECT_TRUE(log_->IsLogEnabled(L"S"));
}

// The level starts at 2, so 3 is dropped while 2 and 0 pass. At -1 even level 0 lies above the
// limit. A null log is accepted and ignored.
TEST_F(StreamTest, DbgLogRecordTestsTheLevel) {
  std::shared_ptr<IDebugLog> log = log_;
  DbgLogRecord(log, 3, "too detailed");
  DbgLogRecord(log, 2, "written");
  DbgLogRecord(log, 0, std::wstring(L"error"));
  log->SetLogLevel(-1);
  DbgLogRecord(log, 0, "not even errors");
  std::shared_ptr<IDebugLog> none;
  DbgLogRecord(none, 0, "nothing");
  EXPECT_EQ(Texts(), (std::vector<std::wstring>{L"written", L"error"}));
}

TEST_F(StreamTest, HelperTagsItsRecords) {
  DebugLogHelper net(log_, L"Net", nullptr);
  net.LogRecord(L"closed");
  net.LogSubId(L"Conn7", L"closed");
  net.LogSubId(L"Conn8", std::wstring(L"opened"));
  EXPECT_EQ(net.GetLog(), log_);
  net.Release();
  net.LogRecord(L"after release");
  EXPECT_EQ(Texts(), (std::vector<std::wstring>{L"ID=Net SUB_ID= MSG=closed",
                                                L"ID=Net SUB_ID=Conn7 MSG=closed",
                                                L"ID=Net SUB_ID=Conn8 MSG=opened"}));
}

TEST_F(StreamTest, RemovedSnifferReceivesNothing) {
  log_->LogRecord(L"one");
  // Without this flush "one" could still be queued when the sniffer is removed, and the count
  // would be 0.
  log_->Flush();
  log_->SetSniffer(nullptr);
  log_->LogRecord(L"two");
  log_->Flush();
  EXPECT_EQ(sniffer_.Records().size(), 1u);
}

TEST_F(StreamTest, ConsoleSnifferPrintsEachRecordAndAnEmptyLine) {
  LogToConsoleSniffer console;
  log_->SetSniffer(&console);
  testing::internal::CaptureStdout();
  log_->LogRecord(L"to the console \u00E9");
  log_->LogRecordDirect("never printed");
  log_->Flush();
  log_->SetSniffer(nullptr);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_GT(out.size(), 37u);
  // The prefix takes 37 characters: 23 for date and time, 3 for " @ ", 8 for the hexadecimal field
  // and 3 for another " @ ". CR LF belongs to the record and the last newline to the sniffer. The
  // direct record is missing because it bypasses the sniffer.
  EXPECT_EQ(out.substr(37), "to the console \xC3\xA9\r\n\n");
}

}  // namespace
