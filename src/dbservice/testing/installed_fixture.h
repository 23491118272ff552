// installed_fixture.h
//
// Test helper: the installed service over a fresh database of the throwaway cluster, started
// with members added to its "ServiceConfig", and what a test reads of it (resident bytes, log).
//
//   class MyTest : public dbservice_testing::InstalledFixture {};
//   TEST_F(MyTest, X) { Start("\"MaxReplyBytes\":200000"); auto c = LoggedIn("c"); ... }
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <cstddef>
#include <cstdio>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "base/testing/temp_folder.h"
#include "base/testing/wait_until.h"
#include "dbengine/testing/engine_fixture.h"
#include "dbengine/testing/pg_cluster.h"
#include "dbservice/testing/service_process.h"
#include "dbservice/testing/wire_client.h"

namespace dbservice_testing {

class InstalledFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(svc.InstallError(), "");
    db = pg.CreateDatabase();
    pg.ExecFile(db, testing_db::SqlFolder() + "/schema.sql");
  }

  // (Re)starts the service with `members` ("\"Name\":value,...") added to its "ServiceConfig",
  // and "CacheConfig" when given; returns once it listens.
  void Start(const std::string& members, const std::string& cacheConfig = "") {
    svc.Kill(SIGKILL);
    port = FreePort();
    std::string config = ServiceConfigJson(port, db, pg.Port());
    if (!members.empty()) config.insert(config.size() - 1, "," + members);
    svc.WriteStored("ServiceConfig", config);
    if (!cacheConfig.empty()) svc.WriteStored("CacheConfig", cacheConfig);
    ASSERT_TRUE(svc.Start());
    ASSERT_TRUE(svc.WaitOutput("Working velmar-db-service")) << svc.Output();
    std::string refused;
    ASSERT_TRUE(ConnectWhenListening(port, &refused)) << "no listener on " << port << " (" << refused << ")\n"
                                                      << Log() << "\n"
                                                      << Sockets();
  }

  std::unique_ptr<WireClient> LoggedIn(const std::string& id, const char* from = nullptr) {
    auto c = std::make_unique<WireClient>(port, from);
    c->Send(c->Login(id));
    EXPECT_EQ(WireClient::Text(c->Receive(), L"msg"), L"success_login_result") << id;
    return c;
  }

  // The service's resident bytes.
  size_t Resident() const {
    std::ifstream status("/proc/" + std::to_string(svc.Pid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
  }

  // The machine's TCP sockets in short, and those on the service's port: what may keep a client
  // from reaching it.
  std::string Sockets() const {
    const std::string command = "ss -s; ss -tanp '( sport = :" + std::to_string(port) +
                                " or dport = :" + std::to_string(port) + " )' 2>&1 | head -20";
    std::string text;
    if (FILE* pipe = popen(command.c_str(), "r")) {
      char buffer[512];
      while (fgets(buffer, sizeof(buffer), pipe)) text += buffer;
      pclose(pipe);
    }
    return text;
  }

  // Every log file of the service and its output, as one text.
  std::string Log() const {
    std::string all = svc.Output();
    for (const auto& e : std::filesystem::recursive_directory_iterator(tmp.Path("prefix"))) {
      if (!e.is_regular_file() || e.path().string().find(".log") == std::string::npos) continue;
      std::ifstream in(e.path());
      std::stringstream text;
      text << in.rdbuf();
      all += text.str();
    }
    return all;
  }
  bool WaitLogged(const std::string& part) {
    return testing_wait::WaitUntil([&] { return Log().find(part) != std::string::npos; });
  }

  testing_fs::TempFolder tmp;
  ServiceProcess svc{tmp.Path("prefix")};
  testing_pg::PgCluster& pg = testing_pg::PgCluster::Instance();
  std::string db;
  int port = 0;
};

}  // namespace dbservice_testing
