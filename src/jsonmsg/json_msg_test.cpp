/*
 * Checks messages in both directions: `Frame` writes one to its wire bytes, and `FromText` parses
 * a text and lets `Create` build the message. The written bytes are compared with literals and
 * with what the value's own writer gives, and the flat reader is compared with the parser, also on
 * texts changed by one byte. The id counter is shared by the whole process, so tests that compare
 * bytes set `MsgId` themselves.
 */
#include "jsonmsg/json_msg.h"

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

namespace {

using Network::JsonMsg;

std::string Frame(const JsonMsg& msg, bool request = false) {
  Network::Packet packet(0);
  EXPECT_TRUE(msg.ToPacket(packet, request).IsOk());
  // Built from pointer and size, so the 0x00 and the attachment behind it stay in the string.
  return std::string(packet.GetDataPtr(), packet.GetDataSize());
}

// Null both for a text that does not parse and for one that `Create` refuses; a test cannot tell
// the two apart here.
std::unique_ptr<JsonMsg> FromText(const std::wstring& text, Network::IJsonMsgFactory* factory = nullptr) {
  JSON::Value value;
  if (!JSON::Value::Parse(text, value)) return nullptr;
  return std::unique_ptr<JsonMsg>(JsonMsg::Create(value, factory, nullptr));
}

// A message with any name and no members of its own, to exercise the common part alone.
struct NamedMsg : JsonMsg {
  explicit NamedMsg(const std::wstring& name) : JsonMsg(name) {}
};

// Would also make an "ok" if asked, so a built-in name that reached it would show in the count and
// in the class of the result.
struct CountingFactory : Network::IJsonMsgFactory {
  int asked = 0;
  JsonMsg* CreateJsonMsg(const std::wstring& name) override {
    ++asked;
    return name == L"x" || name == L"ok" ? new NamedMsg(name) : nullptr;
  }
};

TEST(JsonMsgTest, IdsRunInOrderAndSkipZeroAfterTheWrap) {
  JsonMsg::NextMsgId = 1;
  EXPECT_EQ(Network::JsonMsgOk().MsgId, 1u);
  EXPECT_EQ(Network::JsonMsgOk().MsgId, 2u);
  // The counter stands at its last value: that id is still given out, then 0 is passed over and 1
  // follows. An `AckMsgId` of 0 is not written, so a message with id 0 could not be acknowledged.
  JsonMsg::NextMsgId = 4294967295u;
  EXPECT_EQ(Network::JsonMsgOk().MsgId, 4294967295u);
  EXPECT_EQ(Network::JsonMsgOk().MsgId, 1u);
}

TEST(JsonMsgTest, FramesAsTheWireTable) {
  Network::JsonMsgOk ok;
  ok.MsgId = 7;
  // The length 24 counts the 23 characters of the text and the 0x00 written in the literal;
  // without it the string would end before the 0x00.
  EXPECT_EQ(Frame(ok), std::string("{\"msg\":\"ok\",\"msg_id\":7}\0", 24));

  Network::JsonMsgPing ping;
  ping.MsgId = 12;
  // `Request` is still false here: the argument of `ToPacket` alone puts "req" into the text.
  EXPECT_EQ(Frame(ping, true), std::string("{\"msg\":\"ping\",\"msg_id\":12,\"req\":1}\0", 35));

  NamedMsg x(L"x");
  x.MsgId = 13;
  x.AckMsgId = 12;
  x.Attachment = {'a', 'b', 'c'};
  x.AttachmentSize = 3;
  // The keys come out in alphabetical order, whatever the order in which the members were set. The
  // attachment follows the 0x00 with no end mark of its own.
  EXPECT_EQ(Frame(x), std::string("{\"ack_msg_id\":12,\"att\":3,\"msg\":\"x\",\"msg_id\":13}\0abc", 51));

  Network::JsonMsgError error;
  error.MsgId = 3;
  error.Code = 2;
  error.Text = L"x";
  // The members of the derived class are sorted in among the common ones, "code" before "msg" and
  // "txt" last.
  EXPECT_EQ(Frame(error), std::string("{\"code\":2,\"msg\":\"error\",\"msg_id\":3,\"txt\":\"x\"}\0", 46));

  // The largest id must be written as an unsigned number, not as -1.
  for (uint32_t id : {4294967295u, 1u}) {
    Network::JsonMsgOk edge;
    edge.MsgId = id;
    EXPECT_EQ(Frame(edge), "{\"msg\":\"ok\",\"msg_id\":" + std::to_string(id) + "}" + std::string(1, '\0'));
  }
}

// The built-in messages are written without a value in between: every combination of their
// members must give the bytes the value and its writer give.
TEST(JsonMsgTest, BuiltInMessagesFrameAsTheirValueIsWritten) {
  // The reference way of writing a frame: serialize into a value, add "req" as the flag asks, let
  // the value write its text, then append the 0x00 and the attachment.
  auto viaValue = [](const JsonMsg& msg, bool request) {
    JSON::Value value;
    EXPECT_TRUE(msg.Serialize(value).IsOk());
    if (request) value[L"req"] = 1;
    const std::string text = value.GetUtf8String();
    return text + std::string(1, '\0') + std::string(msg.Attachment.begin(), msg.Attachment.end());
  };
  // Besides plain names these hold characters a JSON writer may have to escape or encode: a quote,
  // a backslash, a tab, DEL, an accented letter and one beyond 16 bits.
  const std::vector<std::wstring> names = {
      L"ok", L"", L"a/b", L"q\"t", L"b\\s", L"tab\t", L"\x7f", L"caf\u00e9", L"\U0001F600",
      std::wstring(32, L'n'), std::wstring(33, L'n')};
  const std::vector<std::unique_ptr<JsonMsg>> kinds = [] {
    std::vector<std::unique_ptr<JsonMsg>> all;
    all.push_back(std::make_unique<Network::JsonMsgOk>());
    all.push_back(std::make_unique<Network::JsonMsgAck>());
    all.push_back(std::make_unique<Network::JsonMsgPing>());
    all.push_back(std::make_unique<Network::JsonMsgIdle>());
    return all;
  }();
  struct Members { uint32_t id, ack; uint64_t att; bool requestMember, request; };
  // The large sizes lie around the signed 64-bit limit: 9223372036854775807 is the last that fits,
  // the next one does not, and 18446744073709551615 would read as -1.
  const Members cases[] = {
      {1, 0, 0, false, false},           {4294967295u, 4294967295u, 0, false, true},
      {7, 9, 3, true, false},            {7, 0, 3, true, true},
      {7, 0, 9223372036854775807ull, false, false}, {7, 5, 9223372036854775808ull, false, false},
      {7, 0, 18446744073709551615ull, false, true},
  };
  for (const auto& kind : kinds) {
    for (const std::wstring& name : names) {
      for (const Members& c : cases) {
        // The same object serves all rounds, so each round sets every member that changes between
        // them. Replacing `Name` also checks that the written name comes from the member and not
        // from the class.
        JsonMsg& msg = *kind;
        msg.Name = name;
        msg.MsgId = c.id;
        msg.AckMsgId = c.ack;
        msg.AttachmentSize = c.att;
        // Only the size 3 gets real bytes; the huge sizes are announced without any, as only the
        // number in the text matters there.
        msg.Attachment.assign(c.att == 3 ? 3 : 0, 'z');
        msg.Request = c.requestMember;
        EXPECT_EQ(Frame(msg, c.request), viaValue(msg, c.request))
            << typeid(msg).name() << " id " << c.id << " att " << c.att << " name size " << name.size();
      }
    }
  }
}

TEST(JsonMsgTest, CreateFromValue) {
  struct Case { const wchar_t* text; bool made; };
  // Refused are a missing or mistyped required member, an empty name, a value that is not an
  // object and an id outside 32 bits: 4294967296 is one too large, 4294967295 passes. An "attach"
  // needs all three of its numbers, but a "seg_number" of 0 counts as present. "unknown" fails
  // because no factory is given.
  const Case cases[] = {
      {L"{\"msg\":\"idle\"}", false},
      {L"{\"msg\":5,\"msg_id\":1}", false},
      {L"{\"msg\":\"\",\"msg_id\":1}", false},
      {L"[1]", false},
      {L"{\"msg\":\"error\",\"msg_id\":3,\"code\":2}", false},
      {L"{\"msg\":\"ok\",\"msg_id\":4294967296}", false},
      {L"{\"msg\":\"ok\",\"msg_id\":-1}", false},
      {L"{\"msg\":\"ok\",\"msg_id\":\"1\"}", false},
      {L"{\"msg\":\"unknown\",\"msg_id\":1}", false},
      {L"{\"msg\":\"attach\",\"msg_id\":1,\"leader_id\":1,\"seg_count\":2}", false},
      {L"{\"msg\":\"attach\",\"msg_id\":1,\"leader_id\":1,\"seg_count\":2,\"seg_number\":0}", true},
      {L"{\"msg\":\"ok\",\"msg_id\":4294967295}", true},
  };
  for (const auto& c : cases) EXPECT_EQ(FromText(c.text) != nullptr, c.made) << c.text;

  auto error = FromText(L"{\"msg\":\"error\",\"msg_id\":3,\"code\":2,\"txt\":\"x\"}");
  auto* e = dynamic_cast<Network::JsonMsgError*>(error.get());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, 2u);
  EXPECT_EQ(e->Text, L"x");
  EXPECT_EQ(e->MsgId, 3u);

