// The executable as installed: cmake --install into a temporary prefix, the service run as a
// process of its own over the test's database, driven by the independent python3 client.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/json_value.h"
#include "base/testing/temp_folder.h"
#include "base/utfconv.h"
#include "dbengine/testing/engine_fixture.h"
#include "dbengine/testing/pg_cluster.h"
#include "dbservice/testing/wire_client.h"

extern char** environ;

namespace {

using dbservice_testing::WireClient;
using namespace std::chrono_literals;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteAll(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

class InstalledServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prefix = tmp.Path("prefix");
    const std::string install = "cmake --install " VELMAR_BUILD_DIR " --prefix " + prefix + " >" +
                                tmp.Path("install.log") + " 2>&1";
    ASSERT_EQ(std::system(install.c_str()), 0) << ReadAll(tmp.Path("install.log"));
    bin = prefix + "/bin";
    WriteAll(bin + "/velmar_db_service.log_settings.json",
             "{\"LogFolderPath\":\"" + tmp.Root() + "\",\"LoggingLevel\":2}");
    db = pg.CreateDatabase();
    pg.ExecFile(db, testing_db::SqlFolder() + "/schema.sql");
    port = dbservice_testing::FreePort();
  }
  void TearDown() override {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  // "ServiceConfig" as the operator's file, written before the first start.
  void WriteServiceConfig() {
    mkdir((bin + "/storage").c_str(), 0700);
    WriteAll(bin + "/storage/ServiceConfig-ServiceConfig.json",
             "{\"key\":\"ServiceConfig\",\"type\":\"ServiceConfig\",\"value\":{\"TcpServerPort\":" +
                 std::to_string(port) + ",\"DbType\":\"Postgresql\",\"DbName\":\"" + db +
                 "\",\"DbUser\":\"postgres\",\"DbHost\":\"127.0.0.1\",\"DbPort\":" + std::to_string(pg.Port()) +
                 "}}");
  }

  void Start() {
    const std::string exe = bin + "/velmar_db_service";
    const std::string out = Out();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const char* argv[] = {exe.c_str(), "-v", "extra-argument", nullptr};
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
  }

  // The exit code, or -1 when the process is still there after the wait.
  int WaitExit(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(5ms);
    }
    return -1;
  }

  bool WaitOutput(const std::string& text, std::chrono::milliseconds wait = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (Output().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  std::string Out() const { return tmp.Path("service.out"); }
  std::string Output() const { return ReadAll(Out()); }

  testing_fs::TempFolder tmp;
  testing_pg::PgCluster& pg = testing_pg::PgCluster::Instance();
  std::string prefix, bin, db;
  int port = 0;
  pid_t pid = -1;
};

TEST_F(InstalledServiceTest, EmptyStorageGetsDefaultsAndNoDatabaseEndsWithOne) {
  Start();
  ASSERT_EQ(WaitExit(60s), 1) << Output();
  const std::string out = Output();
  EXPECT_NE(out.find("velmar-db-service brain Init() error: "), std::string::npos) << out;
  EXPECT_NE(out.find("Component version v:1 is not equals of db version v:0"), std::string::npos) << out;
  EXPECT_EQ(out.find("Working velmar-db-service"), std::string::npos) << out;
  JSON::Value stored;
  ASSERT_TRUE(JSON::Value::Parse(ReadAll(bin + "/storage/ServiceConfig-ServiceConfig.json"), stored));
  EXPECT_EQ(stored[L"value"].GetString(),
            L"{\"DbConnectionTimeout\":2,\"DbHost\":\"\",\"DbName\":\"\",\"DbPassword\":\"\",\"DbPort\":5432,"
            L"\"DbType\":\"Postgresql\",\"DbUser\":\"\",\"Driver\":\"\",\"IpAddr\":\"127.0.0.1\","
            L"\"LocalRootPath\":\"\",\"MaxDownloadBytes\":16777216,\"MaxRequestItems\":10000,\"RootPath\":\"\",\"SrvLogin\":\"pelur\",\"SrvPassword\":\"pelur\","
            L"\"TcpServerPort\":9345}");
  struct stat st {};
  ASSERT_EQ(stat((bin + "/storage/CacheConfig-CacheConfig.json").c_str(), &st), 0);
}

TEST_F(InstalledServiceTest, OtherDatabaseVersionEndsWithOne) {
  pg.Exec(db, "update components set veri = 2");
  WriteServiceConfig();
  Start();
  ASSERT_EQ(WaitExit(60s), 1) << Output();
  EXPECT_NE(Output().find("Component version v:1 is not equals of db version v:2"), std::string::npos);
  EXPECT_EQ(Output().find("Working velmar-db-service"), std::string::npos);
}

TEST_F(InstalledServiceTest, ServesThePythonClientAndStopsOnSigterm) {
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
  while (fgets(line, sizeof(line), child) != nullptr) {
    all += line;
    JSON::Value v;
    if (JSON::Value::Parse(std::string(line), v)) replies.push_back(v);
  }
  ASSERT_EQ(pclose(child), 0) << all;
  ASSERT_EQ(replies.size(), 7u) << all;
  JSON::Value login = replies[0];
  EXPECT_GT(WireClient::Number(login, L"msg_id"), 0);
  login.Delete(L"msg_id");
  EXPECT_EQ(login.GetString(), L"{\"ack_msg_id\":1,\"client_id\":\"\",\"msg\":\"success_login_result\","
                               L"\"server_state\":{\"redundancy_mode\":\"Active\"}}");
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(WireClient::Number(replies[i], L"ack_msg_id"), i + 1);
    EXPECT_EQ(replies[i][L"networks"].ArraySize(), 2u);
  }
  EXPECT_EQ(replies[6][L"schedules"].ArraySize(), 3u);

  const auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  ASSERT_TRUE(WaitOutput("Stopping velmar-db-service", 5s)) << Output();
  std::printf("stop began within %lld ms of SIGTERM\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - asked)
                                         .count()));
  ASSERT_EQ(WaitExit(30s), 0) << Output();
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
  const auto next = [&] {
    JSON::Value v;
    if (fgets(line, sizeof(line), child) != nullptr) JSON::Value::Parse(std::string(line), v);
    return v;
  };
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
  pg.Start();
  EXPECT_EQ(WireClient::Text(next(), L"msg"), L"connected_db_msg") << line;
  EXPECT_EQ(pclose(child), 0);
}

}  // namespace
