// service_process.h
//
// Test helper: the executable as installed: `cmake --install` of the build into a prefix of
// its own, stored values written as the operator's files before the first start, the service
// run as a process with its output in a file, waited for with deadlines.
//
//   dbservice_testing::ServiceProcess svc(tmp.Path("a"));
//   svc.WriteStored(L"ServiceConfig", "{...}");
//   svc.Start();
//   ASSERT_TRUE(svc.WaitOutput("Working velmar-db-service")) << svc.Output();
//
// One thread per object; the process is killed when the object goes away.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "base/testing/wait_until.h"

extern char** environ;

namespace dbservice_testing {

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteAll(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

class ServiceProcess {
 public:
  // Installs into `prefix` (made here); the log goes to the prefix folder.
  explicit ServiceProcess(const std::string& prefix) : _prefix(prefix), _bin(prefix + "/bin") {
    mkdir(prefix.c_str(), 0700);
    const std::string install =
        "cmake --install " VELMAR_BUILD_DIR " --prefix " + prefix + " >" + prefix + "/install.log 2>&1";
    _installed = std::system(install.c_str()) == 0;
    WriteLogSettings(2, "");
  }
  ~ServiceProcess() { Kill(SIGKILL); }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Empty when the install worked, else its output.
  std::string InstallError() const { return _installed ? std::string() : ReadAll(_prefix + "/install.log"); }
  const std::string& Bin() const { return _bin; }

  // The value file of a key whose type id equals it, as the key store names it, and its copy:
  // a service killed in the middle of a batch leaves the store to take the copies, and would
  // otherwise drop a file the copies lack.
  void WriteStored(const std::string& key, const std::string& valueJson) {
    const std::string text = "{\"key\":\"" + key + "\",\"type\":\"" + key + "\",\"value\":" + valueJson + "}";
    for (const std::string& folder : {_bin + "/storage", _bin + "/storage/copy"}) {
      mkdir(folder.c_str(), 0700);
      WriteAll(folder + "/" + key + "-" + key + ".json", text);
    }
  }

  // Called before Start: the output shows each message the redundancy exchange sends or takes
  // in, per link (0: the connection the service accepted, 1: the one it dialled):
  //   ... RedundancyMessageXchange A: Connect[1]: Send message #57: "redundancy" (OK)
  //   ... RedundancyMessageXchange B: Connect[0]: JSON-TCP notification: incoming message #57: "redundancy" (forward)
  void TraceExchange() { WriteLogSettings(4, ",\"LogStates\":[{\"RedundancyMessageXchange\":true}]"); }

  bool Start() {
    const std::string exe = _bin + "/velmar_db_service";
    const std::string out = OutPath();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const char* argv[] = {exe.c_str(), "-v", "extra-argument", nullptr};
    const int rc = posix_spawn(&_pid, exe.c_str(), &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) _pid = -1;
    return rc == 0;
  }

  pid_t Pid() const { return _pid; }

  void Kill(int signal) {
    if (_pid <= 0) return;
    kill(_pid, signal);
    if (signal != SIGKILL) return;
    waitpid(_pid, nullptr, 0);
    _pid = -1;
  }

  // The exit code (100 + signal when killed), or -1 when the process is still there after the wait.
  int WaitExit(std::chrono::milliseconds wait) {
    int status = 0;
    const auto exited = [&] { return waitpid(_pid, &status, WNOHANG) == _pid; };
    if (!testing_wait::WaitUntil(exited, wait, std::chrono::milliseconds(5))) return -1;
    _pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
  }

  bool WaitOutput(const std::string& text, std::chrono::milliseconds wait = std::chrono::seconds(60)) {
    return testing_wait::WaitUntil([&] { return Output().find(text) != std::string::npos; }, wait,
                                   std::chrono::milliseconds(5));
  }

  std::string OutPath() const { return _prefix + "/service.out"; }
  std::string Output() const { return ReadAll(OutPath()); }

 private:
  void WriteLogSettings(int level, const std::string& members) {
    WriteAll(_bin + "/velmar_db_service.log_settings.json",
             "{\"LogFolderPath\":\"" + _prefix + "\",\"LoggingLevel\":" + std::to_string(level) + members + "}");
  }

  std::string _prefix;
  std::string _bin;
  bool _installed = false;
  pid_t _pid = -1;
};

// "ServiceConfig" naming the database of the test cluster and the client port.
inline std::string ServiceConfigJson(int port, const std::string& db, int dbPort) {
  return "{\"TcpServerPort\":" + std::to_string(port) + ",\"DbType\":\"Postgresql\",\"DbName\":\"" + db +
         "\",\"DbUser\":\"postgres\",\"DbHost\":\"127.0.0.1\",\"DbPort\":" + std::to_string(dbPort) + "}";
}

}  // namespace dbservice_testing
