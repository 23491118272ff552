/*
 * Drives the file store through its public calls against real folders on disk and checks the
 * results both through the store and by looking at the disk directly, so that a mistake in writing
 * cannot be hidden by the same mistake in reading. The fixture points a store at a settings tree.
 * The tests without the fixture build their own stores, to cover folders that are refused, linked
 * or not yet there. Expected failures are checked for their error text as well as for what they
 * leave behind.
 */
#include "dbservice/files/settings_file_store.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "dbservice/testing/settings_tree.h"
#include "diag/log_escape.h"

namespace VelmarDbService {
namespace {

using testing_settings::SettingsTree;
using VelmarDbServiceCommon::CreateSettingsByType;
using VelmarDbServiceCommon::RootSettings;
using VelmarDbServiceCommon::SettingStorageTypes;
using VelmarDbServiceCommon::SettingTypes;

// fail_if_exists keeps its default here; a test that needs it sets it on the returned item.
std::shared_ptr<RootSettings> Text(const std::wstring& key, const std::wstring& text) {
  auto item = CreateSettingsByType(SettingTypes::TextSettings);
  item->key = key;
  item->storage_type = SettingStorageTypes::DiskStorage;
  item->text = text;
  return item;
}

class SettingsFileStoreTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a store
  // without a folder.
  void SetUp() override { ASSERT_TRUE(store.SetFolderPath(tree.RootW())); }
  std::string File(const std::string& key) const { return SettingsTree::Read(tree.Root() + "/" + key); }

