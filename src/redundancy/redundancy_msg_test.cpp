/*
 * Checks the JSON form of the peer messages in both directions. Literal JSON goes through a real
 * parser into the messages to pin down how missing, mistyped or unreadable members are treated,
 * and messages filled through their setters are written, compared as text and read back. Some
 * tests build messages through the factory, as a receiver would, while others call the reading
 * method directly to look at its error. The tests share no state apart from the stateless global
 * factory.
 */
#include "redundancy/redundancy_msg.h"

#include <gtest/gtest.h>

#include <memory>

#include "base/json_builder.h"
#include "base/json_parser.h"
#include "storage/testing/test_values.h"

namespace {

using namespace Network::RedundancyMsg;

// The parser fills the value through the builder. Bad text marks the test as failed but does not
// stop it, so the caller still gets whatever was built.
JSON::Value Parse(const std::wstring& text) {
  JSON::Value v;
  JSON::ParsingBuilder builder(&v);
  JSON::Parser parser(&builder);
  EXPECT_TRUE(parser.Parse(text, true)) << std::string(text.begin(), text.end());
  return v;
}

// Each case leaves out or spoils some members; none of that may make the message fail as a whole.
TEST(RedundancyMsgTest, ReadsRedundancyMembersWithTheirFallbacks) {
  struct Case {
    const wchar_t* json;
    bool guidSet;
    uint64_t generation;
    const wchar_t* state;
  };
  // The 5.0 is a double and so reads as 0, while the integer -1 keeps its 64 bits and becomes the
  // largest unsigned number. A malformed identifier leaves the default one in place.
  const Case cases[] = {
      {LR"({"msg":"redundancy","msg_id":1,"storage-generation":7,"server-state":"Active"})", false, 7, L"Active"},
      {LR"({"msg":"redundancy","msg_id":1,"storage-generation":5.0})", false, 0, L""},
      {LR"({"msg":"redundancy","msg_id":1,"server-state":3})", false, 0, L""},
      {LR"({"msg":"redundancy","msg_id":1,"storage-generation":-1})", false, 0xFFFFFFFFFFFFFFFFull, L""},
      {LR"({"msg":"redundancy","msg_id":1,"storage-guid":"01020304-0506-0708-090A0B0C0D0E0F10"})", true, 0, L""},
      {LR"({"msg":"redundancy","msg_id":1,"storage-guid":"nonsense"})", false, 0, L""},
  };
  for (const auto& c : cases) {
    std::unique_ptr<Network::JsonMsg> msg(Network::JsonMsg::Create(Parse(c.json), &_globalJsonMsgFactory, nullptr));
    // The length of the text is printed to tell which case failed.
    ASSERT_NE(nullptr, msg) << std::wstring(c.json).size();
    const auto* r = dynamic_cast<const JsonMsgRedundancy*>(msg.get());
    ASSERT_NE(nullptr, r);
    // A default identifier stands for "never set", since reading changes it only when a valid text
    // came.
    EXPECT_EQ(c.guidSet, r->GetStorageGUID() != Random::UUIDdata());
    EXPECT_EQ(c.generation, r->GetStorageGeneration());
    EXPECT_EQ(std::wstring(c.state), r->GetServerState());
  }
}

// Deserialize is called directly because the error text and the fields left after a failure are
// both checked.
TEST(RedundancyMsgTest, ReadsStorageMessages) {
  struct Case {
    const wchar_t* data;  // the members after "msg" and "msg_id"
    bool ok;
    const wchar_t* error;
    size_t items;
    bool whole;
  };
  // The third case has no data: looking it up throws, yet the flag is already true because it is
  // read earlier. The number 1 counts as true and the text "yes" is ignored. In the last case the
  // bare 3 still takes up an item, so two are expected.
  const Case cases[] = {
      {LR"("storage-data":[])", true, L"", 0, false},
      {LR"("storage-data":{})", false, L"Invalid \"storage\" message; cannot deserialize", 0, false},
      {LR"("whole-storage-flag":true)", false, L"\"storage\" message deserialization has crashed", 0, true},
      {LR"("storage-data":[],"whole-storage-flag":1)", true, L"", 0, true},
      {LR"("storage-data":[],"whole-storage-flag":"yes")", true, L"", 0, false},
      {LR"("storage-data":[{"type":"TestConfig","key":"K"},3])", true, L"", 2, false},
  };
  for (const auto& c : cases) {
    JsonMsgStorage msg;
    // The prefix ends in a comma and the closing brace is added here, so a case must supply at
    // least one member.
    ErrInfo err = msg.Deserialize(Parse(std::wstring(LR"({"msg":"storage","msg_id":9,)") + c.data + L"}"));
    EXPECT_EQ(c.ok, err.IsOk()) << std::wstring(c.data).size();
    if (!c.ok) {
      EXPECT_NE(std::wstring::npos, err.GetErrorTextShort().find(c.error)) << std::wstring(c.data).size();
    }
    err.Silent();
    EXPECT_EQ(c.items, msg.GetStorageData().size());
    EXPECT_EQ(c.whole, msg.GetWholeStorageFlag());
  }
}

// One item of each kind: a deletion, a good value, an unknown type, and a known type whose value
// is refused because its name is a number. The message as a whole must still read.
TEST(RedundancyMsgTest, StorageItems) {
  JsonMsgStorage msg;
  ASSERT_TRUE(msg.Deserialize(Parse(LR"({"msg":"storage","msg_id":3,"storage-data":[
      {"type":"TestConfig","key":"del"},
      {"type":"TestConfig","key":"set","value":{"name":"n","count":4}},
      {"type":"NoSuchType","key":"unknown","value":{}},
      {"type":"TestConfig","key":"rejected","value":{"name":1}}]})"))
                  .IsOk());
  const auto& items = msg.GetStorageData();
  ASSERT_EQ(4u, items.size());
  EXPECT_EQ(L"TestConfig", items[0].typeId);
  EXPECT_EQ(L"del", items[0].key);
  EXPECT_EQ(nullptr, items[0].newValue);
  EXPECT_EQ(L"set", items[1].key);
  ASSERT_NE(nullptr, items[1].newValue);
  EXPECT_EQ(4, std::dynamic_pointer_cast<const storage_test::ConfigValue>(items[1].newValue)->count);
  // Items that did not read keep their key and are marked, so that a whole copy does not
  // treat them as absent.
  for (size_t i : {2u, 3u}) {
    EXPECT_EQ(L"", items[i].typeId);
    EXPECT_EQ(nullptr, items[i].newValue);
  }
  // The deletion "del" must not be in this set, although it has no value either.
  EXPECT_EQ((std::set<std::wstring>{L"unknown", L"rejected"}), msg.GetUnreadableKeys());
}

