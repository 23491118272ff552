// Texts travel as sent: control characters and U+0000 escaped by the writer, a lone surrogate
// either carried through or refused by the frame, never cut or changed.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "dbmodel/msg/testing/msg_text.h"

namespace {

using namespace Network;

std::unique_ptr<JsonMsg> ThroughFrame(const JsonMsg& msg, ErrInfo& err) {
  Network::Packet packet(0);
  err = msg.ToPacket(packet, false);
  err.Silent();
  if (!err.IsOk()) return nullptr;
  return std::unique_ptr<JsonMsg>(JsonMsg::Create(packet, GetJsonBlockMsgFactory(), nullptr));
}

TEST(TextValuesTest, ControlCharactersAndNulTravelAsSent) {
  JsonMsgLogin login;
  login.login = std::wstring(L"a\0b\x01\x1F\x2028\"/\\z", 10);
  ErrInfo err(__func__, __FILE__, __LINE__);
  auto back = ThroughFrame(login, err);
  ASSERT_NE(back, nullptr) << err.GetErrorStr();
  EXPECT_EQ(dynamic_cast<JsonMsgLogin&>(*back).login, login.login);
  EXPECT_NE(testing_msg::Text(login).find(LR"(a\u0000b\u0001\u001F)"), std::wstring::npos);
}

TEST(TextValuesTest, LoneSurrogateIsNeverAltered) {
  JsonMsgSettingsDelete del;
  del.key = std::wstring(L"k") + static_cast<wchar_t>(0xD800);
  ErrInfo err(__func__, __FILE__, __LINE__);
  auto back = ThroughFrame(del, err);
  std::printf("lone surrogate: %s\n", back ? "carried as an escape" : "refused by the frame");
  if (back) {
    EXPECT_EQ(dynamic_cast<JsonMsgSettingsDelete&>(*back).key, del.key);
  } else {
    EXPECT_FALSE(err.IsOk());
  }
}

}  // namespace
