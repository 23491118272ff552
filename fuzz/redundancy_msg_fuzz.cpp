// The first byte picks one of the three peer messages, the rest is read as JSON into it.
// Beyond no crash: an accepted message written, read into a fresh object and written again
// gives the same text; a "storage" message's text written item by item is the tree's.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/json_value.h"
#include "redundancy/redundancy_msg.h"
#include "storage/testing/test_values.h"

namespace {

const wchar_t* const kNames[] = {L"redundancy", L"storage", L"go_standby"};
constexpr size_t kCount = sizeof(kNames) / sizeof(kNames[0]);

std::unique_ptr<Network::JsonMsg> Build(const std::wstring& name) {
  return std::unique_ptr<Network::JsonMsg>(Network::RedundancyMsg::_globalJsonMsgFactory.CreateJsonMsg(name));
}

std::wstring Written(const Network::JsonMsg& msg) {
  JSON::Value out;
  ErrInfo err = msg.Serialize(out);
  err.Silent();
  return err.IsOk() ? out.GetString() : std::wstring();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::wstring name = kNames[data[0] % kCount];
  JSON::Value in;
  try {
    if (!JSON::Value::Parse(std::string(reinterpret_cast<const char*>(data) + 1, size - 1), in)) return 0;
  } catch (const std::exception&) {
    return 0;  // not UTF-8
  }
  auto msg = Build(name);
  if (!msg) std::abort();
  // As the message layer does: only objects reach Deserialize, and the base's exception for
  // a missing "msg_id" ends the reading.
  if (in.Type() != JSON::Object) return 0;
  try {
    ErrInfo err = msg->Deserialize(in);
    err.Silent();
    if (!err.IsOk()) return 0;
  } catch (const std::exception&) {
    return 0;
  }

  JSON::Value out;
  ErrInfo written = msg->Serialize(out);
  written.Silent();
  if (!written.IsOk()) std::abort();
  const std::wstring first = out.GetString();
  auto back = Build(name);
  ErrInfo reread = back->Deserialize(out);
  reread.Silent();
  if (!reread.IsOk()) std::abort();
  if (Written(*back) != first) std::abort();
  if (auto* storage = dynamic_cast<const Network::RedundancyMsg::JsonMsgStorage*>(msg.get())) {
    std::string streamed;
    ErrInfo wrote = storage->WriteUtf8(streamed, storage->GetStorageData());
    wrote.Silent();
    if (!wrote.IsOk() || streamed != out.GetUtf8String()) std::abort();
  }
  return 0;
}
