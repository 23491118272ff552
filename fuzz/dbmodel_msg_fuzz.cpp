// The first byte picks one of the 68 message classes, the rest is read as JSON into it. Beyond
// no crash: an accepted message written, read into a fresh object and written again gives the
// same text.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/json_value.h"
#include "dbmodel/msg/messages.h"

namespace {

// The catalogue's names and the one it leaves out, in the order of the seed texts.
const wchar_t* const kNames[] = {
    L"login", L"success_login_result", L"connected_db_msg", L"disconnected_db_msg", L"get_redundancy_mode_request",
    L"create_schedule_block", L"create_schedule_block_result", L"create_schedule_blocks",
    L"can_edit_schedule_block_request", L"can_edit_schedule_block_result", L"end_edit_schedule_block_request",
    L"end_edit_schedule_block_result", L"cancel_edit_schedule_block_request", L"select_schedule_blocks",
    L"select_schedule_blocks_info", L"select_schedule_blocks_by_ids", L"select_schedule_block_result",
    L"select_schedule_blocks_info_result", L"select_schedule_ddb_block", L"select_schedule_ddb_result",
    L"select_unique_schedule_elems", L"select_unique_schedule_elems_result", L"delete_schedule_block",
    L"subscribe_request", L"subscribe_result", L"unsubscribe_request", L"block_change_event",
    L"create_schedule_pattern", L"create_schedule_pattern_result", L"update_schedule_pattern",
    L"update_schedule_pattern_result", L"delete_schedule_pattern", L"select_schedule_patterns",
    L"select_schedule_patterns_result", L"elem_play_log_msg", L"subscribe_elem_play_info_request",
    L"subscribe_elem_play_info_result", L"unsubscribe_elem_play_info_request", L"elem_play_info_event",
    L"select_networks", L"select_networks_result", L"select_schedules", L"select_schedules_result",
    L"download_file_range", L"download_file_range_result", L"insert_or_update_settings_msg",
    L"insert_or_update_settings_result", L"append_settings_msg", L"append_settings_result", L"select_settings_by_key",
    L"select_settings_by_key_result", L"delete_settings", L"get_settings_time_modify",
    L"get_settings_time_modify_result", L"is_mync_master_request", L"is_mync_master_result",
    L"subscribe_settings_changes_request", L"subscribe_settings_changes_result",
    L"unsubscribe_settings_changes_request", L"settings_changed_event", L"service_settings_msg",
    L"service_settings_result_msg", L"change_redundancy_mode_request", L"get_redundancy_mode_result",
    L"subscribe_redundancy_state_request", L"unsubscribe_redundancy_state_request",
    L"redundancy_state_changed_event", L"subscribe_redundancy_state_result",
};
// The order of the table is part of the input format: moving or inserting a name changes which
// class the first byte of an already stored input selects. The assertion below stops the build
// when a name is added or dropped without the count being changed too.
constexpr size_t kCount = sizeof(kNames) / sizeof(kNames[0]);
static_assert(kCount == 68);

// Gives the caller ownership of a new, unfilled message. One class is made directly; for the other
// names the factory's raw pointer goes straight into a unique_ptr. A null from the factory is
// passed on, and the entry point treats it as a failure because each name in the table must be
// buildable.
std::unique_ptr<Network::JsonMsg> Build(const std::wstring& name) {
  if (name == Network::JsonMsgRedundancyStateSubscribeResult::NameString)
    return std::make_unique<Network::JsonMsgRedundancyStateSubscribeResult>();
  return std::unique_ptr<Network::JsonMsg>(Network::GetJsonBlockMsgFactory()->CreateJsonMsg(name));
}

// The written text, or empty when writing fails.
std::wstring Written(const Network::JsonMsg& msg) {
  JSON::Value out;
  ErrInfo err = msg.Serialize(out);
  err.Silent();
  // Empty text stands for failure. The first write is tested for it directly; a failing second
  // write shows up as a mismatch, since the first text is by then known not to be empty.
  return err.IsOk() ? out.GetString() : std::wstring();
}

}  // namespace

// libFuzzer calls this once before the first input, so the zone is set before a message converts a
// time.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "Europe/Berlin", 1);  // play times in a zone with repeated and skipped hours
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The remainder keeps the index inside the table: byte 2 and byte 70 both select
  // connected_db_msg.
  const std::wstring name = kNames[data[0] % kCount];
  JSON::Value in;
  try {
    // A one-byte input hands the parser an empty text. Only parsing sits inside the try block, so
    // an exception from building, reading or writing a message leaves the function and ends the
    // run as a finding.
    if (!JSON::Value::Parse(std::string(reinterpret_cast<const char*>(data) + 1, size - 1), in)) return 0;
  } catch (const std::exception&) {
    return 0;  // not UTF-8
  }
  auto msg = Build(name);
  if (!msg) std::abort();
  ErrInfo err = msg->Deserialize(in);
  err.Silent();
  // Refusing the JSON is a valid outcome; the round trip below binds accepted messages only.
  if (!err.IsOk()) return 0;

  const std::wstring first = Written(*msg);
  if (first.empty()) std::abort();
  JSON::Value again;
  if (!JSON::Value::Parse(first, again)) std::abort();
  // A fresh object starts without the first one's fields, so a value that was read but not written
  // cannot survive unnoticed. The comparison uses the first written text, not the input, whose
  // spacing or key order may differ.
  auto second = Build(name);
  ErrInfo read = second->Deserialize(again);
  read.Silent();
  if (!read.IsOk() || Written(*second) != first) std::abort();
  return 0;
}
