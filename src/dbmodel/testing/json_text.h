// json_text.h
//
// Test helpers: JSON text to a value and back, so that cases read as the wire shows them.
//
//   JSON::Value v = testing_dbmodel::Json(LR"({"schedule_id":5})");
//   EXPECT_EQ(testing_dbmodel::Text(record), LR"({"schedule_id":5})");
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/json_value.h"

namespace testing_dbmodel {

inline JSON::Value Json(const std::wstring& text) {
  JSON::Value v;
  EXPECT_TRUE(JSON::Value::Parse(text, v)) << "bad test JSON";
  return v;
}

// The compact text of what the record writes into an empty object.
template <class R>
std::wstring Text(const R& record) {
  JSON::Value out;
  out.SetTypeObject();
  EXPECT_TRUE(record.Serialize(out).IsOk());
  return out.GetString();
}

// The short error text of reading `text` into `record`; empty on success.
template <class R>
std::wstring ReadError(R& record, const std::wstring& text) {
  ErrInfo err = record.Deserialize(Json(text));
  err.Silent();
  return err.GetErrorStr();
}

}  // namespace testing_dbmodel
