/*
 * Feeds byte streams to the splitter in pieces and compares what comes out as lists of strings.
 * `Feed` plays the read loop of a connection: it passes each piece on until it is used up, notes
 * every delivery or error, and stops at a fatal one. One test demands the same list for many ways
 * of cutting one stream, through both overloads; the others probe texts and attachments at and
 * past their bounds.
 */
#include "jsonmsg/json_msg_stream_parser.h"

#include <gtest/gtest.h>

#include "jsonmsg/json_msg.h"

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Network::JsonMsgStreamParser;

// What the splitter made of a stream: delivered texts with their attachments, and errors.
struct Outcome {
  std::vector<std::string> events;
  bool ended = false;
  size_t maxBuffered = 0;
  int flat = 0;  // delivered as messages
  // Leaves out `maxBuffered` and `flat`, which depend on the cuts and on the overload, so that
  // runs fed differently can still compare equal.
  bool operator==(const Outcome& o) const { return events == o.events && ended == o.ended; }
};

// `flat`: through the overload that reads flat texts straight into their message.
Outcome Feed(JsonMsgStreamParser& splitter, const std::string& stream, const std::vector<size_t>& cuts,
             bool flat = false) {
  Outcome out;
  size_t begin = 0;
  // The cuts are ascending offsets into the stream; its end is added so that the last piece is fed
  // too.
  std::vector<size_t> ends = cuts;
  ends.push_back(stream.size());
  for (size_t end : ends) {
    const char* data = stream.data() + begin;
    size_t size = end - begin;
    begin = end;
    // One piece may hold several messages, and each call stops after one of them, so the rest goes
    // in again. After a fatal error the remaining bytes are dropped.
    while (size > 0 && !out.ended) {
      ErrInfo err(__func__, __FILE__, __LINE__);
      err.Silent();
      const JSON::Value* value = nullptr;
      // The outputs are new for each call, so whatever they hold afterwards came from that call.
      std::unique_ptr<Network::JsonMsg> message;
      std::vector<char> attachment;
      const size_t used = flat ? splitter.ConsumeUtf8Stream(data, size, err, value, message, attachment)
                               : splitter.ConsumeUtf8Stream(data, size, err, value, attachment);
      data += used;
      size -= used;
      out.maxBuffered = std::max(out.maxBuffered, splitter.BufferedBytes());
      if (!err.IsOk()) {
        out.events.push_back("error " + std::string(err.GetErrorStr().begin(), err.GetErrorStr().end()));
        out.ended = splitter.IsFatal();
      }
      if (message) {
        ++out.flat;
        // The same wording as for a value below, so a text gives the same event whichever way it
        // was read.
        out.events.push_back("msg " + std::to_string(message->MsgId) + " att " +
                             std::string(attachment.begin(), attachment.end()));
      }
      if (value) {
        out.events.push_back(value->Find(L"msg") ? "msg " + std::to_string(static_cast<long>((*value)[L"msg_id"])) +
                                                        " att " + std::string(attachment.begin(), attachment.end())
                                                  : "value");
      }
    }
  }
  return out;
}

// The 0x00 is added as a counted string, because a literal passed as a plain pointer would end
// before it.
std::string Z(const std::string& text) { return text + std::string(1, '\0'); }

// The attachment "abc" stands bare, without a 0x00, since its length comes from "att". The stream
// also holds broken JSON, a two-byte character, a byte that is not UTF-8 and a negative "att",
// each followed by a good text that must still arrive.
const std::string kStream = Z("{\"msg\":\"ok\",\"msg_id\":1}") + Z("{\"att\":3,\"msg\":\"x\",\"msg_id\":2}") + "abc" +
                            Z("{bad") + Z("{\"msg\":\"ok\",\"msg_id\":3,\"t\":\"\xc3\xa9\"}") + Z("{\"msg\":\"\xff\"}") +
                            Z("{\"msg\":\"ok\",\"msg_id\":4}") + Z("{\"att\":-1,\"msg\":\"ok\",\"msg_id\":5}") +
                            Z("{\"msg\":\"ok\",\"msg_id\":6}");
// A negative "att" drops its own text only: the next text is read as usual.
const std::vector<std::string> kExpected = {"msg 1 att ",        "msg 2 att abc",
                                            "error Parse error", "msg 3 att ",
                                            "error Parse error", "msg 4 att ",
                                            "error Attachment size is less than 0", "msg 6 att "};

