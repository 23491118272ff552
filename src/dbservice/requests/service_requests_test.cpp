// The service's own settings through the running service, and every stored-data request of
// the independent Python client.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "base/testing/wait_until.h"
#include "dbmodel/msg/service_msg.h"
#include "dbservice/requests/service_tcp_client.h"
#include "dbservice/testing/recording_connect.h"
#include "dbservice/testing/stored_data_fixture.h"

namespace VelmarDbService {
namespace {

using dbservice_testing::StoredDataFixture;
using dbservice_testing::WireClient;
using testing_settings::SettingsTree;

// The tests take two routes to the service. Two of them talk to a running service over its port,
// while the timeout test builds its own brain and calls a session directly. The expected texts are
// assembled from the live configuration and the media folder, since port, database name and path
// differ from run to run.
class ServiceRequestsTest : public StoredDataFixture {
 protected:
  std::string MediaPath(const std::string& name) const { return media.Path(name); }
};

TEST_F(ServiceRequestsTest, ServiceSettingsNeverCarryThePassword) {
  // A password that is easy to find is put into the configuration before the start, so that the
  // reply and the log can both be searched for it.
  Start([](ServiceConfigValue& cfg) { cfg.DbConfig.DbPassword = L"pw-Zq81"; });
  auto c = LoggedIn("c1");
  std::wstring root;  // the writer escapes "/"
  for (char ch : media.Root()) root += ch == '/' ? std::wstring(L"\\/") : std::wstring(1, static_cast<wchar_t>(ch));
  auto cfg = Config();
  // All other connection settings are returned as configured, but DbPassword must be present and
  // empty.
  EXPECT_EQ(Whole(Ask(*c, R"({"msg":"service_settings_msg","msg_id":2})", 2)),
            LR"({"ack_msg_id":2,"client_id":"","msg":"service_settings_result_msg","root_path":")" + root +
                LR"(","service_db_config":{"DbConnectionTimeout":2,"DbHost":"127.0.0.1","DbName":")" +
                cfg->DbConfig.DbName + LR"(","DbPassword":"","DbPort":)" + std::to_wstring(cfg->DbConfig.DbPort) +
                LR"(,"DbType":"Postgresql","DbUser":"postgres","Driver":""}})");
  EXPECT_EQ(Logged(L"pw-Zq81"), 0u);
}

// The settings come from the key store through the brain thread. While that thread is held,
// the read gives up after the brain's (here shortened) wait and the client hears "Reply
// timeout" instead of nothing; once it is free the same request is answered.
TEST_F(ServiceRequestsTest, ServiceSettingsAnswerReplyTimeoutWhenTheBrainThreadIsHeld) {
  // The brain is built by hand because its timing has to be changed before Init and Start. With
  // 250 ms the read gives up soon instead of holding the test for the normal wait.
  brain = std::make_unique<Brain>(Info(Config()));
  Core::BrainTiming timing;
  timing.syncCallTimeout = std::chrono::milliseconds(250);
  brain->SetTiming(timing);
  ASSERT_TRUE(brain->Init().Silent().IsOk());
  ASSERT_TRUE(brain->Start().IsOk());
  started = true;
  // No socket is involved: messages go straight to the session, and the recording connection keeps
  // the replies for the checks.
  auto session = ServiceTcpClient::Create(*brain, L"c1", VelmarDbServiceCommon::ClientType::None);
  auto conn = std::make_shared<dbservice_testing::RecordingConnect>();
  const auto request = std::make_shared<Network::JsonMsgServiceSettings>();

  std::promise<void> release;
  // The brain thread runs this function and stays in it until the promise is fulfilled, so work
  // queued behind it cannot start. The future is shared because a plain one could not be copied
  // along with the lambda.
  brain->DoVoidFuncAsync([held = release.get_future().share()] { held.wait(); });
  // The call runs on the test's own thread and comes back after the read has given up. Releasing
  // the brain thread any earlier would let the read succeed.
  session->HandleMessage(request, conn);
  release.set_value();
  // One request must lead to exactly one reply, also when it times out.
  ASSERT_EQ(conn->Count(), 1u);
  const JSON::Value timedOut = conn->Last();
  EXPECT_EQ(WireClient::Text(timedOut, L"msg"), L"error");
  EXPECT_EQ(WireClient::Text(timedOut, L"txt"), L"Reply timeout");
  EXPECT_EQ(WireClient::Number(timedOut, L"ack_msg_id"), static_cast<int64_t>(request->MsgId));

  // Asked again until answered: on a busy machine a read may give up once more.
  JSON::Value answer;
  const auto answered = [&] {
    session->HandleMessage(request, conn);
    answer = conn->Last();
    return WireClient::Text(answer, L"msg") != L"error";
  };
  testing_wait::WaitUntil(answered, std::chrono::seconds(30), std::chrono::microseconds(0));  // each ask waits itself
  EXPECT_EQ(WireClient::Text(answer, L"msg"), L"service_settings_result_msg") << "no settings within 30 s";
  session->Close();
}

// The independent Python client sends each request kind once; its replies are compared whole
// (numbers the database chooses are checked, then zeroed).
TEST_F(ServiceRequestsTest, ThePythonClientGetsEveryReplyAsSpecified) {
  // The file has ten characters, which is the total_file_size of 10 in the expected range reply.
  SettingsTree::Write(MediaPath("a.bin"), "0123456789");
  Start();
  // Error output is merged into the pipe, so a Python traceback ends up in the text that the
  // failed checks print.
  const std::string command = std::string("python3 ") + VELMAR_STORED_DATA_CLIENT_PY + " " + std::to_string(port) +
                              " " + MediaPath("a.bin") + " 2>&1";
  FILE* child = popen(command.c_str(), "r");
  ASSERT_NE(child, nullptr);
  std::vector<std::wstring> replies;
  std::string all;
  // The client prints each reply on a line of its own, and a line has to fit this buffer: fgets
  // would split a longer one into pieces that no longer parse.
  char line[65536];
  while (fgets(line, sizeof(line), child) != nullptr) {
    all += line;
    JSON::Value v;
    // Lines that are not JSON objects are left out of the comparison but stay in the collected
    // output for the failure message.
    if (!JSON::Value::Parse(std::string(line), v) || v.Type() != JSON::Object) continue;
    const int64_t ack = WireClient::Number(v, L"ack_msg_id");
    for (const wchar_t* chosen : {L"pattern_id", L"time_stamp"}) {
      // Just the replies to 17 and 19 carry numbers unknown beforehand. They must be above 0 and
      // are then replaced by 1, the value in the expected texts. The time stamps 1234 and 5 of
      // replies 11 and 12 are compared as they come.
      if ((ack != 17 && ack != 19) || !v.Find(chosen)) continue;  // the database's numbers
      EXPECT_GT(WireClient::Number(v, chosen), 0) << ack;
      v[chosen] = 1L;
    }
    replies.push_back(v.GetString());
  }
  // pclose waits for the client and returns its exit status, so a client that fails halfway is
  // reported here with its output, before the replies are compared.
  ASSERT_EQ(pclose(child), 0) << all;
  const std::wstring root = [&] {
    std::wstring r;
    for (char ch : media.Root()) r += ch == '/' ? std::wstring(L"\\/") : std::wstring(1, static_cast<wchar_t>(ch));
    return r;
  }();
  const auto cfg = Config();
  // The replies are compared by position, so this list has to follow the order in which the client
  // prints them; a new request needs its entry at the matching place.
  const std::vector<std::wstring> expected{
      LR"({"ack_msg_id":11,"client_id":"","msg":"insert_or_update_settings_result","result":true,"time_stamp":1234})",
      LR"({"ack_msg_id":12,"client_id":"","msg":"append_settings_result","result":true,"time_stamp":5})",
      LR"({"ack_msg_id":13,"client_id":"","msg":"select_settings_by_key_result"})",
      LR"({"TimeStamp":0,"ack_msg_id":14,"client_id":"","msg":"get_settings_time_modify_result"})",
      LR"({"ack_msg_id":15,"msg":"ok"})",
      LR"({"ack_msg_id":16,"code":0,"msg":"error","txt":"Failed to delete settings"})",
      LR"({"ack_msg_id":17,"client_id":"","msg":"insert_or_update_settings_result","result":true,"time_stamp":1})",
      LR"({"IsResourceOwner":true,"ack_msg_id":18,"client_id":"","msg":"is_mync_master_result"})",
      LR"({"ack_msg_id":19,"msg":"create_schedule_pattern_result","pattern_id":1,"time_stamp":1})",
      LR"({"ack_msg_id":20,"msg":"update_schedule_pattern_result","time_stamp":0})",
      LR"({"ack_msg_id":21,"client_id":"","msg":"select_schedule_patterns_result","patterns":[]})",
      LR"({"ack_msg_id":22,"msg":"ok"})",
      LR"({"ack_msg_id":23,"msg":"ok"})",
      LR"({"ack_msg_id":24,"client_id":"","msg":"service_settings_result_msg","root_path":")" + root +
          LR"(","service_db_config":{"DbConnectionTimeout":2,"DbHost":"127.0.0.1","DbName":")" + cfg->DbConfig.DbName +
          LR"(","DbPassword":"","DbPort":)" + std::to_wstring(cfg->DbConfig.DbPort) +
          LR"(,"DbType":"Postgresql","DbUser":"postgres","Driver":""}})",
      LR"({"ack_msg_id":25,"client_id":"","msg":"get_redundancy_mode_result","services_control":"Active"})",
      LR"({"ack_msg_id":26,"att":3,"att_hex":"323334","msg":"download_file_range_result","read_state":true,"total_file_size":10})",
      LR"({"ack_msg_id":27,"client_id":"","handle_id":1,"msg":"subscribe_settings_changes_result"})",
      LR"({"ack_msg_id":28,"msg":"ok"})",
      LR"({"ack_msg_id":29,"client_id":"","handle_id":2,"msg":"subscribe_elem_play_info_result"})",
      LR"({"ack_msg_id":30,"msg":"ok"})",
      LR"({"ack_msg_id":101,"client_id":"","msg":"get_redundancy_mode_result","services_control":"Active"})",
  };
  // A different count ends the test here, which also keeps the loop below from reading past the
  // end of the shorter list.
  ASSERT_EQ(replies.size(), expected.size()) << all;
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(replies[i], expected[i]) << i;
  EXPECT_EQ(SettingsTree::Read(tree.Root() + "/x/y"), "");  // the file went, its folder stays
  EXPECT_TRUE(std::filesystem::is_directory(tree.Root() + "/x/y"));
}

}  // namespace
}  // namespace VelmarDbService