  // Optional members are read leniently: a negative "ack_msg_id" or an "att" given as a string
  // becomes 0, while the same mistakes in "msg_id" refuse the message.
  auto lax = FromText(L"{\"msg\":\"ok\",\"msg_id\":9,\"ack_msg_id\":-1,\"att\":\"12\"}");
  ASSERT_NE(lax, nullptr);
  EXPECT_EQ(lax->AckMsgId, 0u);
  EXPECT_EQ(lax->AttachmentSize, 0u);
}

// The flat reader must make exactly what the parser and Create make, or leave the text to them;
// the rows marked true are the common forms it must read.
TEST(JsonMsgTest, FlatTextsReadAsTheirParsedValue) {
  struct Case { std::string text; bool flat; };
  // Some ids are chosen to catch wrapping: 4294967297 would become 1 in 32 bits, and
  // 18446744073709551617 would become 1 in 64 bits. The filler number of 18 digits still fits a
  // signed 64-bit integer.
  const Case cases[] = {
      {"{\"msg\":\"ping\",\"msg_id\":12,\"req\":1}", true},
      {"{\"ack_msg_id\":5,\"msg\":\"ok\",\"msg_id\":6}", true},
      {"{\"ack_msg_id\":5,\"msg\":\"ack\",\"msg_id\":6}", true},
      {"{\"msg\":\"idle\",\"msg_id\":0}", true},
      {"{ \"msg\" : \"ok\",\r\n\t\"msg_id\": 1 , \"ack_msg_id\": 2 }", true},  // as other clients write it
      {"{\"msg_id\":4294967295,\"ack_msg_id\":4294967295,\"msg\":\"ok\"}", true},
      // A repeated key keeps its first value.
      {"{\"msg\":\"ok\",\"msg_id\":1,\"msg_id\":2,\"ack_msg_id\":3,\"ack_msg_id\":4,\"msg\":\"ping\"}", true},
      {"{\"msg\":\"ok\",\"msg_id\":1,\"who\":\"st 1\",\"n\":999999999999999999,\"\":\"\"}", true},
      {"{\"msg\":\"ok\",\"msg_id\":1,\"n\":18446744073709551615}", false},  // stored as -1
      {"{\"msg\":\"ok\",\"msg_id\":4294967296}", false},
      {"{\"msg\":\"ok\",\"msg_id\":18446744073709551617}", false},  // overflows the parser
      {"{\"msg\":\"ok\",\"msg_id\":1,\"ack_msg_id\":4294967297}", false},
      {"{\"msg\":\"ok\",\"msg_id\":01}", false},
      {"{\"msg\":\"ok\",\"msg_id\":1.0}", false},
      {"{\"msg\":\"ok\",\"msg_id\":1e0}", false},
      {"{\"msg\":\"ok\",\"msg_id\":-1}", false},
      {"{\"msg\":\"ok\",\"msg_id\":1x}", false},
      {"{\"msg\":\"ok\",\"msg_id\":\"1\"}", false},
      {"{\"msg\":\"ok\",\"msg_id\":1,\"att\":0}", false},
      {"{\"msg\":\"ok\",\"msg_id\":1,\"att\":3}", false},
      {"{\"msg\":\"p\\u0069ng\",\"msg_id\":1}", false},
      {"{\"msg\":\"ok\",\"msg_id\":1,\"t\":\"a\\\"b\"}", false},
      {"{\"msg\":\"ok\",\"msg_id\":1,\"t\":\"caf\xc3\xa9\"}", false},
      {"{\"msg\":\"ok\",\"msg_id\":1,\"t\":\"\x01\"}", false},
      {"{\"msg\":\"ok\",\"msg_id\":1,\"t\":\"\xff\"}", false},
      {"{\"msg\":\"ok\",\"msg_id\":1,\"req\":true}", false},
      {"{\"msg\":\"ok\",\"msg_id\":1,\"o\":{}}", false},
      {"{\"msg\":\"ok\",\"msg_id\":1,\"a\":[1]}", false},
      {"{\"msg\":\"x\",\"msg_id\":1}", false},
      {"{\"msg\":\"error\",\"msg_id\":1,\"code\":2,\"txt\":\"x\"}", false},
      {"{\"msg\":5,\"msg_id\":1}", false},
      {"{\"msg\":\"ok\"}", false},
      {"{\"msg_id\":1}", false},
      {"{\"msg\":\"ok\",\"msg_id\":1}x", false},  // the parser ignores what follows the object
      {"{\"msg\":\"ok\",\"msg_id\":1,}", false},
      {"{\"msg\":\"ok\",\"msg_id\":1", false},
      {" {\"msg\":\"ok\",\"msg_id\":1}", false},
      {"{}", false},
      {"", false},
  };
  // What the flat reader made, or "parser" when it left the text; the parser's own result.
  auto flatAndFull = [](const std::string& text) {
    // Puts the class and the common members into one string, so a message of the wrong class
    // differs even when its members agree.
    auto describe = [](const JsonMsg* msg) {
      if (!msg) return std::string("none");
      return std::string(typeid(*msg).name()) + " " + std::string(msg->Name.begin(), msg->Name.end()) + " " +
             std::to_string(msg->MsgId) + " " + std::to_string(msg->AckMsgId) + " " +
             std::to_string(msg->AttachmentSize) + " " + std::to_string(msg->Request);
    };
    std::unique_ptr<JsonMsg> flat(JsonMsg::CreateFlat(text));
    JSON::Value value;
    std::unique_ptr<JsonMsg> full;
    try {
      // No factory is passed, so both ways know only the built-in names. If parsing throws, `full`
      // stays null and is described as "none", which a message made by the flat reader would not
      // match.
      if (JSON::Value::Parse(text, value)) full.reset(JsonMsg::Create(value, nullptr, nullptr));
    } catch (const std::exception&) {
      // bad UTF-8: no message
    }
    return std::make_pair(flat ? describe(flat.get()) : std::string("parser"), describe(full.get()));
  };
  for (const auto& c : cases) {
    const auto [flat, full] = flatAndFull(c.text);
    // The rows not marked may go either way, as long as the result is the parser's.
    if (c.flat) {
      EXPECT_NE(flat, "parser") << c.text;
    }
    // A text left to the parser is no mismatch; only a message that the flat reader did make has
    // to agree.
    if (flat != "parser") {
      EXPECT_EQ(flat, full) << c.text;
    }
  }
  // Every one-byte change of the common forms.
  const std::string bytes = "\"{}:,0123456789-.eE \t\\ax\x01\x7f\xc3";
  for (const auto& c : cases) {
    if (!c.flat) continue;
    // Runs one past the last character so that a byte is also added at the very end.
    for (size_t at = 0; at <= c.text.size(); ++at) {
      for (char b : bytes) {
        // Two texts for each place and byte: one with the byte inserted, one with it in place of
        // the old character. From "msg_id":12 the byte '0' makes 012 and 02, both with a leading
        // zero. At the end there is nothing to replace, so the second text is the unchanged one.
        for (const std::string& text : {c.text.substr(0, at) + b + c.text.substr(at),
                                        at < c.text.size() ? c.text.substr(0, at) + b + c.text.substr(at + 1)
                                                           : c.text.substr(0, at)}) {
          const auto [flat, full] = flatAndFull(text);
          if (flat != "parser") {
            // Ends the whole test at the first difference, which keeps the output readable among
            // so many texts.
            ASSERT_EQ(flat, full) << text;
          }
        }
      }
    }
  }
}