TEST(RedundancyMsgTest, WritesAndReadsBack) {
  JsonMsgStorage msg;
  Random::UUIDdata guid;
  guid.Generate();
  msg.SetStorageGUID(guid);
  // The highest and lowest bits are both set: a double, with its 53 bits of precision, would lose
  // the final 1, and a reader that refused negative integers would lose the whole number.
  msg.SetStorageGeneration(0x8000000000000001ull);
  msg.SetWholeStorageFlag(true);
  // The fourth field is the new value; leaving it null, as in the next line, makes the item a
  // deletion.
  Storage::NotifyStruct set{L"TestConfig", L"a", nullptr, storage_test::MakeValue(L"x", 2), nullptr};
  Storage::NotifyStruct del{L"TestConfig", L"b", nullptr, nullptr, nullptr};
  msg.SetStorageData({set, del});
  JSON::Value out;
  ASSERT_TRUE(msg.Serialize(out).IsOk());
  // The expected text has its members in name order, "count" before "name", whatever order the
  // code sets them in.
  EXPECT_EQ(LR"({"key":"a","type":"TestConfig","value":{"count":2,"name":"x"}})", out[L"storage-data"][0].GetString());
  EXPECT_EQ(LR"({"key":"b","type":"TestConfig"})", out[L"storage-data"][1].GetString());
  JsonMsgStorage back;
  ASSERT_TRUE(back.Deserialize(out).IsOk());
  EXPECT_EQ(guid, back.GetStorageGUID());
  EXPECT_EQ(0x8000000000000001ull, back.GetStorageGeneration());
  EXPECT_TRUE(back.GetWholeStorageFlag());
  // Both entries must come back, the deletion included.
  ASSERT_EQ(2u, back.GetStorageData().size());

  JsonMsgRedundancy r;
  r.SetServerState(L"Standby");
  JSON::Value rv;
  ASSERT_TRUE(r.Serialize(rv).IsOk());
  // Position 0 means the text starts this way. The pattern stops before the message id, whose
  // value the test does not fix.
  EXPECT_EQ(0u, rv.GetString().find(LR"({"msg":"redundancy","msg_id":)"));
  // Generation 0 is written out, unlike a sender's run of 0.
  EXPECT_NE(std::wstring::npos, rv.GetString().find(LR"("server-state":"Standby","storage-generation":0,"storage-guid":)"));
}

