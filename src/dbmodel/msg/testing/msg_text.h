// msg_text.h
//
// Test helpers for messages: build any of the 68 classes by wire name, read a message from its
// JSON text, write one to text, and read the fixture files line by line.
//
//   auto msg = testing_msg::Read(LR"({"msg":"select_networks","msg_id":1})");
//   EXPECT_EQ(testing_msg::Text(*msg), ...);
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/json_value.h"
#include "dbmodel/msg/messages.h"

namespace testing_msg {

// The catalogue's class for the name, or the one class the catalogue leaves out.
inline std::unique_ptr<Network::JsonMsg> Build(const std::wstring& name) {
  if (name == Network::JsonMsgRedundancyStateSubscribeResult::NameString)
    return std::make_unique<Network::JsonMsgRedundancyStateSubscribeResult>();
  return std::unique_ptr<Network::JsonMsg>(Network::GetJsonBlockMsgFactory()->CreateJsonMsg(name));
}

inline JSON::Value Json(const std::wstring& text) {
  JSON::Value v;
  EXPECT_TRUE(JSON::Value::Parse(text, v)) << "bad test JSON";
  return v;
}

// The message named by "msg", read from the text; null when building or reading fails.
inline std::unique_ptr<Network::JsonMsg> Read(const std::wstring& text, std::wstring* error = nullptr) {
  JSON::Value in = Json(text);
  const JSON::Value* name = in.Find(L"msg");
  if (!name) return nullptr;
  auto msg = Build(static_cast<const std::wstring&>(*name));
  if (!msg) return nullptr;
  ErrInfo err = msg->Deserialize(in);
  err.Silent();
  if (error) *error = err.GetErrorStr();
  return err.IsOk() ? std::move(msg) : nullptr;
}

// The error text of reading `text` into a fresh message of its name; empty on success.
inline std::wstring ReadError(const std::wstring& text) {
  std::wstring error;
  Read(text, &error);
  return error;
}

inline std::wstring Text(const Network::JsonMsg& msg) {
  JSON::Value out;
  out.SetTypeObject();
  ErrInfo err = msg.Serialize(out);
  err.Silent();
  EXPECT_TRUE(err.IsOk()) << err.GetErrorStr();
  return out.GetString();
}

// The error text of writing the message; empty on success.
inline std::wstring WriteError(const Network::JsonMsg& msg) {
  JSON::Value out;
  out.SetTypeObject();
  ErrInfo err = msg.Serialize(out);
  err.Silent();
  return err.GetErrorStr();
}

// The lines of a file under the message test data.
inline std::vector<std::string> Lines(const char* file) {
  std::ifstream in(std::filesystem::path(VELMAR_MSG_TESTDATA) / file, std::ios::binary);
  EXPECT_TRUE(in.good()) << file;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace testing_msg