TEST(JsonMsgStreamParserTest, SameDeliveriesWhateverTheCuts) {
  JsonMsgStreamParser whole(nullptr);
  const Outcome reference = Feed(whole, kStream, {});
  EXPECT_EQ(reference.events, kExpected);
  // Read flat, the plain "ok" texts come as messages, the others as values, and nothing else changes.
  JsonMsgStreamParser flatWhole(nullptr);
  const Outcome flat = Feed(flatWhole, kStream, {}, true);
  EXPECT_EQ(flat, reference);
  // These are the messages 1, 4 and 6. Message 2 carries an attachment and message 3 a character
  // outside ASCII, so both come as values.
  EXPECT_EQ(flat.flat, 3);
  for (bool readFlat : {false, true}) {
    // Tries each single cut, so some fall inside the two-byte character, inside the attachment and
    // on either side of a 0x00.
    for (size_t cut = 1; cut < kStream.size(); ++cut) {
      JsonMsgStreamParser splitter(nullptr);
      EXPECT_EQ(Feed(splitter, kStream, {cut}, readFlat), reference) << "cut at " << cut << " flat " << readFlat;
    }
    std::vector<size_t> everyByte;
    for (size_t i = 1; i < kStream.size(); ++i) everyByte.push_back(i);
    JsonMsgStreamParser byteByByte(nullptr);
    EXPECT_EQ(Feed(byteByByte, kStream, everyByte, readFlat), reference);
    // The fixed seed repeats the same cuts on each run of the test; the pieces are 1 to 9 bytes
    // long.
    std::mt19937 random(7);
    for (int run = 0; run < 50; ++run) {
      std::vector<size_t> cuts;
      for (size_t at = random() % 9 + 1; at < kStream.size(); at += random() % 9 + 1) cuts.push_back(at);
      JsonMsgStreamParser splitter(nullptr);
      EXPECT_EQ(Feed(splitter, kStream, cuts, readFlat), reference) << "run " << run << " flat " << readFlat;
    }
  }
}

TEST(JsonMsgStreamParserTest, BoundsEndTheConnection) {
  struct Case { std::string stream; size_t maxText; uint64_t maxAtt; std::string error; };
  const std::string big(16u << 20, 'a');
  // 268435457 is one more than the 256 MiB bound, and 3000000000 is also past the signed 32-bit
  // range. The quoted text is two bytes too long because of its quotes, the one of spaces a single
  // byte.
  const Case cases[] = {
      {Z("{\"msg\":\"x\",\"msg_id\":1,\"att\":3000000000}"), Network::kMaxJsonText, Network::kMaxAttachment,
       "error Attachment size is too big"},
      {Z("{\"msg\":\"x\",\"msg_id\":1,\"att\":268435457}"), Network::kMaxJsonText, Network::kMaxAttachment,
       "error Attachment size is too big"},
      {Z("{\"msg\":\"x\",\"msg_id\":1,\"att\":1}") + "a", Network::kMaxJsonTextBeforeLogin,
       Network::kMaxAttachmentBeforeLogin, "error Attachment size is too big"},
      {"\"" + big + "\"", Network::kMaxJsonText, Network::kMaxAttachment, "error JSON text is too long"},
      {std::string(64u << 10, ' ') + "1", Network::kMaxJsonTextBeforeLogin, 0, "error JSON text is too long"},
  };
  for (const auto& c : cases) {
    JsonMsgStreamParser splitter(nullptr, c.maxText, c.maxAtt);
    // The "ok" text behind each case must not be delivered, hence exactly one event. The cut in
    // the middle makes the bound hold across two calls.
    const Outcome out = Feed(splitter, c.stream + Z("{\"msg\":\"ok\",\"msg_id\":9}"), {c.stream.size() / 2});
    ASSERT_EQ(out.events.size(), 1u) << c.error;
    EXPECT_EQ(out.events[0], c.error);
    EXPECT_TRUE(out.ended) << c.error;
    EXPECT_LE(out.maxBuffered, c.maxText) << c.error;
  }
}

TEST(JsonMsgStreamParserTest, ExactlyTheBoundPasses) {
  // The fixed part of the text takes 30 bytes, 28 before the filler and 2 after it, so the text
  // has exactly 65536 bytes and the 0x00 is not counted.
  const std::string text = Z("{\"msg\":\"ok\",\"msg_id\":1,\"p\":\"" + std::string((64u << 10) - 30, 'a') + "\"}");
  ASSERT_EQ(text.size(), (64u << 10) + 1);
  JsonMsgStreamParser before(nullptr, Network::kMaxJsonTextBeforeLogin, 0);
  EXPECT_EQ(Feed(before, text, {100}).events, std::vector<std::string>{"msg 1 att "});
  JsonMsgStreamParser longer(nullptr, Network::kMaxJsonTextBeforeLogin, 0);
  // One brace more makes 65537 bytes, which is fatal under the bound before login.
  EXPECT_TRUE(Feed(longer, "{" + text, {}).ended);
  JsonMsgStreamParser after(nullptr);
  // `substr(28)` starts at the filler, so this is the same text with one more 'a': too long before
  // login, but accepted under the default bound.
  EXPECT_EQ(Feed(after, "{\"msg\":\"ok\",\"msg_id\":1,\"p\":\"a" + text.substr(28), {}).events,
            std::vector<std::string>{"msg 1 att "});
}

}  // namespace
