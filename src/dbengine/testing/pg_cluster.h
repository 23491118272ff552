// pg_cluster.h
//
// Test helper: a throwaway PostgreSQL cluster for the test process. The first use runs initdb
// and pg_ctl from `pg_config --bindir` (never from PATH) into a fresh temporary folder, on a
// free 127.0.0.1 port; process exit stops it and removes the folder. Under root the server
// runs as the `postgres` user through runuser, since initdb refuses root. A missing
// PostgreSQL throws: tests fail, they never skip.
//
//   auto& pg = testing_pg::PgCluster::Instance();
//   std::string db = pg.CreateDatabase();          // empty database "t1", "t2", ...
//   pg.ExecFile(db, schema_path);                  // multi-statement SQL through libpq
//   std::string conn = pg.ConnectionString(db);
//   { testing_pg::Outage outage(pg); ... }        // stopped, then running again
//
// The server's TimeZone is 'Pacific/Chatham' and the clients' PGTZ 'America/St_Johns', so a
// query that leans on either zone shows. Instance() may be called from any thread; Stop()
// and Start() from one test thread at a time.
#pragma once

#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/testing/loopback.h"

extern char** environ;

namespace testing_pg {

class PgCluster {
 public:
  static PgCluster& Instance() {
    static PgCluster* cluster = [] {
      static PgCluster instance;
      return &instance;
    }();
    return *cluster;
  }

  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  ~PgCluster() {
    _Run({_bin + "/pg_ctl", "-D", _data, "-m", "immediate", "-w", "stop"}, false);
    std::error_code ec;
    std::filesystem::remove_all(_root, ec);
  }

  int Port() const { return _port; }
  const std::string& Root() const { return _root; }

  std::string ConnectionString(const std::string& db) const {
    return "host=127.0.0.1 port=" + std::to_string(_port) + " dbname=" + db + " user=postgres";
  }

  // A new empty UTF-8 database with a name unique in this process.
  std::string CreateDatabase() {
    const std::string name = "t" + std::to_string(++_databases);
    Exec("postgres", "create database " + name + " template template0 encoding 'UTF8'");
    return name;
  }

  // Runs the SQL text (several statements allowed); throws with the server's message.
  void Exec(const std::string& db, const std::string& sql) const {
    std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(ConnectionString(db).c_str()),
                                                      &PQfinish);
    if (PQstatus(conn.get()) != CONNECTION_OK)
      throw std::runtime_error("connect: " + std::string(PQerrorMessage(conn.get())));
    std::unique_ptr<PGresult, decltype(&PQclear)> res(PQexec(conn.get(), sql.c_str()), &PQclear);
    const auto status = PQresultStatus(res.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
      throw std::runtime_error("exec: " + std::string(PQerrorMessage(conn.get())));
  }

  // The first column of the first row as text ("" for none or NULL); throws on an error.
  std::string QueryValue(const std::string& db, const std::string& sql) const {
    std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(ConnectionString(db).c_str()),
                                                      &PQfinish);
    std::unique_ptr<PGresult, decltype(&PQclear)> res(PQexec(conn.get(), sql.c_str()), &PQclear);
    if (PQresultStatus(res.get()) != PGRES_TUPLES_OK)
      throw std::runtime_error("query: " + std::string(PQerrorMessage(conn.get())));
    if (PQntuples(res.get()) == 0 || PQnfields(res.get()) == 0) return "";
    return PQgetvalue(res.get(), 0, 0);
  }

  void ExecFile(const std::string& db, const std::string& path) const {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::stringstream text;
    text << in.rdbuf();
    Exec(db, text.str());
  }

  // pg_ctl stop -m fast: sessions end, new connections are refused.
  void Stop() { _Run({_bin + "/pg_ctl", "-D", _data, "-m", "fast", "-w", "stop"}, true); }
  // Starts the stopped server again on the same port.
  void Start() {
    if (!_TryStart()) throw std::runtime_error("pg_ctl start failed:\n" + _ReadFile(_root + "/server.log"));
  }

