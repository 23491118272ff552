/*
 * Drives a key store with a KeyStorageLogger subscribed to it and reads the log files back as
 * text. A change comes in through the store or through AddExternalStorageLoggingNotify, waits in
 * the logger under its operation id, and becomes a line once it is due or the logger is destroyed.
 * So the tests destroy the logger before they read, save for the one that watches it run. A delay
 * of an hour keeps groups waiting until then; one of a millisecond makes them due almost at once.
 */
#include "storage/key_storage_logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "base/testing/temp_folder.h"
#include "base/testing/wait_until.h"
#include "diag/testing/log_test_util.h"
#include "storage/testing/filer_fixture.h"
#include "storage/testing/test_values.h"

namespace {

using namespace storage_test;

class LoggerTest : public ::testing::Test {
 protected:
  // The stamps are local time, so the zone is fixed; tzset makes the C library take up the new TZ.
  LoggerTest() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  // Connects a logger whose lines go to a real log in the temporary folder.
  std::shared_ptr<Storage::KeyStorageLogger> Connect(std::chrono::milliseconds delay) {
    Storage::KeyStorageLoggerHooks hooks;
    hooks.groupDelay = delay;
    auto logger = Storage::CreateKeyStorageLogger(hooks);
    Storage::KeyStorageLoggerInfo info;
    info.folder = std::wstring(tmp.Root().begin(), tmp.Root().end());
    logger->AddKeyStorage(store, info);
    return logger;
  }
  // The logger's lines: records of the file that carry its separators.
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    for (const auto& file : testing_log::LogFiles(tmp.Root())) {
      for (const auto& line : testing_log::ReadLines(file))
        if (line.find(" @ ") != std::string::npos) lines.push_back(line);
    }
    return lines;
  }
  // The guid alone decides the group: two records with the same guid share one line, which takes
  // user, name and text from the first.
  static std::shared_ptr<Storage::OperationInfo> Op(const wchar_t* guid, const wchar_t* user, const wchar_t* name,
                                                    const wchar_t* text) {
    auto op = Storage::OperationInfo::Create();
    op->operationGuid = guid;
    op->userName = user;
    op->operationName = name;
    op->text = text;
    return op;
  }

  testing_fs::TempFolder tmp;
  std::shared_ptr<Storage::IKeyStorage> store = Storage::CreateKeyStorage();
};

TEST_F(LoggerTest, OneLinePerOperation) {
  auto logger = Connect(std::chrono::milliseconds(1));
  std::vector<Storage::SetValuesArgItem> items;
  for (int i = 0; i < 10; ++i) items.push_back({L"K" + std::to_wstring(i), MakeValue(L"v")});
  store->SetValues(items, Op(L"B", L"admin", L"SetConfig", L"ten values"));
  store->SetAnyTypeValue(L"X", MakeValue(L"x"), nullptr);  // no operation record: no line
  logger.reset();
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::MatchesRegex(
                           R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} @ admin @ SetConfig @ ten values)"));
  EXPECT_NE(testing_log::ReadFile(testing_log::LogFiles(tmp.Root())[0]).find(" @ ten values\r\n"), std::string::npos);
}

// Groups still gathering at destruction are written, in operation-id order, whatever their length.
TEST_F(LoggerTest, DestructionWritesEveryGroupInIdOrder) {
  auto logger = Connect(std::chrono::hours(1));
  const std::wstring longText(5000, L'x');
  store->SetAnyTypeValue(L"A", MakeValue(L"a"), Op(L"F-second", L"u", L"op", longText.c_str()));
  store->SetAnyTypeValue(L"B", MakeValue(L"b"), Op(L"A-first", L"", L"", L""));
  // This id has a group already, so the other user and name are dropped.
  store->SetAnyTypeValue(L"C", MakeValue(L"c"), Op(L"F-second", L"other", L"ignored", L""));
  logger->AddKeyStorage(Storage::CreateKeyStorage(), {});  // connected already: nothing changes
  // Still heard: the second AddKeyStorage returned early and left the first subscription in place.
  store->SetAnyTypeValue(L"D", MakeValue(L"d"), Op(L"C-third", L"u", L"op", L"t"));
  logger.reset();
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  // A stamp such as 2026/03/14 10:00:05.123 has 10 + 1 + 12 = 23 characters, so the rest starts at
  // the separator.
  EXPECT_EQ(lines[0].substr(23), " @  @  @ ");
  EXPECT_EQ(lines[1].substr(23), " @ u @ op @ t");
  EXPECT_EQ(lines[2].substr(23), " @ u @ op @ " + std::string(5000, 'x'));
}

// A batch whose changes carry several operations, interleaved: one line for each.
TEST_F(LoggerTest, MixedBatchGivesALinePerOperation) {
  auto logger = Connect(std::chrono::hours(1));
  const auto first = Op(L"A", L"u", L"first", L""), second = Op(L"B", L"u", L"second", L"");
  std::vector<Storage::NotifyStruct> changes;
  // The first record comes back after another one, so the shortcut for equal neighbours misses it
  // and the lookup by guid has to drop it.
  for (const auto& op : {first, second, std::shared_ptr<Storage::OperationInfo>(), first})
    changes.push_back({ConfigTypeId, L"K", nullptr, MakeValue(L"v"), op});
  logger->AddExternalStorageLoggingNotify(changes);
  logger.reset();
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(23), " @ u @ first @ ");
  EXPECT_EQ(lines[1].substr(23), " @ u @ second @ ");
}

// Without AddKeyStorage there is no subscription, log or thread, and the destructor finds no group
// to write.
TEST_F(LoggerTest, IdleLoggerWritesNothingAndNeverConnects) {
  {
    auto logger = Storage::CreateKeyStorageLogger();
    store->SetAnyTypeValue(L"A", MakeValue(L"a"), Op(L"G", L"u", L"op", L"t"));
  }
  EXPECT_TRUE(testing_log::LogFiles(tmp.Root()).empty());
}

TEST_F(LoggerTest, DueGroupsAreWrittenWhileRunning) {
  auto logger = Connect(std::chrono::milliseconds(1));
  store->SetAnyTypeValue(L"A", MakeValue(L"a"), Op(L"G", L"u", L"op", L"t"));
  // Read while the logger lives, so its own thread must have written the line. A written group is
  // erased, which keeps the line from coming twice.
  ASSERT_TRUE(testing_wait::WaitUntil([&] { return !Lines().empty(); })) << "a due group was not written";
  EXPECT_EQ(Lines().size(), 1u);
}

}  // namespace
