/*
 * Checks what CDebugLog makes of its JSON settings file when it is constructed. A test prepares
 * the file, or leaves it absent, builds a log with Make, and then looks at the getters, the
 * sniffer or the files on disk. Text must be in place before Make to have an effect, and where log
 * files are examined, the log is destroyed first so that its output is complete.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "diag/c_debug_log.h"
#include "diag/testing/log_test_util.h"
#include "diag/testing/pattern_match.h"

namespace {

using testing_fs::TempFolder;
using testing_log::LogFiles;
using testing_log::ReadFile;
using testing_log::ReadLines;
namespace stdfs = std::filesystem;

// The executable's folder and the default "/var/log/" both live in a temporary folder:
// <tmp>/app holds the settings file, <tmp>/var/ stands for /var/log/.
class SettingsTest : public ::testing::Test {
 protected:
  SettingsTest() {
    stdfs::create_directories(tmp_.Path("app"));
    stdfs::create_directories(tmp_.Path("var"));
  }

  std::string SettingsPath() { return tmp_.Path("app/n.log_settings.json"); }
  void WriteSettings(const std::string& text) { std::ofstream(SettingsPath()) << text; }

  std::unique_ptr<CDebugLog> Make() {
    return std::make_unique<CDebugLog>(L"n", tmp_.PathW("app"), tmp_.PathW("var/"));
  }

  // The header texts of the one log file in the folder, keyed by their labels.
  std::map<std::string, std::string> HeaderOf(const std::string& folder) {
    std::map<std::string, std::string> header;
    auto files = LogFiles(folder);
    EXPECT_EQ(files.size(), 1u) << folder;
    // An EXPECT does not stop the function, so without this return files[0] would be read from an
    // empty vector.
    if (files.empty()) return header;
    for (const auto& line : ReadLines(files[0])) {
      auto at = line.rfind(" @ ");  // with or without the prefixes
      std::string text = at == std::string::npos ? line : line.substr(at + 3);
      // The key keeps its colon and the value starts after the space: "Max days to keep files
      // : 7" gives the value "7". Later colons stay in the value, and a repeated label keeps its
      // last value.
      auto colon = text.find(": ");
      if (colon != std::string::npos) header[text.substr(0, colon + 1)] = text.substr(colon + 2);
    }
    return header;
  }

  TempFolder tmp_;
};

TEST_F(SettingsTest, FirstRunWritesTheDefaultFileAndUsesIt) {
  {
    auto log = Make();
    EXPECT_EQ(log->GetLogLevel(), 2);
    EXPECT_EQ(log->GetEntriesPerMinLimit(), 10000u);
    EXPECT_EQ(log->GetLogStreamState(L"TestLogStreamId"), 1);
  }
  std::string folder = tmp_.Path("var");
  std::string escaped;
  for (char c : folder) escaped += c == '/' ? std::string("\\/") : std::string(1, c);
  // The comparison is exact to the byte: no spaces, and keys in byte order, which is why LogStates
  // stands before LoggingLevel ('S' sorts before 'g').
  EXPECT_EQ(ReadFile(SettingsPath()),
            "{\"EntriesPerMinute\":10000,\"LogFolderPath\":\"" + escaped +
                "\\/\",\"LogSegmentSize\":1048576,\"LogStates\":[{\"TestLogStreamId\":false}],"
                "\"LoggingLevel\":2,\"MaxDaysKeepAlive\":30,\"ThreadIdLogging\":true,"
                "\"TimeLogging\":true,\"TotalBytesLimit\":31457280,\"UseFilesFilter\":true,"
                "\"WriteToDisk\":true}");
  auto header = HeaderOf(tmp_.Path("var/n.logs"));
  EXPECT_EQ(header["App Folder Path :"], tmp_.Path("app"));
  EXPECT_EQ(header["Log Folder Path :"], tmp_.Path("var/n.logs"));
  EXPECT_EQ(header["Max total bytes in files   :"], "31457280");
  EXPECT_EQ(header["Max days to keep files     :"], "30");
}

TEST_F(SettingsTest, EditedSettingsAreHonouredAtTheNextStart) {
  { Make(); }  // the first run writes the defaults
  stdfs::create_directories(tmp_.Path("app/logs"));
  // The relative folder is resolved against the application folder, so output lands in
  // app/logs/n.logs. A segment size of 0 turns segments off and gives the plain name n.log, the 0
  // for ThreadIdLogging counts as false, and the unknown key is ignored.
  WriteSettings(R"({"LogFolderPath":"logs","LogSegmentSize":0,"TotalBytesLimit":5000,)"
                R"("MaxDaysKeepAlive":7,"LoggingLevel":4,"TimeLogging":false,"ThreadIdLogging":0,)"
                R"("EntriesPerMinute":5,"StackDumpInDebug":true,"Unknown":[1,2]})");
  {
    auto log = Make();
    EXPECT_EQ(log->GetLogLevel(), 4);
    EXPECT_EQ(log->GetEntriesPerMinLimit(), 5u);
    EXPECT_TRUE(log->StackDumpInDebugEnabled());
    log->LogRecord(L"plain");
  }
  std::string folder = tmp_.Path("app/logs/n.logs");
  ASSERT_EQ(LogFiles(folder), std::vector<std::string>{folder + "/n.log"});  // no segments
  auto lines = ReadLines(folder + "/n.log");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "plain");  // neither time nor thread id
  auto header = HeaderOf(folder);
  EXPECT_EQ(header["Max total bytes in files   :"], "5000");
  EXPECT_EQ(header["Max days to keep files     :"], "7");
  EXPECT_EQ(header["Max bytes per log file     :"], "0");
  EXPECT_EQ(LogFiles(tmp_.Path("var/n.logs")).size(), 1u);  // the first run's file only
}

TEST_F(SettingsTest, RefusedValuesKeepTheirDefaults) {
  struct Case { const char* json; const char* label; const char* shown; };
  // A refused value shows up as the default in the header: 3.0 for the level leaves 2. The segment
  // size behaves differently: -1 is taken and shown as 18446744073709551615, which is 2^64 - 1,
  // the same bits read as unsigned.
  const Case cases[] = {
      {R"({"LoggingLevel":3.0})", "Logger severity level      :", "2"},
      {R"({"EntriesPerMinute":-1})", "Max log records per minute :", "10000"},
      {R"({"LogSegmentSize":-1})", "Max bytes per log file     :", "18446744073709551615"},
      {R"({"MaxDaysKeepAlive":"9"})", "Max days to keep files     :", "30"},
      {R"([])", "Max bytes per log file     :", "1048576"},          // not an object
      {R"({"LoggingLevel":)", "Logger severity level      :", "2"},   // not JSON
      {"\xFF\xFE", "Logger severity level      :", "2"},                // not UTF-8
  };
  for (const auto& c : cases) {
    WriteSettings(c.json);
    { Make(); }
    auto header = HeaderOf(tmp_.Path("var/n.logs"));
    EXPECT_EQ(header[c.label], c.shown) << c.json;
    // HeaderOf expects exactly one file, so the folder is cleared before the next case.
    stdfs::remove_all(tmp_.Path("var/n.logs"));
  }
}

TEST_F(SettingsTest, BoolKeysTakeNumbersButNotStrings) {
  struct Case { const char* json; bool timeShown; };
  // A number counts as true unless it is zero, so 0.5 leaves the time on, while null counts as
  // false.
  const Case cases[] = {
      {R"({"TimeLogging":0})", false},
      {R"({"TimeLogging":null})", false},
      {R"({"TimeLogging":0.5})", true},
      {R"({"TimeLogging":"no"})", true},  // refused: the default stays
  };
  for (const auto& c : cases) {
    WriteSettings(c.json);
    testing_log::CollectingSniffer sniffer;
    auto log = Make();
    log->SetSniffer(&sniffer);
    log->LogRecord(L"x");
    log->Flush();
    // Delivery runs under the same mutex as SetSniffer, so after this call no thread is still
    // inside the sniffer when Records is read.
    log->SetSniffer(nullptr);
    ASSERT_EQ(sniffer.Records().size(), 1u);
    bool timeShown = diag_testing::Search(sniffer.Records()[0], LR"(^\d{4}/)");
    EXPECT_EQ(timeShown, c.timeShown) << c.json;
  }
}

TEST_F(SettingsTest, LogStatesAreReadInArrayOrder) {
  // A later entry replaces an earlier one, so A ends up off. The number 1 switches B on, the
  // string leaves X listed but off, and the bare 5 and the object with two keys are skipped, which
  // is why C stays unknown.
  WriteSettings(R"({"WriteToDisk":false,"LogStates":[{"A":true},{"B":1},{"X":"on"},5,)"
                R"({"A":false},{"":true},{"C":true,"D":true}]})");
  auto log = Make();
  EXPECT_EQ(log->GetLogStreamState(L"A"), 1);
  EXPECT_EQ(log->GetLogStreamState(L"B"), 2);
  EXPECT_EQ(log->GetLogStreamState(L"X"), 1);
  // This stream is not in the array, yet it is known and off: the built-in entry survives a
  // LogStates that does not name it.
  EXPECT_EQ(log->GetLogStreamState(L"TestLogStreamId"), 1);
  EXPECT_EQ(log->GetLogStreamState(L""), 0);
  EXPECT_EQ(log->GetLogStreamState(L"C"), 0);
}

TEST_F(SettingsTest, WriteToDiskOffStillMakesTheFolderAndNoFile) {
  WriteSettings(R"({"WriteToDisk":false})");
  {
    auto log = Make();
    log->LogRecord(L"dropped");
  }
  EXPECT_TRUE(stdfs::is_directory(tmp_.Path("var/n.logs")));
  EXPECT_TRUE(LogFiles(tmp_.Path("var/n.logs")).empty());
}

// An empty settings file leaves the log folder empty: files go to the working directory.
TEST_F(SettingsTest, EmptyFileGivesDefaultsAndTheWorkingDirectory) {
  WriteSettings("");
  auto cwd = stdfs::current_path();
  stdfs::create_directories(tmp_.Path("work"));
  stdfs::current_path(tmp_.Path("work"));
  { Make(); }
  // The working directory belongs to the whole process, so it is restored before the checks: a
  // failing ASSERT returns early and would otherwise leave later tests in a folder that is being
  // deleted.
  stdfs::current_path(cwd);
  EXPECT_EQ(ReadFile(SettingsPath()), "");  // not rewritten
  auto files = LogFiles(tmp_.Path("work"));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].rfind(tmp_.Path("work/n-"), 0), 0u);
}

}  // namespace