// The text written item by item is, byte for byte, the one the message's tree gives: the peer's
// twin check and every reader rely on it.
TEST(RedundancyMsgTest, WritesItsTextItemByItemAsTheTreeDoes) {
  using storage_test::MakeValue;
  std::vector<Storage::NotifyStruct> many;
  // Every third item, from 0 on, is of the other type, which makes 100 of them and 200 of the
  // first. Name lengths run from 0 to 39 and the other type's numbers are zero or negative, so the
  // items differ in size and sign. Both arms are converted to the same pointer type because the
  // conditional operator needs a common one.
  for (long i = 0; i < 300; ++i) {
    many.push_back({i % 3 ? L"TestConfig" : L"OtherConfig", L"k" + std::to_wstring(i), nullptr,
                    i % 3 ? std::shared_ptr<const Storage::ValueBase>(MakeValue(std::wstring(i % 40, L'n'), i))
                          : std::shared_ptr<const Storage::ValueBase>(MakeValue<storage_test::OtherValue>(L"o", -i)),
                    nullptr});
  }
  many[7].newValue = nullptr;  // a deletion among values
  struct Case {
    const char* name;
    std::vector<Storage::NotifyStruct> items;
    bool whole;
  };
  // The empty list checks that nothing is put between the brackets, and the two-item lists check
  // the comma. The escaped case puts quotes, a backslash, control characters and non-ASCII text
  // into keys as well as values, including a character that takes four bytes in UTF-8.
  const Case cases[] = {
      {"no items", {}, true},
      {"a value and a deletion", {{L"TestConfig", L"a", nullptr, MakeValue(L"x", 2), nullptr},
                                  {L"TestConfig", L"b", nullptr, nullptr, nullptr}}, false},
      {"text that is escaped", {{L"TestConfig", L"q\"b\\s/c\x01\u00e9\U0001F600", nullptr,
                                 MakeValue(L"line\nt\tab \u2028 \"\u00ff\"", -7), nullptr},
                                {L"TestConfig", L"\u00e9del", nullptr, nullptr, nullptr}}, true},
      {"many of two types", many, true},
  };
  for (const auto& c : cases) {
    // One object writes both texts, so that the message id, identifier and run are the same in
    // each and a difference can only come from the way of writing.
    JsonMsgStorage msg;
    Random::UUIDdata guid;
    guid.Generate();
    msg.SetStorageGUID(guid);
    msg.SetStorageGeneration(0x8000000000000001ull);
    msg.SetWholeStorageFlag(c.whole);
    msg.SetStorageData(c.items);
    msg.SetSenderRun(0xFEDCBA9876543210ull);
    JSON::Value tree;
    ASSERT_TRUE(msg.Serialize(tree).IsOk()) << c.name;
    // The text starts non-empty to show that WriteUtf8 appends and keeps what was there.
    std::string text = "before|";
    ASSERT_TRUE(msg.WriteUtf8(text, c.items).IsOk()) << c.name;
    EXPECT_EQ("before|" + tree.GetUtf8String(), text) << c.name;
  }
}