  // gtest builds a new fixture object for each test, so files written by one test are not seen
  // through another's store.
  SettingsTree tree;
  SystemFilesHelper store;
};

TEST_F(SettingsFileStoreTest, WritesSubFoldersAndReadsTheBytesBackAsEitherKind) {
  // Two characters, three bytes: "h" is 68 and U+00E9 is C3 A9. The text and binary reads below
  // must both come from these same bytes.
  ASSERT_TRUE(store.CreateOrUpdate(Text(L"x/y/z", L"h\u00e9")).IsOk());
  ASSERT_TRUE(store.Append(Text(L"x/new", L"a")).IsOk());
  EXPECT_EQ(File("x/y/z"), "h\xC3\xA9");
  // The folders and files a key makes hold clients' data: private to the service's user.
  for (const char* path : {"x", "x/y", "x/y/z", "x/new"}) {
    struct stat st {};
    ASSERT_EQ(::stat((tree.Root() + "/" + path).c_str(), &st), 0) << path;
    // 077 selects the group and other permission bits: mode 0700 gives 0 and passes, 0755 gives
    // 055 and fails. Both the folders made on the way and the files are checked, after a write and
    // after an append.
    EXPECT_EQ(st.st_mode & 077, 0u) << path;
  }

  ErrInfo err(__func__, __FILE__, __LINE__);
  auto text = store.Select(L"x/y/z", true, err);
  ASSERT_TRUE(text) << err.GetErrorText();
  EXPECT_EQ(text->type, SettingTypes::TextSettings);
  EXPECT_EQ(text->text, L"h\u00e9");
  EXPECT_EQ(text->storage_type, SettingStorageTypes::DiskStorage);
  // Select fills in the payload, the type and the storage type only; a caller that needs the key
  // or a time stamp in the item has to set it.
  EXPECT_TRUE(text->key.empty());
  EXPECT_EQ(text->time_stamp, 0u);

  auto binary = store.Select(L"x\\y\\z", false, err);  // "\" reads as "/"
  ASSERT_TRUE(binary);
  EXPECT_EQ(binary->type, SettingTypes::BinarySettings);
  // Read as binary, the bytes come back undecoded.
  EXPECT_EQ(binary->binary, (VelmarDbServiceCommon::Bytes{0x68, 0xC3, 0xA9}));

  // "." segments go as the normaliser drops them; links inside are not needed to reach a file.
  ASSERT_TRUE(store.CreateOrUpdate(Text(L"./sub/./b", L"b")).IsOk());
  EXPECT_EQ(File("sub/b"), "b");
}

TEST_F(SettingsFileStoreTest, FailIfExistsAndMissingPayloadLeaveTheFile) {
  ASSERT_TRUE(store.CreateOrUpdate(Text(L"k", L"old")).IsOk());
  auto again = Text(L"k", L"new");
  again->fail_if_exists = true;
  EXPECT_EQ(store.CreateOrUpdate(again).Silent().GetErrorStr(), L"FailIfExists");
  auto empty = Text(L"k", L"");
  // reset() takes the payload away altogether, which is not the same as an empty text. The file
  // already exists, so a store that opened it for writing before looking at the payload could cut
  // it to nothing; the last check would show that.
  empty->text.reset();
  EXPECT_EQ(store.CreateOrUpdate(empty).Silent().GetErrorStr(), L"No data to save");
  EXPECT_EQ(store.Append(empty).Silent().GetErrorStr(), L"No data to append");
  EXPECT_EQ(File("k"), "old");
}

TEST_F(SettingsFileStoreTest, AppendCreatesAndExtends) {
  // The first append has to make both the folder and the file; the second must keep "1" and put
  // "23" behind it.
  ASSERT_TRUE(store.Append(Text(L"log/a", L"1")).IsOk());
  ASSERT_TRUE(store.Append(Text(L"log/a", L"23")).IsOk());
  EXPECT_EQ(File("log/a"), "123");
}

TEST_F(SettingsFileStoreTest, MissingFileFailsAsTheFileLayerSaysAndTimeIsZero) {
  ErrInfo err(__func__, __FILE__, __LINE__);
  EXPECT_FALSE(store.Select(L"none", true, err));
  EXPECT_NE(err.Silent().GetErrorStr().find(L"open error"), std::wstring::npos);
  EXPECT_EQ(store.Delete(L"none").Silent().GetErrorStr(), L"Can`t delete file: none");
  EXPECT_EQ(store.GetSettingsTimeModify(L"none"), 0);
}

TEST_F(SettingsFileStoreTest, TimeIsTheFilesLastWriteAndDeleteRemovesIt) {
  // The key lies in a sub-folder, so the time query and the deletion have to walk a folder too.
  ASSERT_TRUE(store.CreateOrUpdate(Text(L"a/t", L"x")).IsOk());
  struct stat st;
  ASSERT_EQ(::stat((tree.Root() + "/a/t").c_str(), &st), 0);
  EXPECT_EQ(store.GetSettingsTimeModify(L"a/t"), static_cast<int64_t>(st.st_mtime));
  EXPECT_TRUE(store.Delete(L"a/t").IsOk());
  EXPECT_FALSE(std::filesystem::exists(tree.Root() + "/a/t"));
}

// Clients name the keys: none of these may reach, create or read anything outside the folder,
// and a link inside the folder is never followed, wherever it points.
TEST_F(SettingsFileStoreTest, KeysLeavingTheFolderOrMalformedAreRefusedEverywhere) {
  // The first eleven keys are refused for their spelling: "a/../b" would stay inside the folder
  // and is refused all the same, and "." has no segment left once dropped. The NUL key needs its
  // explicit length, or the string would end after "a". The next seven are well formed and depend
  // on what the tree holds. Of the last two, 5,000 characters are more than a file name may have,
  // and a lone surrogate has no UTF-8 form.
  const std::wstring keys[] = {
      L"../x",
      L"/etc/x",
      L"a//b",
      L"a/../b",
      std::wstring(L"a\0b", 3),
      L"a\n",
      L"a\x7f",
      L"..\\outside\\secret",
      L"a/",
      L"",
      L".",
      L"out/secret",
      L"out/new",
      L"outfile",
      L"dangling",
      L"in/inner",
      L"sub/up/outside/secret",
      L"sub/up/x",
      std::wstring(5000, L'a'),
      L"\xD800",
  };
  // Taken before the loop and compared after it, so a change made by any of the calls with any of
  // the keys shows up.
  const auto before = tree.OutsideSnapshot();
  for (const auto& key : keys) {
    // Only for the failure messages: characters are narrowed one by one and the long key is cut to
    // 40.
    const std::string shown(key.begin(), key.begin() + std::min<size_t>(key.size(), 40));
    EXPECT_FALSE(store.CreateOrUpdate(Text(key, L"pwned")).Silent().IsOk()) << shown;
    EXPECT_FALSE(store.Append(Text(key, L"pwned")).Silent().IsOk()) << shown;
    ErrInfo err(__func__, __FILE__, __LINE__);
    EXPECT_FALSE(store.Select(key, true, err)) << shown;
    err.Silent();
    EXPECT_EQ(store.Delete(key).Silent().GetErrorStr(), L"Can`t delete file: " + cmn::LogEscaped(key)) << shown;
    EXPECT_EQ(store.GetSettingsTimeModify(key), 0) << shown;
  }
  EXPECT_EQ(tree.OutsideSnapshot(), before);
  EXPECT_EQ(File("sub/inner"), "inner");
  // "a/../b" would end up here if it were resolved instead of refused.
  EXPECT_FALSE(std::filesystem::exists(tree.Root() + "/b"));
  // is_symlink looks at the link itself, so this fails if a write replaced the link or Delete
  // removed it.
  EXPECT_TRUE(std::filesystem::is_symlink(tree.Root() + "/outfile"));
}

TEST(SettingsFileStoreFolderTest, EmptyOrRootFolderRefusesEveryCall) {
  // "/tmp/.." names the root only once it is resolved, so comparing the text with "/" would not be
  // enough.
  for (const wchar_t* folder : {L"", L"/", L"//", L"/tmp/.."}) {
    SystemFilesHelper store;
    EXPECT_FALSE(store.SetFolderPath(folder)) << folder;
    EXPECT_FALSE(store.CreateOrUpdate(Text(L"velmar_never_written", L"x")).Silent().IsOk());
    EXPECT_FALSE(store.Append(Text(L"velmar_never_written", L"x")).Silent().IsOk());
    ErrInfo err(__func__, __FILE__, __LINE__);
    // A relative key that names a real file on many Linux systems when the folder is "/": a store
    // that took the root anyway could return its content.
    EXPECT_FALSE(store.Select(L"etc/hostname", true, err));
    err.Silent();
    EXPECT_FALSE(store.Delete(L"velmar_never_written").Silent().IsOk());
    EXPECT_EQ(store.GetSettingsTimeModify(L"etc/hostname"), 0);
  }
  EXPECT_FALSE(std::filesystem::exists("/velmar_never_written"));
}

TEST(SettingsFileStoreFolderTest, AFolderThatLinksToTheRootIsRefusedToo) {
  testing_fs::TempFolder tmp;
  std::filesystem::create_directory_symlink("/", tmp.Path("root"));
  SystemFilesHelper store;
  // The path's own text does not name the root, so it is accepted here; the refusal comes with the
  // call that uses the folder.
  ASSERT_TRUE(store.SetFolderPath(tmp.PathW("root")));
  ErrInfo err(__func__, __FILE__, __LINE__);
  EXPECT_FALSE(store.Select(L"etc/hostname", true, err));
  err.Silent();
}

TEST(SettingsFileStoreFolderTest, AMissingFolderIsMadeByTheFirstWrite) {
  testing_fs::TempFolder tmp;
  SystemFilesHelper store;
  // Setting a folder that does not exist succeeds. Two levels are missing, and the write below
  // must make both.
  ASSERT_TRUE(store.SetFolderPath(tmp.PathW("new/settings")));
  ASSERT_TRUE(store.CreateOrUpdate(Text(L"k", L"v")).IsOk());
  EXPECT_EQ(SettingsTree::Read(tmp.Path("new/settings/k")), "v");
}

// The error texts go to the log: a key's line breaks and NUL must not reach it raw.
TEST_F(SettingsFileStoreTest, ErrorTextsCarryTheKeyWithItsControlCharactersEscaped) {
  // 22 counts the whole key, including the NUL and the "x" after it: 1 for "k", 2 for the line
  // break, 17 for the forged text, then 2. Without the length the key would stop at the NUL.
  const std::wstring key(L"k\r\n2026-01-01 forged\0x", 22);
  const std::wstring shown = L"k\\r\\n2026-01-01 forged\\x00x";
  SystemFilesHelper unusable;
  EXPECT_FALSE(unusable.SetFolderPath(L""));
  // One store refuses the key for its control characters, the other refuses every call for want of
  // a folder; the texts of both must be escaped.
  for (SystemFilesHelper* s : {&store, &unusable}) {
    ErrInfo selected(__func__, __FILE__, __LINE__);
    EXPECT_EQ(s->Select(key, true, selected), nullptr);
    ErrInfo written = s->CreateOrUpdate(Text(key, L"t"));
    ErrInfo appended = s->Append(Text(key, L"t"));
    ErrInfo deleted = s->Delete(key);
    for (ErrInfo* err : {&selected, &written, &appended, &deleted}) {
      const std::wstring text = err->Silent().GetErrorText();
      EXPECT_NE(text.find(shown), std::wstring::npos) << std::string(text.begin(), text.end());
      EXPECT_EQ(text.find(key), std::wstring::npos);
    }
  }
}

}  // namespace
}  // namespace VelmarDbService
