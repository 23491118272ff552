/*
 * Checks how the login messages treat incomplete or ill-typed input, and that the password is
 * masked in the log text alone. The table tests splice a JSON fragment into a whole message and
 * read it by name, so they cover the factory and the field tables together.
 */
#include "dbmodel/msg/login_msg.h"

#include <gtest/gtest.h>

#include "dbmodel/msg/testing/msg_text.h"

namespace {

using namespace Network;
using VelmarDbServiceCommon::ClientType;

TEST(LoginMsgTest, LoginReadsLeniently) {
  struct Case {
    const wchar_t* members;
    ClientType type;
    const wchar_t* login;
  };
  // A number is not taken as a client type, not even 1, the value of Vask, and a login of 5 reads
  // as empty. None of these fails the read.
  const Case cases[] = {
      {LR"("client_type":"Vask","login":"ed")", ClientType::Vask, L"ed"},
      {LR"("client_type":"vask")", ClientType::None, L""},  // names are case-sensitive
      {LR"("client_type":1,"login":5)", ClientType::None, L""},
      {LR"("password":null)", ClientType::None, L""},
  };
  for (const auto& c : cases) {
    auto msg = testing_msg::Read(std::wstring(LR"({"msg":"login","msg_id":1,)") + c.members + L"}");
    ASSERT_NE(msg, nullptr) << c.members;
    auto& login = dynamic_cast<JsonMsgLogin&>(*msg);
    EXPECT_EQ(login.client_type, c.type) << c.members;
    EXPECT_EQ(login.login, c.login) << c.members;
    EXPECT_EQ(login.password, L"") << c.members;
  }
  JsonMsgLogin unnamed;
  // The value 5 has no name, so an empty string is written; its JSON text is the two quotes.
  unnamed.client_type = static_cast<ClientType>(5);
  EXPECT_EQ(testing_msg::Json(testing_msg::Text(unnamed))[L"client_type"].GetString(), L"\"\"");
}

TEST(LoginMsgTest, ServerStateReadsLeniently) {
  struct Case {
    const wchar_t* state;
    Redundancy::ServicesControl want;
  };
  // Each state is present, so the read succeeds; an absent node would be an error instead.
  const Case cases[] = {
      {LR"({})", Redundancy::ServicesControl::Inactive},
      {LR"({"redundancy_mode":"Standby"})", Redundancy::ServicesControl::Standby},
      {LR"({"redundancy_mode":"Invalid"})", Redundancy::ServicesControl::Inactive},
      {LR"(3)", Redundancy::ServicesControl::Inactive},
  };
  for (const auto& c : cases) {
    auto msg = testing_msg::Read(std::wstring(LR"({"msg":"success_login_result","msg_id":1,"server_state":)") +
                                 c.state + L"}");
    ASSERT_NE(msg, nullptr) << c.state;
    EXPECT_EQ(dynamic_cast<JsonMsgSuccessLoginResult&>(*msg).server_state, c.want) << c.state;
  }
}

// The log shows no password; the wire keeps it.
TEST(LoginMsgTest, PasswordHiddenFromTheLogOnly) {
  JsonMsgLogin login;
  login.MsgId = 4;
  login.login = L"ed";
  login.password = L"pw-Ö1";
  EXPECT_EQ(login.ToString(),
            LR"({"client_id":"","client_type":"None","login":"ed","msg":"login","msg_id":4,"password":"***"})");
  // Taken after ToString from the same object, so it also shows that masking left the member
  // unchanged.
  EXPECT_EQ(testing_msg::Text(login),
            LR"({"client_id":"","client_type":"None","login":"ed","msg":"login","msg_id":4,"password":"pw-Ö1"})");
  login.password.clear();
  EXPECT_EQ(login.ToString(), testing_msg::Text(login));  // nothing to hide: an empty one stays
}

}  // namespace
