/*
 * Checks loading and filling against real query files in a temporary folder. The fixture's Load
 * writes one template and reloads the folder, and Fill then asks for it, so Load must come before
 * Fill. Tests of the load itself write their files and call LoadRequests directly. Error texts are
 * compared whole, so a change of wording in the code must be made here too.
 */
#include "dbengine/sql_requests.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "base/testing/temp_folder.h"

namespace DbEngine {
namespace {

// Binary mode keeps "\r\n" as given. The temporary stream closes at the end of the statement, so
// the file is complete before a load reads it.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class SqlRequestsTest : public ::testing::Test {
 protected:
  // Loads one template under the id "Q".
  void Load(const std::string& text) {
    WriteFile(tmp.Path("Q.sql"), text);
    ASSERT_TRUE(requests.LoadRequests(tmp.PathW("").c_str()).IsOk());
  }
  // Returns the output even after a failure, so that a case can check it was emptied.
  std::wstring Fill(std::vector<const wchar_t*> values, std::wstring* error = nullptr) {
    std::wstring out;
    ErrInfo err = requests._GetSqlRequest(out, L"Q", values);
    if (error) *error = err.GetErrorStr();
    err.Silent();
    return out;
  }

  testing_fs::TempFolder tmp;
  SqlRequestsManager requests;
};

// Three of the five entries count: the ".txt" file and the folder "Dir.sql" are passed over, while
// the empty file is stored with an empty text and gains no line feed.
TEST_F(SqlRequestsTest, LoadsFilesByIdUpToTheFirstPoint) {
  WriteFile(tmp.Path("Query_A.sql"), "select 1");              // no final line feed
  WriteFile(tmp.Path("Query_X.v2.sql"), "select 2\r\nfrom t\n");  // CR stays, id is Query_X
  WriteFile(tmp.Path("Query_B.txt"), "ignored");
  WriteFile(tmp.Path("Empty.sql"), "");
  std::filesystem::create_directory(tmp.Path("Dir.sql"));
  ASSERT_TRUE(requests.LoadRequests(tmp.PathW("").c_str()).IsOk());
  EXPECT_EQ(requests.Count(), 3u);
  const struct {
    const wchar_t* id;
    const wchar_t* text;
  } cases[] = {{L"Query_A", L"select 1\n"}, {L"Query_X", L"select 2\r\nfrom t\n"}, {L"Empty", L""}};
  for (const auto& c : cases) {
    std::wstring out;
    EXPECT_TRUE(requests._GetSqlRequest(out, c.id, std::vector<const wchar_t*>{}).IsOk()) << c.id;
    EXPECT_EQ(out, c.text) << c.id;
  }
}

// A missing or null folder counts as success with an empty store, so the failure shows only at the
// lookup.
TEST_F(SqlRequestsTest, MissingFolderOrIdFails) {
  EXPECT_TRUE(requests.LoadRequests(tmp.PathW("absent").c_str()).IsOk());
  EXPECT_EQ(requests.Count(), 0u);
  EXPECT_TRUE(requests.LoadRequests(nullptr).IsOk());
  std::wstring out;
  EXPECT_EQ(requests._GetSqlRequest(out, L"Query_A", std::vector<const wchar_t*>{}).Silent().GetErrorStr(),
            L"SQL request not found. id = Query_A");
  EXPECT_EQ(requests._GetSqlRequest(out, L"", std::vector<const wchar_t*>{}).Silent().GetErrorStr(),
            L"SQL request not found. id = 0");
  EXPECT_EQ(requests._GetSqlRequest(out, nullptr, std::vector<const wchar_t*>{}).Silent().GetErrorStr(),
            L"SQL request not found. id = 0");
}

// The byte 0xff cannot occur in UTF-8, so it is the conversion that fails and not the reading.
TEST_F(SqlRequestsTest, UnreadableFileStopsTheLoad) {
  WriteFile(tmp.Path("Bad.sql"), "\xff\xfe not UTF-8");
  ErrInfo err = requests.LoadRequests(tmp.PathW("").c_str());
  EXPECT_EQ(err.Silent().GetErrorStr(),
            L"SqlRequestsManager::LoadRequests ERROR. GetFileContentAsString: Error reading file: " +
                tmp.PathW("Bad.sql"));
}

TEST_F(SqlRequestsTest, FillsPlaceholders) {
  struct Case {
    const char* tmpl;
    std::vector<const wchar_t*> values;
    const wchar_t* out;
    const wchar_t* error;
  };
  // Positions count from 0 in the template: in "ab{%1" the placeholder opens at 2. Filled texts
  // end in a line feed because the load adds one, except for the empty template.
  const Case cases[] = {
      {"a {%1} b {%2} {%1}", {L"x", L"y"}, L"a x b y x\n", L""},
      {"x{%3}", {L"a", L"b"}, L"", L"Bad parameter num at pos = 1"},
      {"x{%0}", {L"a"}, L"", L"Bad parameter num at pos = 1"},
      {"ab{%1", {L"a"}, L"", L"Bad parameter declaration at pos = 2"},
      {"{% 2abc}", {L"a", L"b"}, L"b\n", L""},      // read as stoi reads it
      {"keep {%1}", {}, L"keep {%1}\n", L""},        // no values: as written
      {"plain", {L"a"}, L"plain\n", L""},
      {"{%1}{%2}", {L"{%2}", L"z"}, L"{%2}z\n", L""},  // values are not scanned
      {"", {L"a"}, L"", L""},
      {"{%1}", {L"a", nullptr, L"c"}, L"", L"Incorrect parameter: 2"},
  };
  for (const auto& c : cases) {
    Load(c.tmpl);
    std::wstring error;
    EXPECT_EQ(Fill(c.values, &error), c.out) << c.tmpl;
    EXPECT_EQ(error, c.error) << c.tmpl;
  }
}

// The first two have no digits and give invalid_argument; 99999999999 is above the int limit of
// 2147483647 and gives out_of_range. The compared text "stoi" is the one libstdc++ uses.
TEST_F(SqlRequestsTest, PlaceholderWithoutNumberThrowsStoi) {
  for (const char* tmpl : {"{%}", "{%x}", "{%99999999999}"}) {
    Load(tmpl);
    try {
      Fill({L"a"});
      ADD_FAILURE() << tmpl << " did not throw";
    } catch (const std::logic_error& e) {  // invalid_argument or out_of_range
      EXPECT_STREQ(e.what(), "stoi") << tmpl;
    }
  }
}

}  // namespace
}  // namespace DbEngine
