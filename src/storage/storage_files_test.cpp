/*
 * Pins the exact file names, marker readings and folder modes that storage_files promises. Names
 * are compared as plain strings, while marker and folder tests work on real files in a temporary
 * folder of their own. The expected texts are written out here and not built from the constants,
 * so a changed constant fails a test.
 */
#include "storage/storage_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "base/testing/temp_folder.h"

namespace {

TEST(StorageFilesTest, FileNames) {
  struct Case {
    const wchar_t* typeId;
    const wchar_t* key;
    const wchar_t* name;
  };
  // The row of punctuation runs through all thirteen escapes in one key. The last row shows that
  // the type id is escaped too, and that angle brackets, bars, spaces, dots, dashes and letters
  // beyond ASCII pass through.
  const Case cases[] = {
      {L"CacheConfig", L"CacheConfig", L"CacheConfig-CacheConfig.json"},
      {L"T", L"a/b:c", L"T-a.Sb.Cc.json"},
      {L"T", L"/", L"T-.S.json"},
      {L"T", L"", L"T-.json"},
      {L"T", L"../x", L"T-...Sx.json"},  // a key cannot climb out of the folder
      {L"T", L"\"%'*,/:;?\\^`~", L"T-.q.P.a.A.c.S.C.s.Q.B.u.b.T.json"},
      {L"a:b", L"k<>| .-\u00e9", L"a.Cb-k<>| .-\u00e9.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(Storage::MakeFileName(c.typeId, c.key), c.name) << c.key;
  EXPECT_EQ(Storage::MakeErrFilePath(L"/s/a.json"), L"/s/a.json.err");
}

TEST(StorageFilesTest, WritableNames) {
  EXPECT_TRUE(Storage::IsWritableName(L"T", L"plain key"));
  // The explicit length keeps the embedded null. Built from the bare literal, the key would end
  // after "a" and be accepted.
  EXPECT_FALSE(Storage::IsWritableName(L"T", std::wstring(L"a\0b", 3)));
  EXPECT_FALSE(Storage::IsWritableName(L"T", L"a\nb"));
  EXPECT_FALSE(Storage::IsWritableName(L"T\x1f", L"k"));
  EXPECT_FALSE(Storage::IsWritableName(L"T", L"a\x7f"));
  EXPECT_TRUE(Storage::IsWritableName(L"T", std::wstring(248, L'k')));   // 255 bytes with "T-" and ".json"
  EXPECT_FALSE(Storage::IsWritableName(L"T", std::wstring(249, L'k')));
  // The limit counts bytes, not characters: 250 for the key plus 7 for "T-" and ".json" make 257,
  // though the name has only 132 characters.
  EXPECT_FALSE(Storage::IsWritableName(L"T", std::wstring(125, L'\u00e9')));  // 250 bytes of UTF-8
}

TEST(StorageFilesTest, MarkerTextsAndReading) {
  EXPECT_EQ(std::string(Storage::kMarkerSetText), "{ \"transaction\": true }");
  EXPECT_EQ(std::string(Storage::kMarkerSetText).size(), 23u);
  EXPECT_EQ(std::string(Storage::kMarkerClearText).size(), 24u);
  testing_fs::TempFolder tmp;
  struct Case {
    const char* content;  // null: no file
    Storage::MarkerState state;
  };
  // Clear needs a file that parses; Missing also covers files that exist but are empty, cut short
  // or not valid UTF-8.
  const Case cases[] = {
      {"{ \"transaction\": true }", Storage::MarkerState::Set},
      {"{\"transaction\":1}", Storage::MarkerState::Set},
      {"{\"transaction\":-2.5}", Storage::MarkerState::Set},
      {"{ \"transaction\": false }", Storage::MarkerState::Clear},
      {"{\"transaction\":\"true\"}", Storage::MarkerState::Clear},
      {"{\"transaction\":null}", Storage::MarkerState::Clear},
      {"{\"transaction\":0}", Storage::MarkerState::Clear},
      {"{}", Storage::MarkerState::Clear},
      {"1", Storage::MarkerState::Clear},
      {"\"true\"", Storage::MarkerState::Clear},
      {"", Storage::MarkerState::Missing},
      {"{ \"transaction\": tr", Storage::MarkerState::Missing},
      {"{\"transaction\":\"\xff\"}", Storage::MarkerState::Missing},
      {nullptr, Storage::MarkerState::Missing},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string path = tmp.Path("m" + std::to_string(i++));
    // The temporary stream closes at the end of this statement, so the content is on file before
    // ReadMarker opens it.
    if (c.content) std::ofstream(path, std::ios::binary) << c.content;
    // Widening byte by byte is right only while the temporary path is plain ASCII.
    EXPECT_EQ(Storage::ReadMarker(std::wstring(path.begin(), path.end())), c.state) << (c.content ? c.content : "none");
  }
}

TEST(StorageFilesTest, PrivateFoldersAreCreatedOrNarrowed) {
  testing_fs::TempFolder tmp;
  ASSERT_TRUE(Storage::EnsurePrivateFolder(tmp.PathW("new")));
  ::mkdir(tmp.Path("wide").c_str(), 0777);
  ::chmod(tmp.Path("wide").c_str(), 0755);
  // The chmod before this fixes the starting mode at 0755, since the mode given to mkdir is cut by
  // the umask.
  ASSERT_TRUE(Storage::EnsurePrivateFolder(tmp.PathW("wide")));
  for (const char* name : {"new", "wide"}) {
    struct stat st;
    ASSERT_EQ(::stat(tmp.Path(name).c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << name;
  }
  // mkdir fails because the name is taken, stat succeeds, and the directory test then refuses the
  // path.
  std::ofstream(tmp.Path("file")) << "x";
  EXPECT_FALSE(Storage::EnsurePrivateFolder(tmp.PathW("file")));
}

}  // namespace
