#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "storage/storage_files.h"
#include "storage/testing/filer_fixture.h"

namespace {

using namespace storage_test;

const char kSet[] = "{ \"transaction\": true }";
const char kClear[] = "{ \"transaction\": false }";

class ReaderTest : public FilerTest {
 protected:
  ReaderTest() { std::filesystem::create_directory(P("copy")); }
  std::wstring NameOf(const std::wstring& key) {
    auto v = store->GetValue<ConfigValue>(key);
    return v ? v->name : L"<none>";
  }
  // Starts and reads, then stops the worker so the folder holds still while it is checked.
  bool StartAndRead() {
    Start();
    const bool ok = Read();
    filer->RemoveKeyStorage(0);
    return ok;
  }
};

TEST_F(ReaderTest, FirstStartCreatesTheClearMarker) {
  std::filesystem::remove_all(P("copy"));
  EXPECT_TRUE(StartAndRead());
  EXPECT_EQ(ReadFile("copy/_transaction.state"), kClear);
  EXPECT_TRUE(store->IsEmpty());
  // No marker and no copies are what a new store has, not errors.
  EXPECT_TRUE(log->Records().empty()) << log->Records().front();
}

// A deployment writes a value file before the first start: neither the copy nor the marker
// exists yet, and the value is read without an error record.
TEST_F(ReaderTest, ValueFileOfADeploymentLogsNoError) {
  std::filesystem::remove_all(P("copy"));
  WriteFile("TestConfig-K.json", Text(L"K", L"deployed"));
  EXPECT_TRUE(StartAndRead());
  EXPECT_EQ(NameOf(L"K"), L"deployed");
  EXPECT_TRUE(log->Records().empty()) << log->Records().front();
  filer.reset();
  // An unreadable value file is still reported.
  std::filesystem::remove_all(P("copy"));
  WriteFile("TestConfig-K.json", "{");
  store->DeleteEverything();
  EXPECT_FALSE(StartAndRead());
  EXPECT_GE(log->Count(L"Error reading Storage file and file copy. file:TestConfig-K.json"), 1u);
}

// One row per situation of the failure table: value file, copy, marker on disk, and what the
// start-up leaves.
TEST_F(ReaderTest, FailureTable) {
  const std::string good = Text(L"K", L"good");
  const std::string other = Text(L"K", L"other");
  struct Case {
    const char* name;
    const char* value;  // null: no file
    const char* copy;
    const char* marker;
    bool ok;
    const wchar_t* stored;
    const char* valueAfter;  // null: no file
    const char* copyAfter;
    const wchar_t* record;
  };
  const std::string g = good, o = other;
  const Case cases[] = {
      {"copy missing", g.c_str(), nullptr, kClear, true, L"good", g.c_str(), g.c_str(), L""},
      {"copy differs", g.c_str(), o.c_str(), kClear, true, L"good", g.c_str(), g.c_str(), L""},
      {"value broken", "{\"type\":", o.c_str(), kClear, true, L"other", o.c_str(), o.c_str(), L"because it contains syntax errors'"},
      {"value empty", "", o.c_str(), kClear, true, L"other", o.c_str(), o.c_str(), L"because its empty"},
      {"copy empty", g.c_str(), "", kClear, true, L"good", g.c_str(), g.c_str(), L"because its empty"},
      {"both broken", "{", "[", kClear, false, L"<none>", "{", "[", L"Error reading Storage file and file copy. file:TestConfig-K.json"},
      {"empty, copy missing", "", nullptr, kClear, false, L"<none>", "", nullptr, L"Error reading Storage file and file copy. file:TestConfig-K.json"},
      {"copy without value", nullptr, g.c_str(), kClear, true, L"<none>", nullptr, nullptr, L""},
      {"marker set: copies win", o.c_str(), g.c_str(), kSet, true, L"good", g.c_str(), g.c_str(), L""},
      {"marker set: undone creation", g.c_str(), nullptr, kSet, true, L"<none>", nullptr, nullptr, L""},
      {"marker set: undone deletion", nullptr, g.c_str(), kSet, true, L"good", g.c_str(), g.c_str(), L""},
      {"marker 1 counts as set", o.c_str(), g.c_str(), "{\"transaction\":1}", true, L"good", g.c_str(), g.c_str(), L""},
      {"marker \"true\" is clear", o.c_str(), g.c_str(), "{\"transaction\":\"true\"}", true, L"other", o.c_str(), o.c_str(), L""},
      {"marker not JSON", o.c_str(), g.c_str(), "{\"trans", true, L"other", o.c_str(), o.c_str(), L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(P("copy"));
    if (c.value) WriteFile("TestConfig-K.json", c.value);
    if (c.copy) WriteFile("copy/TestConfig-K.json", c.copy);
    WriteFile("copy/_transaction.state", c.marker);
    log->Clear();
    store->DeleteEverything();
    EXPECT_EQ(StartAndRead(), c.ok);
    filer.reset();
    EXPECT_EQ(NameOf(L"K"), c.stored);
    EXPECT_EQ(Exists("TestConfig-K.json"), c.valueAfter != nullptr);
    if (c.valueAfter) {
      EXPECT_EQ(ReadFile("TestConfig-K.json"), c.valueAfter);
    }
    EXPECT_EQ(Exists("copy/TestConfig-K.json"), c.copyAfter != nullptr);
    if (c.copyAfter) {
      EXPECT_EQ(ReadFile("copy/TestConfig-K.json"), c.copyAfter);
    }
    if (*c.record) {
      EXPECT_GE(log->Count(c.record), 1u);
    }
    // The marker is cleared unless copies were the truth and a value could not be settled.
    if (c.ok) {
      EXPECT_TRUE(ReadFile("copy/_transaction.state") == kClear ||
                  std::string(c.marker) == "{\"transaction\":\"true\"}");
    }
    EXPECT_EQ(Files().count("TestConfig-K.json.err") + Files("copy").count("TestConfig-K.json.err") > 0,
              std::wstring(c.record).find(L"because") != std::wstring::npos ||
                  std::wstring(c.record).find(L"Error reading") != std::wstring::npos);
  }
}

// Broken value files keep their bytes up to the first NUL in ".err"; the good copy replaces them.
TEST_F(ReaderTest, CorruptFormsFallBackToTheCopy) {
  const std::string good = Text(L"K", L"good");
  struct Case {
    const char* name;
    std::string bytes;
    std::string err;
    bool readsAsValue;
  };
  const Case cases[] = {
      {"truncated", good.substr(0, 20), good.substr(0, 20), false},
      {"NUL", std::string("\0{}", 3), "", false},
      {"NUL inside", good.substr(0, 10) + std::string(1, '\0') + "x", good.substr(0, 10), false},
      {"bad UTF-8", "{\"type\":\"\xff\"}", "{\"type\":\"\xff\"}", false},
      {"deleted form", "{\"key\":\"K\",\"type\":\"TestConfig\"}", "{\"key\":\"K\",\"type\":\"TestConfig\"}", false},
      {"byte-order mark", "\xef\xbb\xbf" + Text(L"K", L"bom"), "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(P("copy"));
    WriteFile("TestConfig-K.json", c.bytes);
    WriteFile("copy/TestConfig-K.json", good);
    WriteFile("copy/_transaction.state", kClear);
    store->DeleteEverything();
    EXPECT_TRUE(StartAndRead());
    filer.reset();
    if (c.readsAsValue) {
      EXPECT_EQ(NameOf(L"K"), L"bom");
      EXPECT_EQ(ReadFile("copy/TestConfig-K.json"), c.bytes);
      EXPECT_FALSE(Exists("TestConfig-K.json.err"));
    } else {
      EXPECT_EQ(NameOf(L"K"), L"good");
      EXPECT_EQ(ReadFile("TestConfig-K.json"), good);
      EXPECT_EQ(ReadFile("TestConfig-K.json.err"), c.err);
      EXPECT_EQ(Mode("TestConfig-K.json.err"), 0600u);
    }
  }
}

// An empty value file without a good copy is never deleted: every start fails until an
// operator acts, instead of a later start silently storing defaults.
TEST_F(ReaderTest, EmptyFileWithoutCopyFailsEveryStart) {
  WriteFile("ServerConfig-K.json", "");
  WriteFile("copy/_transaction.state", kClear);
  for (int start = 0; start < 2; ++start) {
    log->Clear();
    store->DeleteEverything();
    EXPECT_FALSE(StartAndRead()) << start;
    filer.reset();
    EXPECT_TRUE(Exists("ServerConfig-K.json"));
    EXPECT_TRUE(Exists("ServerConfig-K.json.err"));
    EXPECT_EQ(log->Count(L"Error reading Storage file and file copy. file:ServerConfig-K.json"), 1u);
  }
}

TEST_F(ReaderTest, NamesCaseAndLeftovers) {
  WriteFile("X.JSON", Text(L"X", L"upper"));
  WriteFile("nokey.json", MakeValue(L"nokey")->Serialize(nullptr));
  WriteFile("other.txt", "x");
  WriteFile(".TestConfig-K.json.123.4.tmp", "half");  // a temporary of a cut-short write
  WriteFile("copy/.TestConfig-K.json.123.5.tmp", "half");
  WriteFile("copy/A.json.copy", "old");
  std::filesystem::create_directory(P("sub.json"));
  EXPECT_TRUE(StartAndRead());  // no marker: old ".json.copy" files go
  EXPECT_EQ(NameOf(L"X"), L"upper");
  EXPECT_EQ(NameOf(L""), L"nokey");  // no "key": the empty key, whatever the file is called
  EXPECT_EQ(Files(), (std::set<std::string>{"X.JSON", "nokey.json", "other.txt"}));
  EXPECT_EQ(Files("copy"), (std::set<std::string>{"X.JSON", "_transaction.state", "nokey.json"}));
  EXPECT_EQ(ReadFile("copy/X.JSON"), ReadFile("X.JSON"));
  EXPECT_EQ(Mode("copy/X.JSON"), 0600u);
}

TEST_F(ReaderTest, CopyFilesAreKeptWhileTheMarkerIsClear) {
  WriteFile("copy/A.json.copy", "old");
  WriteFile("copy/_transaction.state", "{}");
  EXPECT_TRUE(StartAndRead());
  EXPECT_TRUE(Exists("copy/A.json.copy"));
  EXPECT_EQ(ReadFile("copy/_transaction.state"), "{}");  // clear, and not rewritten
}

TEST_F(ReaderTest, TwoFilesWithOneKeyTheLaterWins) {
  WriteFile("a.json", Text(L"K", L"first"));
  WriteFile("b.json", Text(L"K", L"second"));
  EXPECT_TRUE(StartAndRead());
  EXPECT_EQ(NameOf(L"K"), L"second");
  EXPECT_TRUE(Exists("a.json"));
}

TEST_F(ReaderTest, ReadingDeliversNothing) {
  WriteFile("TestConfig-K.json", Text(L"K", L"v"));
  int delivered = 0;
  store->SubscribeAnyValueChanged([&](const std::vector<Storage::NotifyStruct>&) { ++delivered; });
  EXPECT_TRUE(StartAndRead());
  EXPECT_EQ(delivered, 0);
  EXPECT_EQ(NameOf(L"K"), L"v");
}

}  // namespace
