// The README's redundant pair, made step by step: its openssl commands, its install lines and
// its "ServerRedundancyConfig" as written there, loopback addresses in place of its example
// ones, two installed services and one throwaway database. A client then hears "Active" from A
// and "Standby" from B.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/json_value.h"
#include "base/testing/temp_folder.h"
#include "base/testing/wait_until.h"
#include "base/utfconv.h"
#include "dbengine/testing/engine_fixture.h"
#include "dbengine/testing/pg_cluster.h"
#include "dbservice/testing/service_process.h"
#include "dbservice/testing/wire_client.h"

namespace {

using dbservice_testing::ServiceProcess;
using dbservice_testing::WireClient;
using namespace std::chrono_literals;
using Replacements = std::vector<std::pair<std::string, std::string>>;

// The fenced block after `<!-- marker -->` in the README, without its fences and the list item's
// indentation; empty when there is none.
std::string ReadmeBlock(const std::string& marker) {
  const std::string readme = dbservice_testing::ReadAll(VELMAR_README);
  const size_t at = readme.find("<!-- " + marker + " -->");
  const size_t fence = at == std::string::npos ? at : readme.find("```", at);
  if (fence == std::string::npos) return "";
  const size_t body = readme.find('\n', fence) + 1;
  const size_t end = readme.find("```", body);
  std::istringstream lines(readme.substr(body, end == std::string::npos ? end : end - body));
  std::string text, line;
  while (std::getline(lines, line)) text += line.substr(std::min(line.find_first_not_of(' '), line.size())) + "\n";
  return text;
}

std::string Replaced(std::string text, const Replacements& replacements) {
  for (const auto& [from, to] : replacements) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  }
  return text;
}

// Runs the commands with bash in `folder`; empty when they succeeded, else their output.
std::string RunBash(const std::string& commands, const std::string& folder) {
  const std::string script = folder + "/step.sh", log = folder + "/step.log";
  dbservice_testing::WriteAll(script, "set -e\n" + commands);
  const int rc = std::system(("cd '" + folder + "' && bash step.sh >'" + log + "' 2>&1").c_str());
  return rc == 0 ? std::string() : "exit " + std::to_string(rc) + ":\n" + dbservice_testing::ReadAll(log);
}

// The services state a client hears on a fresh login; a text in parentheses when it heard none.
std::string AskedState(int port) {
  try {
    WireClient client(port);
    client.Send(client.Login("probe", 1));
    client.Send(R"({"msg":"get_redundancy_mode_request","msg_id":2})");
    const JSON::Value reply = client.ReceiveNamed(L"get_redundancy_mode_result");
    if (reply.Type() != JSON::Object) return "(no reply)";
    return text::UTF16_UTF8(WireClient::Text(reply, L"services_control"));
  } catch (const std::runtime_error&) {
    return "(not listening)";
  }
}

class ReadmePairTest : public ::testing::Test {
 protected:
  // The example's addresses and port, and where the README installs, as this test has them.
  Replacements ForServer(const std::string& prefix) const {
    return {{"10.0.1.1", "127.0.0.1"}, {"10.0.2.1", "127.0.0.3"},           {"10.0.1.2", "127.0.0.2"},
            {"10.0.2.2", "127.0.0.4"}, {"15355", std::to_string(linkPort)}, {"/opt/velmar", prefix}};
  }
  // Steps 2 and 3 for one server, and its "ServiceConfig" naming the pair's database.
  std::unique_ptr<ServiceProcess> Install(char role, const std::string& db, int clientPort) {
    const std::string prefix = tmp.Path(std::string("server-") + role);
    auto server = std::make_unique<ServiceProcess>(prefix);
    EXPECT_EQ(server->InstallError(), "");
    Replacements replacements = ForServer(prefix);
    if (role == 'B') {
      replacements.push_back({"pair-certs/a/", "pair-certs/b/"});
      replacements.push_back({"\"RedundancyRole\": \"A\"", "\"RedundancyRole\": \"B\""});
    }
    EXPECT_EQ(RunBash(Replaced(ReadmeBlock("pair-install"), replacements), operatorFolder), "") << role;
    const std::string storage = prefix + "/bin/storage";
    mkdir(storage.c_str(), 0700);
    const std::string config = storage + "/ServerRedundancyConfig-ServerRedundancyConfig.json";
    dbservice_testing::WriteAll(config, Replaced(ReadmeBlock("pair-config"), replacements));
    chmod(config.c_str(), 0600);
    server->WriteStored("ServiceConfig", dbservice_testing::ServiceConfigJson(clientPort, db, pg.Port()));
    return server;
  }

  testing_fs::TempFolder tmp;
  testing_pg::PgCluster& pg = testing_pg::PgCluster::Instance();
  int linkPort = dbservice_testing::FreePort();
  std::string operatorFolder = tmp.Path("operator");
};

TEST_F(ReadmePairTest, PairMadeAsTheReadmeSaysServesWithOneActiveAndOneStandby) {
  for (const char* marker : {"pair-certificates", "pair-install", "pair-config"})
    ASSERT_NE(ReadmeBlock(marker), "") << "the README has no block " << marker;
  mkdir(operatorFolder.c_str(), 0700);
  ASSERT_EQ(RunBash(Replaced(ReadmeBlock("pair-certificates"), ForServer("")), operatorFolder), "");
  const std::string db = pg.CreateDatabase();
  pg.ExecFile(db, testing_db::SqlFolder() + "/schema.sql");
  const int portA = dbservice_testing::FreePort(), portB = dbservice_testing::FreePort();
  auto a = Install('A', db, portA);
  auto b = Install('B', db, portB);
  for (auto* server : {a.get(), b.get()}) {
    ASSERT_TRUE(server->Start());
    ASSERT_TRUE(server->WaitOutput("Working velmar-db-service")) << server->Output();
  }
  // The first pairing needs nothing more: A makes the data set identity, B takes it.
  std::string stateA, stateB;
  testing_wait::WaitUntil(
      [&] {
        stateA = AskedState(portA);
        stateB = AskedState(portB);
        return stateA == "Active" && stateB == "Standby";
      },
      60s, 100ms);
  EXPECT_EQ(stateA, "Active") << "--- A ---\n" << a->Output() << "\n--- B ---\n" << b->Output();
  EXPECT_EQ(stateB, "Standby") << "--- A ---\n" << a->Output() << "\n--- B ---\n" << b->Output();
}

}  // namespace
