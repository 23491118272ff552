/*
 * Pins down how the schedule-block messages read and write JSON: lenient scalars, full unsigned
 * 64-bit numbers, first-wins edit maps, and collections that may be empty or repeated. Most tests
 * parse a literal through ReadAs and compare members; some then serialize the message and compare
 * the text, which also fixes key order and defaults. The last test reads a request of nearly four
 * mebibytes and reports the memory used.
 */
#include "dbmodel/msg/block_msg.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <string>

#include "dbmodel/msg/testing/msg_text.h"

namespace {

using namespace Network;

// Uses EXPECT because gtest's ASSERT macros return void and cannot be used in a function with a
// result. After a failure the caller therefore still gets the message, perhaps only partly filled.
template <class M>
M ReadAs(const std::wstring& text) {
  M msg;
  ErrInfo err = msg.Deserialize(testing_msg::Json(text));
  err.Silent();
  EXPECT_TRUE(err.IsOk()) << text << ": " << err.GetErrorStr();
  return msg;
}

TEST(BlockMsgTest, ScalarsReadLeniently) {
  // In turn: a string, a negative number, one past the 32-bit maximum, a fraction, and no key.
  // Each must read without an error and leave 0.
  const wchar_t* cases[] = {
      LR"({"msg":"cancel_edit_schedule_block_request","msg_id":1,"block_id":"7"})",
      LR"({"msg":"cancel_edit_schedule_block_request","msg_id":1,"block_id":-1})",
      LR"({"msg":"cancel_edit_schedule_block_request","msg_id":1,"block_id":4294967296})",
      LR"({"msg":"cancel_edit_schedule_block_request","msg_id":1,"block_id":7.5})",
      LR"({"msg":"cancel_edit_schedule_block_request","msg_id":1})",
  };
  for (const wchar_t* text : cases)
    EXPECT_EQ(ReadAs<JsonMsgScheduleBlockCancelEditRequest>(text).block_id, 0u) << text;
  // The 64-bit counterpart of the -1 case above: here the bits are taken over, giving the largest
  // value instead of 0.
  EXPECT_EQ(ReadAs<JsonMsgUnSubscribe>(LR"({"msg":"unsubscribe_request","msg_id":1,"handle_id":-1})").handle_id,
            UINT64_MAX);  // the full 64 bits, as sent
}

// Stamps and handles are unsigned 64-bit: a client may send any of them as a positive number.
TEST(BlockMsgTest, UnsignedNumbersAboveTheSignedRangeReadWhole) {
  // 2^64 - 1, spelled as text because it has to be spliced into the JSON literals.
  const std::wstring max = L"18446744073709551615";
  auto begin = ReadAs<JsonMsgScheduleBlockBeginEditRequest>(
      LR"({"msg":"can_edit_schedule_block_request","msg_id":1,"blocks_info":[{"block_id":9,"time_stamp":)" + max +
      L"}]}");
  // Stops the test on a wrong size, since at(9) would throw if the entry were missing.
  ASSERT_EQ(begin.blocks_info.size(), 1u);
  EXPECT_EQ(begin.blocks_info.at(9).time_stamp, UINT64_MAX);
  // The stamp is 2^63, the first value a signed 64-bit number cannot hold.
  auto end = ReadAs<JsonMsgScheduleBlockEndEditRequest>(
      LR"({"msg":"end_edit_schedule_block_request","msg_id":1,"blocks":[{"block_id":9,"time_stamp":)"
      L"9223372036854775808}]})");
  ASSERT_EQ(end.blocks.size(), 1u);
  EXPECT_EQ(end.blocks.at(9).time_stamp, 9223372036854775808ull);
  EXPECT_EQ(ReadAs<JsonMsgUnSubscribe>(LR"({"msg":"unsubscribe_request","msg_id":1,"handle_id":)" + max + L"}")
                .handle_id,
            UINT64_MAX);
  // A 32-bit id does not take the 64-bit number: it reads as absent, not cut.
  EXPECT_EQ(ReadAs<JsonMsgScheduleBlockCancelEditRequest>(
                LR"({"msg":"cancel_edit_schedule_block_request","msg_id":1,"block_id":)" + max + L"}")
                .block_id,
            0u);
}

TEST(BlockMsgTest, EditMapsKeepTheFirstAndWriteInIdOrder) {
  // Id 9 comes twice with stamps 1 and 3 and before id 3, so one input checks both the duplicate
  // rule and the output order.
  auto msg = ReadAs<JsonMsgScheduleBlockBeginEditRequest>(
      LR"({"msg":"can_edit_schedule_block_request","msg_id":1,"blocks_info":[)"
      LR"({"block_id":9,"time_stamp":1},{"block_id":3,"time_stamp":2},{"block_id":9,"time_stamp":3}]})");
  ASSERT_EQ(msg.blocks_info.size(), 2u);
  EXPECT_EQ(msg.blocks_info.at(9).time_stamp, 1u);
  JSON::Value out;
  ASSERT_TRUE(msg.Serialize(out).IsOk());
  // "schedule_id" was not in the input but is written as 0: defaults are written out, not skipped.
  EXPECT_EQ(out[L"blocks_info"].GetString(),
            LR"([{"block_id":3,"schedule_id":0,"time_stamp":2},{"block_id":9,"schedule_id":0,"time_stamp":1}])");

  // The result is keyed by the id of the record's block.
  auto result = ReadAs<JsonMsgScheduleBlockBeginEditResult>(
      LR"({"msg":"can_edit_schedule_block_result","msg_id":1,"block_results":[)"
      LR"({"block":{"block_id":4},"result":"Fail"},{"block":{"block_id":4},"result":"Success"}]})");
  // Both records name block 4, so the "Success" that follows "Fail" is dropped.
  ASSERT_EQ(result.block_results.size(), 1u);
  EXPECT_EQ(result.block_results.at(4).result, VelmarDbServiceCommon::BeginEditBlockState::Fail);
}

TEST(BlockMsgTest, CollectionsEmptySetsAndRepeats) {
  // Also shows that "schedule_id" may be absent without failing the read.
  auto del = ReadAs<JsonMsgScheduleBlockDelete>(LR"({"msg":"delete_schedule_block","msg_id":1,"block_ids":[5,5]})");
  EXPECT_EQ(del.block_ids, (std::vector<uint32_t>{5, 5}));
  EXPECT_TRUE(ReadAs<JsonMsgScheduleBlockDelete>(LR"({"msg":"delete_schedule_block","msg_id":1,"block_ids":[]})")
                  .block_ids.empty());

  auto elems = ReadAs<JsonMsgSelectUniqueScheduleElemsResult>(
      LR"({"msg":"select_unique_schedule_elems_result","msg_id":1,"unique_elems":["b","a","b"]})");
  EXPECT_EQ(elems.unique_elems, (std::set<std::wstring>{L"a", L"b"}));
  JSON::Value out;
  ASSERT_TRUE(elems.Serialize(out).IsOk());
  EXPECT_EQ(out[L"unique_elems"].GetString(), LR"(["a","b"])");

  // Reading again starts from an empty collection.
  JsonMsgScheduleBlockSelectResult select;
  // Two empty blocks without ids: a list keeps both, where an edit map would merge records with
  // equal ids.
  const auto twice = testing_msg::Json(LR"({"msg":"select_schedule_block_result","msg_id":1,"blocks":[{},{}]})");
  ASSERT_TRUE(select.Deserialize(twice).IsOk());
  ASSERT_TRUE(select.Deserialize(twice).IsOk());
  EXPECT_EQ(select.blocks.size(), 2u);

  auto ddb = ReadAs<JsonMsgSelectScheduleDdbBlock>(LR"({"msg":"select_schedule_ddb_block","msg_id":1,"block_filter":{}})");
  EXPECT_EQ(ddb.block_filter.ddb_owner, L"");
  auto ddbResult = ReadAs<JsonMsgSelectScheduleDdbBlockResult>(LR"({"msg":"select_schedule_ddb_result","msg_id":1,"block":{}})");
  EXPECT_TRUE(ddbResult.block.IsEmpty());
}

// A client that floods one request with empty blocks is read without a crash.
TEST(BlockMsgTest, FourMebibytesOfEmptyBlocks) {
  // Starts with one block and no comma, so the loop can add ",{}" each time; count begins at 1 for
  // it.
  std::string text = R"({"msg":"create_schedule_blocks","msg_id":1,"blocks":[{})";
  // Reserving the full size up front keeps string regrowth from adding to the peak memory measured
  // below.
  text.reserve(4u << 20);
  size_t count = 1;
  // The 5 covers the 3 characters added now and the 2 that close the text, so the result stays
  // below 4194304 bytes.
  for (; text.size() + 5 < (4u << 20); ++count) text += ",{}";
  text += "]}";
  JSON::Value in;
  ASSERT_TRUE(JSON::Value::Parse(text, in));
  JsonMsgScheduleBlocksCreate msg;
  ASSERT_TRUE(msg.Deserialize(in).IsOk());
  EXPECT_EQ(msg.blocks.size(), count);
  rusage usage{};
  // Linux gives ru_maxrss in kilobytes, hence the factor 1024. It is the peak of the whole
  // process, earlier tests included, so it is printed and not checked.
  getrusage(RUSAGE_SELF, &usage);
  std::printf("create_schedule_blocks: %zu blocks, peak RSS %.1f bytes per text byte\n", msg.blocks.size(),
              static_cast<double>(usage.ru_maxrss) * 1024 / static_cast<double>(text.size()));
}

}  // namespace
