// The executable as installed: cmake --install into a temporary prefix, the service run as a
// process of its own over the test's database, driven by the independent python3 client.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>

#include "base/json_value.h"
#include "base/testing/temp_folder.h"
#include "base/utfconv.h"
#include "dbengine/testing/engine_fixture.h"
#include "dbengine/testing/pg_cluster.h"
#include "dbservice/service_config.h"
#include "dbservice/testing/service_process.h"
#include "dbservice/testing/wire_client.h"

namespace {

using dbservice_testing::ReadAll;
using dbservice_testing::WireClient;
using namespace std::chrono_literals;

// Every test gets its own install prefix, database and free port. SetUp stops short of writing the
// configuration or starting the process, so each test chooses what the service finds in storage
// and in the database before it calls Start().
class InstalledServiceTest : public ::testing::Test {
 protected:
  // An install error ends the set-up before a database is created, and gtest then skips the test
  // body.
  void SetUp() override {
    ASSERT_EQ(svc.InstallError(), "");
    bin = svc.Bin();
    db = pg.CreateDatabase();
    pg.ExecFile(db, testing_db::SqlFolder() + "/schema.sql");
    port = dbservice_testing::FreePort();
  }

  // "ServiceConfig" as the operator's file, written before the first start.
  void WriteServiceConfig() { svc.WriteStored("ServiceConfig", dbservice_testing::ServiceConfigJson(port, db, pg.Port())); }
  // Returns void because gtest's ASSERT macros can only be used in a function that returns
  // nothing.
  void Start() { ASSERT_TRUE(svc.Start()); }
  int WaitExit(std::chrono::milliseconds wait) { return svc.WaitExit(wait); }
  bool WaitOutput(const std::string& text, std::chrono::milliseconds wait = 60s) { return svc.WaitOutput(text, wait); }
  std::string Output() const { return svc.Output(); }

  // Must stay above svc, whose initializer takes its path from here; members are destroyed in
  // reverse, so svc goes before the folder.
  testing_fs::TempFolder tmp;
  dbservice_testing::ServiceProcess svc{tmp.Path("prefix")};
  // One cluster shared through Instance(), so a test that stops it has to start it again for the
  // tests that follow.
  testing_pg::PgCluster& pg = testing_pg::PgCluster::Instance();
  std::string bin, db;
  int port = 0;
};

// WriteServiceConfig() is left out on purpose: the service has to create its own settings, and
// these do not lead it to the test's database. The version then reads as 0 against the component's
// 1, and the process exits with 1 before it reports that it is working.
TEST_F(InstalledServiceTest, EmptyStorageGetsDefaultsAndNoDatabaseEndsWithOne) {
  Start();
  ASSERT_EQ(WaitExit(60s), 1) << Output();
  const std::string out = Output();
  EXPECT_NE(out.find("velmar-db-service brain Init() error: "), std::string::npos) << out;
  EXPECT_NE(out.find("Component version v:1 is not equals of db version v:0"), std::string::npos) << out;
  EXPECT_EQ(out.find("Working velmar-db-service"), std::string::npos) << out;
  JSON::Value stored;
  ASSERT_TRUE(JSON::Value::Parse(ReadAll(bin + "/storage/ServiceConfig-ServiceConfig.json"), stored));
  // The defaults, spelled out in the service-config test.
  JSON::Value defaults;
  // The expected text comes from the same class the service uses, so a changed default needs no
  // edit here.
  VelmarDbService::ServiceConfigValue().GetToJson(defaults);
  EXPECT_EQ(stored[L"value"].GetString(), defaults.GetString());
  struct stat st {};
  // A zero from stat only shows that the file exists; its contents are not compared.
  ASSERT_EQ(stat((bin + "/storage/CacheConfig-CacheConfig.json").c_str(), &st), 0);
}

TEST_F(InstalledServiceTest, OtherDatabaseVersionEndsWithOne) {
  // Changed after the schema is loaded and before the start, so the service does reach this
  // database and refuses it for its version alone: 2 against 1.
  pg.Exec(db, "update components set veri = 2");
  WriteServiceConfig();
  Start();
  ASSERT_EQ(WaitExit(60s), 1) << Output();
  EXPECT_NE(Output().find("Component version v:1 is not equals of db version v:2"), std::string::npos);
  EXPECT_EQ(Output().find("Working velmar-db-service"), std::string::npos);
}

// A service killed in the middle of a batch leaves the marker set, and the next start takes the
// copies. Settings written as the tests write them between two starts are still the ones served.
TEST_F(InstalledServiceTest, SettingsWrittenAfterABatchWasCutAreServed) {
  WriteServiceConfig();
  Start();
  ASSERT_TRUE(WaitOutput("Working velmar-db-service")) << Output();
  // SIGKILL cannot be handled, so no shutdown code runs and storage stays as it was at that
  // moment.
  svc.Kill(SIGKILL);
  dbservice_testing::WriteAll(bin + "/storage/copy/_transaction.state", "{ \"transaction\": true }");
  // A new port tells the two configurations apart: a listener on it shows that the settings
  // written last were used, while older ones would name the previous port.
  port = dbservice_testing::FreePort();
  WriteServiceConfig();
  Start();
  ASSERT_TRUE(WaitOutput("Working velmar-db-service")) << Output();
  std::string refused;
  EXPECT_TRUE(dbservice_testing::ConnectWhenListening(port, &refused)) << refused << "\n" << Output();
}

TEST_F(InstalledServiceTest, ServesThePythonClientAndStopsOnSigterm) {
  // The schedules refer to networks 1 and 2, which relies on ids counting from 1 in a fresh
  // database. The two networks and three schedules are the counts expected from the replies below.
  pg.Exec(db,
          "insert into networks (name) values ('North'), ('South');"
          "insert into schedules (name, network_id) values ('N1', 1), ('S1', 2), ('S2', 2);");
  WriteServiceConfig();
  Start();
  ASSERT_TRUE(WaitOutput("Working velmar-db-service")) << Output();
  const std::string command = std::string("python3 ") + VELMAR_JSON_CLIENT_PY + " service " + std::to_string(port) +
                              " 2>&1";
  FILE* child = popen(command.c_str(), "r");
  ASSERT_NE(child, nullptr);
  std::vector<JSON::Value> replies;
  char line[65536];
  std::string all;
  // Each line that parses as JSON counts as a reply; other output, stderr included, is kept only
  // in the text shown on failure.
  while (fgets(line, sizeof(line), child) != nullptr) {
    all += line;
    JSON::Value v;
    if (JSON::Value::Parse(std::string(line), v)) replies.push_back(v);
  }
  // pclose waits for the client and returns its exit status, so zero means the script itself also
  // succeeded.
  ASSERT_EQ(pclose(child), 0) << all;
  ASSERT_EQ(replies.size(), 7u) << all;
  // The message id is only required to be positive, then removed so that the rest can be compared
  // as exact text.
  JSON::Value login = replies[0];
  EXPECT_GT(WireClient::Number(login, L"msg_id"), 0);
  login.Delete(L"msg_id");
  EXPECT_EQ(login.GetString(), L"{\"ack_msg_id\":1,\"client_id\":\"\",\"msg\":\"success_login_result\","
                               L"\"server_state\":{\"redundancy_mode\":\"Active\"}}");
  // The login was request 1, so the reply at index i answers request i + 1: index 1 acknowledges
  // 2, index 5 acknowledges 6.
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(WireClient::Number(replies[i], L"ack_msg_id"), i + 1);
    EXPECT_EQ(replies[i][L"networks"].ArraySize(), 2u);
  }
  // All three schedules are expected, one from the first network and two from the second.
  EXPECT_EQ(replies[6][L"schedules"].ArraySize(), 3u);

