// The stored-settings requests through the running service: files under the settings folder,
// records in the database, leases, and keys that try to leave the folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "dbservice/testing/stored_data_fixture.h"

namespace VelmarDbService {
namespace {

using dbservice_testing::StoredDataFixture;
using dbservice_testing::WireClient;
using testing_settings::SettingsTree;

// A request on one key; key is JSON text already escaped.
std::string Req(const std::string& msg, int id, const std::string& key, const std::string& storage,
                const std::string& extra = "") {
  // Only the braces and quotes are added here, so extra must bring its own leading comma.
  // Req("delete_settings", 5, "k", "DbStorage") gives
  // {"msg":"delete_settings","msg_id":5,"key":"k","storage_type":"DbStorage"}.
  return "{\"msg\":\"" + msg + "\",\"msg_id\":" + std::to_string(id) + ",\"key\":\"" + key + "\",\"storage_type\":\"" +
         storage + "\"" + extra + "}";
}

std::string Write(const std::string& msg, int id, const std::string& key, const std::string& storage,
                  const std::string& text, const std::string& extra = "") {
  // The text goes in as it stands, like the key, so quotes and backslashes in it must already be
  // escaped for JSON.
  return Req(msg, id, key, storage, ",\"type\":\"TextSettings\",\"text_data\":\"" + text + "\"" + extra);
}

// 1 for true, 0 for false, -1 when the member is missing or not a bool.
int Flag(const JSON::Value& v, const wchar_t* key) {
  const JSON::Value* m = v.Type() == JSON::Object ? v.Find(key) : nullptr;
  // An error reply has no such member and gives -1, so a test expecting 0 passes only on an
  // explicit false.
  if (m == nullptr || m->Type() != JSON::Literal) return -1;
  return m->GetString() == L"true" ? 1 : m->GetString() == L"false" ? 0 : -1;
}

class SettingsRequestsTest : public StoredDataFixture {};

TEST_F(SettingsRequestsTest, FilesAreWrittenReadStampedAppendedAndDeleted) {
  Start();
  auto c = LoggedIn("c1");
  // The slashes in the key become folders below the root, which the write has to create.
  const std::string file = tree.Root() + "/x/y/z";
  EXPECT_EQ(
      Whole(Ask(*c,
                Write("insert_or_update_settings_msg", 10, "x/y/z", "DiskStorage", "hé",
                      ",\"with_data_notify\":true,\"time_stamp\":1234"),
                10)),
      LR"({"ack_msg_id":10,"client_id":"","msg":"insert_or_update_settings_result","result":true,"time_stamp":1234})");
  // The accented letter arrives as its two UTF-8 bytes, C3 A9, with nothing added before or after
  // the text.
  EXPECT_EQ(SettingsTree::Read(file), "h\xC3\xA9");

  // Four backslashes in the source are two in the JSON and one in the key, so the key is x\y\z and
  // has to find the file written as x/y/z.
  const JSON::Value item =
      Ask(*c, Req("select_settings_by_key", 11, "x\\\\y\\\\z", "DiskStorage", ",\"is_text_data\":true"), 11);
  EXPECT_EQ(WireClient::Text(item, L"msg"), L"select_settings_by_key_result");
  EXPECT_EQ(WireClient::Text(item, L"text_data"), L"hé");
  EXPECT_EQ(WireClient::Text(item, L"type"), L"TextSettings");

  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // For a file the answer is the modification time kept by the file system, not the 1234 sent with
  // the write.
  EXPECT_EQ(WireClient::Number(Ask(*c, Req("get_settings_time_modify", 12, "x/y/z", "DiskStorage"), 12), L"TimeStamp"),
            static_cast<int64_t>(st.st_mtime));

  // fail_if_exists keeps the file as it is.
  EXPECT_EQ(
      Whole(Ask(*c,
                Write("insert_or_update_settings_msg", 13, "x/y/z", "DiskStorage", "other",
                      ",\"fail_if_exists\":true,\"time_stamp\":5"),
                13)),
      LR"({"ack_msg_id":13,"client_id":"","msg":"insert_or_update_settings_result","result":false,"time_stamp":5})");
  // The refused write echoed its own stamp of 5 all the same; the false result and the unchanged
  // bytes are what show the refusal.
  EXPECT_EQ(SettingsTree::Read(file), "h\xC3\xA9");

  EXPECT_EQ(Whole(Ask(*c, Write("append_settings_msg", 14, "x/y/z", "DiskStorage", "ab", ",\"time_stamp\":6"), 14)),
            LR"({"ack_msg_id":14,"client_id":"","msg":"append_settings_result","result":true,"time_stamp":6})");
  // The literal is split because a hex escape takes every hex digit that follows: written in one
  // piece, "\xA9ab" would be read as a single escape.
  EXPECT_EQ(SettingsTree::Read(file),
            "h\xC3\xA9"
            "ab");

  EXPECT_EQ(Whole(Ask(*c, Req("delete_settings", 15, "x/y/z", "DiskStorage"), 15)), LR"({"ack_msg_id":15,"msg":"ok"})");
  EXPECT_FALSE(std::filesystem::exists(file));

  // A missing file: no item, a refused delete (logged with the key), stamp 0.
  EXPECT_EQ(Whole(Ask(*c, Req("select_settings_by_key", 16, "x/y/z", "DiskStorage"), 16)),
            LR"({"ack_msg_id":16,"client_id":"","msg":"select_settings_by_key_result"})");
  EXPECT_EQ(Whole(Ask(*c, Req("delete_settings", 17, "x/y/z", "DiskStorage"), 17)),
            LR"({"ack_msg_id":17,"code":0,"msg":"error","txt":"Failed to delete settings"})");
  // One record for two deletes of this key: the successful one, request 15, does not log it.
  EXPECT_EQ(Logged(L"Can`t delete file: x/y/z"), 1u);
  EXPECT_EQ(WireClient::Number(Ask(*c, Req("get_settings_time_modify", 18, "x/y/z", "DiskStorage"), 18), L"TimeStamp"),
            0);
}

TEST_F(SettingsRequestsTest, KeysThatLeaveTheFolderAreRefusedByEveryRequest) {
  Start();
  auto c = LoggedIn("c1");
  // Taken before the first request, so that the comparison at the end covers every key and every
  // kind of request.
  const auto before = tree.OutsideSnapshot();
  const std::string keys[] = {"../x",
                              "/etc/x",
                              "a//b",
                              "a/../b",
                              "a\\u0000b",
                              "a\\n",
                              "out/secret",
                              "outfile",
                              "dangling",
                              "..\\\\x",
                              "in/../../outside/secret"};
  // Counted up before each request: 11 keys with five requests each use the ids 101 to 155, so no
  // reply can be taken for that of another request.
  int id = 100;
  for (const auto& key : keys) {
    for (const char* msg : {"insert_or_update_settings_msg", "append_settings_msg"}) {
      ++id;
      EXPECT_EQ(Flag(Ask(*c, Write(msg, id, key, "DiskStorage", "evil"), id), L"result"), 0) << msg << " " << key;
    }
    ++id;
    // A refused read looks just like a read of a missing file, so the client learns nothing about
    // what lies outside the folder.
    EXPECT_EQ(Whole(Ask(*c, Req("select_settings_by_key", id, key, "DiskStorage"), id)),
              L"{\"ack_msg_id\":" + std::to_wstring(id) + LR"(,"client_id":"","msg":"select_settings_by_key_result"})")
        << key;
    ++id;
    EXPECT_EQ(WireClient::Text(Ask(*c, Req("delete_settings", id, key, "DiskStorage"), id), L"txt"),
              L"Failed to delete settings")
        << key;
    ++id;
    EXPECT_EQ(WireClient::Number(Ask(*c, Req("get_settings_time_modify", id, key, "DiskStorage"), id), L"TimeStamp"), 0)
        << key;
  }
  EXPECT_EQ(tree.OutsideSnapshot(), before);
  // The keys a//b and a/../b must be refused before any folder is made for them, not after
  // creating a.
  EXPECT_FALSE(std::filesystem::exists(tree.Root() + "/a"));
  EXPECT_EQ(SettingsTree::Read(tree.Root() + "/sub/inner"), "inner");
}

TEST_F(SettingsRequestsTest, AnEmptyOrRootFolderRefusesEveryFileRequest) {
  // A key that names a free place below "/" (the tree's own folder name is unique).
  const std::string probe = "tmp/" + std::filesystem::path(tree.Outside()).parent_path().filename().string() + "-probe";
  for (const std::wstring folder : {L"", L"/"}) {
    SCOPED_TRACE(std::string(folder.begin(), folder.end()));
    // The log is shared by both passes; clearing it lets each pass expect exactly one record about
    // LocalRootPath.
    core_test::ProcessLog()->Clear();
    Start([&](ServiceConfigValue& cfg) { cfg.LocalRootPath = folder; });
    auto c = LoggedIn("c1");
    EXPECT_EQ(Flag(Ask(*c, Write("insert_or_update_settings_msg", 2, probe, "DiskStorage", "t"), 2), L"result"), 0);
    EXPECT_EQ(Flag(Ask(*c, Write("append_settings_msg", 3, probe, "DiskStorage", "t"), 3), L"result"), 0);
    // Reads use a file that Linux systems commonly have, because an empty answer for the probe
    // would prove nothing: the probe does not exist in any case.
    EXPECT_EQ(Ask(*c, Req("select_settings_by_key", 4, "etc/hostname", "DiskStorage"), 4).Find(L"key"), nullptr);
    EXPECT_EQ(WireClient::Text(Ask(*c, Req("delete_settings", 5, probe, "DiskStorage"), 5), L"txt"),
              L"Failed to delete settings");
    EXPECT_EQ(
        WireClient::Number(Ask(*c, Req("get_settings_time_modify", 6, "etc/hostname", "DiskStorage"), 6), L"TimeStamp"),
        0);
    EXPECT_EQ(Logged(L"LocalRootPath must name a folder"), 1u);
    EXPECT_FALSE(std::filesystem::exists("/" + probe));
    // The client goes before the service it is connected to, and the service is stopped so that
    // the next pass can start with the other folder.
    c.reset();
    StopService();
  }
}

TEST_F(SettingsRequestsTest, DatabaseRecordsAndAFailedQueryIsAnError) {
  Start();
  auto c = LoggedIn("c1");
  const JSON::Value stored = Ask(*c, Write("insert_or_update_settings_msg", 2, "k", "DbStorage", "v1"), 2);
  EXPECT_EQ(Flag(stored, L"result"), 1);
  // The request carried no time stamp, so this value was set on the service's side. The select and
  // the stamp request below must both return the same one.
  const int64_t stamp = WireClient::Number(stored, L"time_stamp");
  EXPECT_GT(stamp, 0);

  // Append is for files only: no database call, the record stays.
  EXPECT_EQ(Flag(Ask(*c, Write("append_settings_msg", 3, "k", "DbStorage", "v2"), 3), L"result"), 0);
  const JSON::Value item = Ask(*c, Req("select_settings_by_key", 4, "k", "DbStorage"), 4);
  EXPECT_EQ(WireClient::Text(item, L"text_data"), L"v1");
  EXPECT_EQ(WireClient::Number(item, L"time_stamp"), stamp);
  EXPECT_EQ(WireClient::Number(Ask(*c, Req("get_settings_time_modify", 5, "k", "DbStorage"), 5), L"TimeStamp"), stamp);
  EXPECT_EQ(WireClient::Text(Ask(*c, Req("delete_settings", 6, "k", "DbStorage"), 6), L"msg"), L"ok");
  // A missing record is a normal reply without an item, unlike the errors expected once the
  // database is stopped.
  EXPECT_EQ(Ask(*c, Req("select_settings_by_key", 7, "k", "DbStorage"), 7).Find(L"key"), nullptr);
  EXPECT_EQ(WireClient::Number(Ask(*c, Req("get_settings_time_modify", 8, "k", "DbStorage"), 8), L"TimeStamp"), 0);

  // Without the database a select is not "no such key".
  pg.Stop();
  for (const char* msg : {"select_settings_by_key", "get_settings_time_modify"}) {
    const JSON::Value failed = Ask(*c, Req(msg, 9, "k", "DbStorage"), 9);
    EXPECT_EQ(WireClient::Text(failed, L"msg"), L"error") << msg;
    EXPECT_NE(WireClient::Text(failed, L"txt"), L"") << msg;
  }
  // A delete reports only whether it succeeded, so a stopped database gives the same text as a key
  // that does not exist.
  EXPECT_EQ(WireClient::Text(Ask(*c, Req("delete_settings", 10, "k", "DbStorage"), 10), L"txt"),
            L"Failed to delete settings");
  pg.Start();
}

// A lone surrogate has no UTF-8 form: the client is told so, not "wstring_convert::to_bytes"
// or a bare false, also by a delete.
TEST_F(SettingsRequestsTest, AKeyThatIsNotUnicodeIsAnsweredSo) {
  Start();
  auto c = LoggedIn("c1");
  // Narrowed character by character, for failure messages only; characters outside ASCII do not
  // survive it.
  const auto Shown = [](const JSON::Value& v) {
    const std::wstring w = Whole(v);
    return std::string(w.begin(), w.end());
  };
  int id = 10;
  // One key ends in a high surrogate that lacks its second half, the other has a low surrogate
  // with nothing before it. Both parse as JSON and fail only when converted to UTF-8.
  for (const char* key : {"k\\ud800", "k\\udc00x"}) {
    for (const char* storage : {"DbStorage", "DiskStorage"}) {
      const std::string where = std::string(key) + " " + storage;
      for (const char* msg : {"insert_or_update_settings_msg", "append_settings_msg"}) {
        ++id;
        const JSON::Value reply = Ask(*c, Write(msg, id, key, storage, "v"), id);
        EXPECT_EQ(WireClient::Text(reply, L"txt"), L"Text is not valid Unicode")
            << msg << " " << where << " " << Shown(reply);
      }
      // The same text is expected for both storages, which shows that the key is checked before
      // the storage type is looked at.
      for (const char* msg : {"select_settings_by_key", "get_settings_time_modify", "delete_settings"}) {
        ++id;
        const JSON::Value reply = Ask(*c, Req(msg, id, key, storage), id);
        EXPECT_EQ(WireClient::Text(reply, L"txt"), L"Text is not valid Unicode")
            << msg << " " << where << " " << Shown(reply);
      }
    }
  }
  // None of the refused writes may have left a record, not even under an altered key.
  EXPECT_EQ(pg.QueryValue(db, "select count(*) from settings"), "0");
}

// What a client chose reaches the log with its control characters escaped, so that it cannot
// write a line of its own: a settings key, and a client id in the connection's records and in
// the refused login's.
TEST_F(SettingsRequestsTest, ClientTextReachesTheLogWithItsControlCharactersEscaped) {
  Start();
  auto c = LoggedIn("c1");
  // The JSON escapes turn into a real carriage return, line feed and NUL in the key, so it is the
  // service that has to escape them again for the log.
  EXPECT_EQ(WireClient::Text(Ask(*c, Req("delete_settings", 2, "k\\r\\nforged-key\\u0000", "DiskStorage"), 2), L"txt"),
            L"Failed to delete settings");
  EXPECT_EQ(Ask(*c, Req("select_settings_by_key", 3, "k\\nforged-key", "DiskStorage"), 3).Find(L"key"), nullptr);
  EXPECT_EQ(Logged(L"Can`t delete file: k\\r\\nforged-key\\x00"), 1u);
  EXPECT_EQ(Logged(L"open error: file \"k\\nforged-key\""), 1u);

  auto parsed = LoggedIn("p\\r\\nforged-id");
  parsed->Send("{x");  // does not parse: the record names the connection by its id
  // Connected by hand because this login has to fail: LoggedIn is for clients that are let in.
  WireClient refused(port);
  refused.Send(refused.Login("r\\nforged-id", 1, "wrong"));
  // Neither the broken message nor the refused login is followed by a reply the test reads, so it
  // waits for the log records themselves.
  EXPECT_TRUE(testing_wait::WaitUntil([&] {
    return Logged(L"p\\r\\nforged-id: JSON parse error") > 0 &&
           Logged(L"Invalid disconnect message; undefined peer ID: r\\nforged-id") > 0;
  })) << "the records naming the ids were not written";
  // Comes last on purpose: before the records are written, a search for the raw characters would
  // find nothing and pass without proving anything.
  for (const wchar_t* raw : {L"k\r\nforged", L"k\nforged", L"p\r\nforged", L"r\nforged"}) EXPECT_EQ(Logged(raw), 0u);
}

TEST_F(SettingsRequestsTest, LeasesGoToTheFirstOwnerOrToAForcedOne) {
  Start();
  auto c = LoggedIn("c1");
  // Returns the whole reply as text, so that an extra or a missing member fails the comparison as
  // well.
  const auto ask = [&](int id, const char* owner, bool force) {
    const std::string json = "{\"msg\":\"is_mync_master_request\",\"msg_id\":" + std::to_string(id) +
                             ",\"Key\":\"k\",\"OwnerId\":\"" + owner + "\",\"Force\":" + (force ? "true" : "false") +
                             "}";
    return Whole(Ask(*c, json, id));
  };
  const auto answer = [](int id, bool owner) {
    return L"{\"IsResourceOwner\":" + std::wstring(owner ? L"true" : L"false") + L",\"ack_msg_id\":" +
           std::to_wstring(id) + LR"(,"client_id":"","msg":"is_mync_master_result"})";
  };
  // A takes the free lease, B is turned away while A holds it, B then takes it by force, and A,
  // asking again without force, is now the one turned away.
  EXPECT_EQ(ask(2, "A", false), answer(2, true));
  EXPECT_EQ(ask(3, "B", false), answer(3, false));
  EXPECT_EQ(ask(4, "B", true), answer(4, true));
  EXPECT_EQ(ask(5, "A", false), answer(5, false));
}

}  // namespace
}  // namespace VelmarDbService