 private:
  PgCluster() {
    std::string bin = _Output("pg_config --bindir");
    while (!bin.empty() && (bin.back() == '\n' || bin.back() == ' ')) bin.pop_back();
    if (bin.empty() || !std::filesystem::exists(bin + "/initdb"))
      throw std::runtime_error("PostgreSQL not found: pg_config --bindir gave \"" + bin + "\"");
    _bin = bin;
    _asPostgres = geteuid() == 0;
    // The postgres user must traverse the folders above; /tmp lets everybody do so.
    const std::string base =
        _asPostgres ? std::string("/tmp") : std::filesystem::temp_directory_path().string();
    std::string pattern = base + "/velmar_pg_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    _root = pattern;
    _data = _root + "/data";
    if (_asPostgres) {
      const passwd* pw = getpwnam("postgres");
      if (pw == nullptr) throw std::runtime_error("running as root but there is no user postgres");
      if (chown(_root.c_str(), pw->pw_uid, pw->pw_gid) != 0) throw std::runtime_error("chown failed");
    }
    setenv("PGTZ", "America/St_Johns", 1);
    _Run({_bin + "/initdb", "-D", _data, "-A", "trust", "-U", "postgres", "--no-sync", "-E", "UTF8",
          "--locale=C", "--no-instructions"},
         true);
    std::ofstream conf(_data + "/postgresql.conf", std::ios::app);
    conf << "\nlisten_addresses = '127.0.0.1'\nunix_socket_directories = '" << _root
         << "'\ntimezone = 'Pacific/Chatham'\nfsync = off\nsynchronous_commit = off\n"
            "full_page_writes = off\nmax_connections = 200\n";
    conf.close();
    for (int attempt = 0; attempt < 5; ++attempt) {
      _port = _FreePort();
      if (_TryStart()) return;
    }
    throw std::runtime_error("pg_ctl start failed:\n" + _ReadFile(_root + "/server.log"));
  }

  bool _TryStart() {
    return _Run({_bin + "/pg_ctl", "-D", _data, "-l", _root + "/server.log", "-w", "-t", "60", "-o",
                 "-p " + std::to_string(_port), "start"},
                false);
  }

  // A port the kernel just handed out on loopback; never 5432.
  static int _FreePort() {
    for (;;) {
      const int port = net_testing::FreePort();
      if (port == 0) throw std::runtime_error("no free loopback port");
      if (port != 5432) return port;
    }
  }

  // Runs the program (as postgres under root) with its output in the folder's command log.
  bool _Run(std::vector<std::string> args, bool mustSucceed) const {
    if (_asPostgres) args.insert(args.begin(), {"/usr/sbin/runuser", "-u", "postgres", "--"});
    const std::string logPath = _root + "/command.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    const bool ok = rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
                    WEXITSTATUS(status) == 0;
    if (!ok && mustSucceed)
      throw std::runtime_error(args[_asPostgres ? 4 : 0] + " failed:\n" + _ReadFile(logPath));
    return ok;
  }

  static std::string _Output(const char* command) {
    std::string out;
    if (FILE* p = popen(command, "r")) {
      char buf[512];
      while (size_t n = fread(buf, 1, sizeof(buf), p)) out.append(buf, n);
      pclose(p);
    }
    return out;
  }

  static std::string _ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string _bin;
  std::string _root;
  std::string _data;
  bool _asPostgres = false;
  int _port = 0;
  std::atomic<int> _databases{0};
};

// The cluster stopped from construction to End, and started again at the end of the scope
// whatever happened meanwhile, so that the next test finds it running.
class Outage {
 public:
  explicit Outage(PgCluster& pg) : _pg(pg) { _pg.Stop(); }
  ~Outage() {
    if (_stopped) _pg.Start();
  }
  Outage(const Outage&) = delete;
  Outage& operator=(const Outage&) = delete;
  void End() {
    _pg.Start();
    _stopped = false;
  }

 private:
  PgCluster& _pg;
  bool _stopped = true;
};

}  // namespace testing_pg
