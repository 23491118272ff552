// The installed executable as a deployment first meets it: the media library it carries is up
// before main and torn down at exit, and a first start over a "ServiceConfig" that names only
// the database (as scripts/run.sh writes it) fixes the login word and logs no error record.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "base/json_value.h"
#include "base/testing/temp_folder.h"
#include "dbengine/testing/engine_fixture.h"
#include "dbengine/testing/pg_cluster.h"
#include "dbservice/testing/service_process.h"
#include "dbservice/testing/wire_client.h"

namespace {

using dbservice_testing::ReadAll;
using dbservice_testing::WireClient;
using namespace std::chrono_literals;

const char kWorking[] = "Working velmar-db-service";

// Sets a variable for the service processes the test starts, and takes it away again.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : _name(name) { setenv(name, value.c_str(), 1); }
  ~ScopedEnv() { unsetenv(_name); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* _name;
};

std::string Command(const std::string& command) {
  std::string out;
  FILE* child = popen(command.c_str(), "r");
  if (child == nullptr) return out;
  char chunk[65536];
  size_t n = 0;
  while ((n = fread(chunk, 1, sizeof(chunk), child)) > 0) out.append(chunk, n);
  pclose(child);
  return out;
}

class InstalledFirstStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(svc.InstallError(), "");
    db = pg.CreateDatabase();
    pg.ExecFile(db, testing_db::SqlFolder() + "/schema.sql");
    port = dbservice_testing::FreePort();
    svc.WriteStored("ServiceConfig", dbservice_testing::ServiceConfigJson(port, db, pg.Port()));
  }

  void StartAndWait() {
    ASSERT_TRUE(svc.Start());
    ASSERT_TRUE(svc.WaitOutput(kWorking)) << svc.Output();
  }
  void StopAndWait() {
    ASSERT_EQ(kill(svc.Pid(), SIGTERM), 0);
    ASSERT_EQ(svc.WaitExit(60s), 0) << svc.Output();
  }
  // The reply's "msg" to a login with `word` as login and password.
  std::wstring LoginWith(const std::string& word) {
    auto client = dbservice_testing::ConnectWhenListening(port);
    if (!client) return L"<no listener>";
    WireClient& c = *client;
    c.Send("{\"msg\":\"login\",\"msg_id\":1,\"client_id\":\"w\",\"client_type\":\"None\",\"login\":\"" + word +
           "\",\"password\":\"" + word + "\"}");
    const JSON::Value reply = c.Receive(10s);
    return reply.Type() == JSON::Object ? WireClient::Text(reply, L"msg") : L"<closed or silent>";
  }

  testing_fs::TempFolder tmp;
  dbservice_testing::ServiceProcess svc{tmp.Path("prefix")};
  testing_pg::PgCluster& pg = testing_pg::PgCluster::Instance();
  std::string db;
  int port = 0;
};

TEST_F(InstalledFirstStartTest, CarriesTheMediaLibraryUpBeforeMainAndDownAtExit) {
  // The start-up object and the modules are in the executable, with the sample-processing code.
  const std::string symbols = Command("nm -C " + svc.Bin() + "/velmar_db_service");
  for (const char* symbol : {"media::impl::singlecall_proxy", "media::impl::init_module_media_format()",
                             "media::impl::term_module_buffer_preloader()", "dsp::"}) {
    EXPECT_NE(symbols.find(symbol), std::string::npos) << symbol;
  }

  const std::string trace = tmp.Path("avlog.trace");
  {
    ScopedEnv preload("LD_PRELOAD", VELMAR_AVLOG_TRACE_SO);
    ScopedEnv traceFile("VELMAR_AVLOG_TRACE", trace);
    ASSERT_TRUE(svc.Start());
  }
  ASSERT_TRUE(svc.WaitOutput(kWorking)) << svc.Output();
  const std::string started = svc.Output();
  const size_t ready = started.find("Media library initialised before main: 16 modules, buffer pools ready");
  ASSERT_NE(ready, std::string::npos) << started;
  EXPECT_LT(ready, started.find("Starting velmar-db-service"));
  // The module init of the FFmpeg-backed reader installed its log callback; nothing put it back.
  EXPECT_EQ(ReadAll(trace), "own\n");

  StopAndWait();
  // After main, the terms ran (the FFmpeg callback is back) and none of them failed.
  EXPECT_EQ(ReadAll(trace), "own\ndefault\n");
  EXPECT_EQ(svc.Output().find("media library: module"), std::string::npos) << svc.Output();
}

TEST_F(InstalledFirstStartTest, FirstWordIsStoredAndTheFirstStartLogsNoError) {
  {
    ScopedEnv word("VELMAR_DB_SERVICE_INITIAL_WORD", "first-word");
    StartAndWait();
  }
  const std::string first = svc.Output();
  EXPECT_EQ(first.find("ErrType="), std::string::npos) << first;
  EXPECT_EQ(first.find("Error"), std::string::npos) << first;
  EXPECT_EQ(LoginWith("first-word"), L"success_login_result");
  StopAndWait();
  // The log names clients' data: no file of it is open to others.
  int logs = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(tmp.Path("prefix/velmar_db_service.logs"))) {
    if (!e.is_regular_file()) continue;
    ++logs;
    EXPECT_EQ(static_cast<unsigned>(e.status().permissions() & std::filesystem::perms::others_all), 0u)
        << e.path();
  }
  EXPECT_GT(logs, 0);
  JSON::Value stored;
  ASSERT_TRUE(JSON::Value::Parse(ReadAll(svc.Bin() + "/storage/ServiceConfig-ServiceConfig.json"), stored));
  EXPECT_EQ(WireClient::Text(stored[L"value"], L"SrvLogin"), L"first-word");
  EXPECT_EQ(WireClient::Text(stored[L"value"], L"SrvPassword"), L"first-word");
  EXPECT_EQ(WireClient::Text(stored[L"value"], L"DbHost"), L"127.0.0.1");  // the operator's part kept

  // Without the variable, and then with another word: the first word still holds.
  StartAndWait();
  EXPECT_EQ(LoginWith("first-word"), L"success_login_result");
  EXPECT_NE(LoginWith("pelur"), L"success_login_result");
  StopAndWait();
  {
    ScopedEnv word("VELMAR_DB_SERVICE_INITIAL_WORD", "second-word");
    StartAndWait();
  }
  EXPECT_EQ(LoginWith("first-word"), L"success_login_result");
  EXPECT_NE(LoginWith("second-word"), L"success_login_result");
  StopAndWait();
}

}  // namespace