  const auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(svc.Pid(), SIGTERM), 0);
  // The delay is printed for information; the only limit on it is the 60 s default wait.
  ASSERT_TRUE(WaitOutput("Stopping velmar-db-service")) << Output();
  std::printf("stop began within %lld ms of SIGTERM\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - asked)
                                         .count()));
  ASSERT_EQ(WaitExit(60s), 0) << Output();
  const std::string out = Output();
  const size_t signal = out.find("Signal received: SIGTERM");
  const size_t stopping = out.find("Stopping velmar-db-service");
  const size_t stopped = out.find("Stopped velmar-db-service");
  ASSERT_NE(signal, std::string::npos) << out;
  EXPECT_LT(signal, stopping);
  EXPECT_LT(stopping, stopped);
  EXPECT_EQ(out.find("pelur"), std::string::npos);  // the word never reaches the log
  EXPECT_EQ(out.find("ThreadSanitizer"), std::string::npos) << out;  // a sanitizer build reports here
}

TEST_F(InstalledServiceTest, DatabaseLossAndReturnReachTheClient) {
  WriteServiceConfig();
  Start();
  ASSERT_TRUE(WaitOutput("Working velmar-db-service")) << Output();
  const std::string command =
      std::string("python3 ") + VELMAR_JSON_CLIENT_PY + " watch " + std::to_string(port) + " 2 2>&1";
  FILE* child = popen(command.c_str(), "r");
  ASSERT_NE(child, nullptr);
  char line[4096];
  // Blocks until the client prints a line. At end of output, or on a line that is not JSON, it
  // returns a value without the expected message, so the comparison fails and does not hang. The
  // raw text stays in line for the failure output.
  const auto next = [&] {
    JSON::Value v;
    if (fgets(line, sizeof(line), child) != nullptr) JSON::Value::Parse(std::string(line), v);
    return v;
  };
  // Read before the database is stopped, so the client is already logged in when the loss is
  // announced.
  EXPECT_EQ(WireClient::Text(next(), L"msg"), L"success_login_result");
  const auto stopped = std::chrono::steady_clock::now();
  pg.Stop();
  JSON::Value lost = next();
  std::printf("disconnected_db_msg %lld ms after the database stopped (time-out 2 s + 1 s check)\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped).count()));
  EXPECT_EQ(WireClient::Text(lost, L"msg"), L"disconnected_db_msg") << line;
  EXPECT_GT(WireClient::Number(lost, L"msg_id"), 0);
  EXPECT_EQ(WireClient::Text(lost, L"client_id"), L"");
  // Brings the database back for this client and also for later tests, which use the same cluster.
  pg.Start();
  EXPECT_EQ(WireClient::Text(next(), L"msg"), L"connected_db_msg") << line;
  EXPECT_EQ(pclose(child), 0);
}

}  // namespace