TEST(JsonMsgTest, BuiltInNamesNeverReachTheFactory) {
  CountingFactory factory;
  auto ok = FromText(L"{\"msg\":\"ok\",\"msg_id\":1}", &factory);
  ASSERT_NE(ok, nullptr);
  // The factory would have made a `NamedMsg`, so the class shows who built the message.
  EXPECT_NE(dynamic_cast<Network::JsonMsgOk*>(ok.get()), nullptr);
  EXPECT_EQ(factory.asked, 0);
  auto x = FromText(L"{\"msg\":\"x\",\"msg_id\":1}", &factory);
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(factory.asked, 1);
  Network::SockAddr from(L"127.0.0.1", 5000);
  JSON::Value value;
  // Parsed here by hand because `FromText` passes no sender.
  ASSERT_TRUE(JSON::Value::Parse(std::wstring(L"{\"msg\":\"x\",\"msg_id\":1}"), value));
  std::unique_ptr<JsonMsg> withSender(JsonMsg::Create(value, &factory, &from));
  EXPECT_EQ(withSender->SenderAddr.ToString(), L"127.0.0.1:5000");
}

TEST(JsonMsgTest, CreateFromPacketSizesTheAttachmentByBytesPresent) {
  struct Case { std::string bytes; bool made; uint64_t attachment; };
  // The bytes present decide the size, not the number announced: 3 announced with one byte there
  // gives 1, and 4000000000 with two bytes gives 2. No message comes from a packet without a 0x00,
  // with an empty text before it, or with bad UTF-8; the last must give null and not throw.
  const Case cases[] = {
      {std::string("{\"msg\":\"ok\",\"msg_id\":1,\"att\":3}\0abc", 35), true, 3},
      {std::string("{\"msg\":\"ok\",\"msg_id\":1,\"att\":3}\0a", 33), true, 1},
      {std::string("{\"msg\":\"ok\",\"msg_id\":1,\"att\":3}\0", 32), true, 0},
      {std::string("{\"msg\":\"ok\",\"msg_id\":1,\"att\":4000000000}\0ab", 43), true, 2},
      {std::string("{\"msg\":\"ok\",\"msg_id\":1}", 23), false, 0},
      {std::string("\0{}", 3), false, 0},
      {std::string("{", 1), false, 0},
      {std::string("{\"msg\":\"\xff\",\"msg_id\":1}\0", 24), false, 0},
  };
  for (const auto& c : cases) {
    Network::Packet packet(0);
    // Appended by size, since the rows have a 0x00 inside.
    packet.Append(c.bytes.data(), c.bytes.size());
    std::unique_ptr<JsonMsg> msg(JsonMsg::Create(packet, nullptr, nullptr));
    ASSERT_EQ(msg != nullptr, c.made) << c.bytes;
    if (!msg) continue;
    EXPECT_EQ(msg->AttachmentSize, c.attachment) << c.bytes;
    EXPECT_EQ(msg->Attachment.size(), c.attachment) << c.bytes;
  }
}