// Each of the three names the sender's run; a sender that does not (an older one) reads as 0.
TEST(RedundancyMsgTest, EachMessageNamesTheSendersRun) {
  // The messages are made by name and handled through their common base, so the same checks run
  // for all three.
  const wchar_t* names[] = {L"redundancy", L"storage", L"go_standby"};
  for (const wchar_t* name : names) {
    std::unique_ptr<Network::JsonMsg> sent(_globalJsonMsgFactory.CreateJsonMsg(name));
    auto* peer = dynamic_cast<JsonMsgPeer*>(sent.get());
    ASSERT_NE(nullptr, peer) << std::wstring(name).size();
    // Written first with the run still 0, which must leave the member out.
    JSON::Value unnamed;
    ASSERT_TRUE(peer->Serialize(unnamed).IsOk());
    EXPECT_EQ(nullptr, unnamed.Find(L"sender-run")) << "run 0 written";
    // This number is above the signed 64-bit maximum, so it comes back whole only if its bits are
    // kept through the JSON integer.
    peer->SetSenderRun(0xFEDCBA9876543210ull);
    JSON::Value out;
    ASSERT_TRUE(peer->Serialize(out).IsOk());
    if (std::wstring(name) == L"storage") out[L"storage-data"].SetTypeArray();
    std::unique_ptr<Network::JsonMsg> read(Network::JsonMsg::Create(out, &_globalJsonMsgFactory, nullptr));
    ASSERT_NE(nullptr, dynamic_cast<JsonMsgPeer*>(read.get())) << out.GetUtf8String();
    EXPECT_EQ(0xFEDCBA9876543210ull, dynamic_cast<JsonMsgPeer&>(*read).GetSenderRun());
  }
  // "go_standby" has no fields of its own, which leaves the run as the only thing that differs. A
  // run given as the text "5" is not converted and reads as 0.
  const std::pair<const wchar_t*, uint64_t> reads[] = {
      {LR"({"msg":"go_standby","msg_id":1})", 0},
      {LR"({"msg":"go_standby","msg_id":1,"sender-run":"5"})", 0},
      {LR"({"msg":"go_standby","msg_id":1,"sender-run":5})", 5},
  };
  for (const auto& [json, run] : reads) {
    std::unique_ptr<Network::JsonMsg> msg(Network::JsonMsg::Create(Parse(json), &_globalJsonMsgFactory, nullptr));
    ASSERT_NE(nullptr, msg);
    EXPECT_EQ(run, dynamic_cast<JsonMsgPeer&>(*msg).GetSenderRun()) << std::wstring(json).size();
  }
}

// "Storage" fails on its capital letter alone, and "ok" is a name this factory does not build;
// both must give null.
TEST(RedundancyMsgTest, FactoryNames) {
  const std::pair<const wchar_t*, bool> cases[] = {
      {L"redundancy", true}, {L"storage", true}, {L"go_standby", true}, {L"Storage", false}, {L"ok", false}};
  for (const auto& [name, known] : cases) {
    std::unique_ptr<Network::JsonMsg> msg(_globalJsonMsgFactory.CreateJsonMsg(name));
    EXPECT_EQ(known, msg != nullptr) << std::wstring(name).size();
    if (msg) {
      // The message must carry the name it was asked for by, since a mix-up in the factory would
      // still give a non-null result.
      EXPECT_EQ(name, msg->Name);
    }
  }
}

}  // namespace
