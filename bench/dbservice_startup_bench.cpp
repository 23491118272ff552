// The service's start-up with the media library it carries, against the same service built
// without it (the anchor): each round starts both executables in turn over one throwaway
// PostgreSQL cluster, from process start until the log says "Working velmar-db-service", and
// reads their resident memory at that point; then stops them with SIGTERM.
// Counters: with_ms, without_ms and their ratio; with_rss_kib, without_rss_kib and rss_ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/testing/temp_folder.h"
#include "base/testing/wait_until.h"
#include "dbengine/testing/pg_cluster.h"
#include "net/testing/loopback.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace stdfs = std::filesystem;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// One executable copied with its query files into a folder of its own, over its own database.
class Installed {
 public:
  Installed(const std::string& exe, const std::string& folder) : _bin(folder + "/bin") {
    stdfs::create_directories(_bin + "/storage");
    stdfs::copy_file(exe, _bin + "/velmar_db_service");
    stdfs::copy(stdfs::path(exe).parent_path() / "sql", _bin + "/sql", stdfs::copy_options::recursive);
    std::ofstream(_bin + "/velmar_db_service.log_settings.json")
        << "{\"LogFolderPath\":\"" << folder << "\",\"LoggingLevel\":2}";
    auto& pg = testing_pg::PgCluster::Instance();
    const std::string db = pg.CreateDatabase();
    pg.ExecFile(db, _bin + "/sql/schema.sql");
    std::ofstream(_bin + "/storage/ServiceConfig-ServiceConfig.json")
        << "{\"key\":\"ServiceConfig\",\"type\":\"ServiceConfig\",\"value\":{\"TcpServerPort\":"
        << net_testing::FreePort() << ",\"DbType\":\"Postgresql\",\"DbName\":\"" << db
        << "\",\"DbUser\":\"postgres\",\"DbHost\":\"127.0.0.1\",\"DbPort\":" << pg.Port() << "}}";
  }

  // Starts, waits until it serves, stops; the start-up time in ms and the RSS when serving.
  bool Round(double& ms, long& rssKiB) {
    const std::string exe = _bin + "/velmar_db_service", out = _bin + "/../service.out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const char* argv[] = {exe.c_str(), "-v", nullptr};
    pid_t pid = -1;
    const auto start = Clock::now();
    const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    // A fine poll: the time to the line is what is measured.
    const bool working =
        testing_wait::WaitUntil([&] { return ReadAll(out).find("Working velmar-db-service") != std::string::npos; },
                                std::chrono::seconds(60), std::chrono::microseconds(500));
    ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    rssKiB = RssKiB(pid);
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    return working && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  std::string _bin;
};

void BM_ServiceStartUp(benchmark::State& state) {
  testing_fs::TempFolder tmp;
  Installed with(VELMAR_DB_SERVICE_EXE, tmp.Path("with"));
  Installed without(VELMAR_DB_SERVICE_WITHOUT_MEDIA_EXE, tmp.Path("without"));
  double withMs = 0, withoutMs = 0;
  long withRss = 0, withoutRss = 0;
  for (auto _ : state) {
    double a = 0, b = 0;
    long ra = 0, rb = 0;
    if (!with.Round(a, ra) || !without.Round(b, rb)) {
      state.SkipWithError("a service did not start or stop cleanly");
      return;
    }
    withMs += a;
    withoutMs += b;
    withRss += ra;
    withoutRss += rb;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["with_ms"] = withMs / n;
  state.counters["without_ms"] = withoutMs / n;
  state.counters["ratio"] = withMs / withoutMs;
  state.counters["with_rss_kib"] = static_cast<double>(withRss) / n;
  state.counters["without_rss_kib"] = static_cast<double>(withoutRss) / n;
  state.counters["rss_ratio"] = static_cast<double>(withRss) / static_cast<double>(withoutRss);
}
BENCHMARK(BM_ServiceStartUp)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