TEST(JsonMsgTest, ToStringGivesTheCompactText) {
  // The argument is the id being acknowledged; the message's own id is set separately, and the
  // text must keep the two apart.
  Network::JsonMsgAck ack(5);
  ack.MsgId = 6;
  EXPECT_EQ(ack.ToString(), L"{\"ack_msg_id\":5,\"msg\":\"ack\",\"msg_id\":6}");
}

}  // namespace

namespace {

// A message with a secret: the log text hides it, the frame keeps it.
class SecretMsg : public Network::JsonMsg {
 public:
  SecretMsg() : JsonMsg(L"secret") {}
  ErrInfo Serialize(JSON::Value& out) const override {
    // The common members go in first, then the secret is added to the same value, so it is part of
    // every frame.
    ErrInfo err = JsonMsg::Serialize(out);
    out[L"password"] = L"pw";
    return err;
  }

 protected:
  // Overwrites the member in the value made for the log; the method is const and the message keeps
  // its password.
  void ToLogForm(JSON::Value& value) const override { value[L"password"] = L"***"; }
};

TEST(JsonMsgTest, ToStringAppliesTheLogFormOnly) {
  SecretMsg msg;
  msg.MsgId = 3;
  EXPECT_EQ(msg.ToString(), L"{\"msg\":\"secret\",\"msg_id\":3,\"password\":\"***\"}");
  // Framed after `ToString`, so the real password here shows that the log form left nothing
  // behind.
  EXPECT_EQ(Frame(msg), std::string("{\"msg\":\"secret\",\"msg_id\":3,\"password\":\"pw\"}") + '\0');
}

}  // namespace
