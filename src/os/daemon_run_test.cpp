// Runs the probe service (testing/daemon_probe.cpp) as a process: in the foreground, as a
// daemon and with -h. Each test copies the probe into a temporary folder of its own, beside a
// log settings file that puts the log folder there too.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/build_info.h"
#include "base/testing/wait_until.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fsys = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

using testing_wait::kPatience;
using testing_wait::WaitUntil;
constexpr int kInheritedFd = 50;

struct Spawned {
  pid_t pid = -1;
  int stdoutFd = -1;
};

class DaemonRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Orphans of the double fork are re-parented to this process, so the test can reap the
    // daemon and read its exit code.
    ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1));
    std::string pattern = (fsys::temp_directory_path() / "velmar_daemon_XXXXXX").string();
    ASSERT_NE(nullptr, mkdtemp(pattern.data()));
    _dir = pattern;
    _exe = _dir / "velmar_daemon_probe";
    fsys::copy_file(VELMAR_DAEMON_PROBE, _exe);
    fsys::permissions(_exe, fsys::perms::owner_all);
  }
  void TearDown() override {
    std::error_code ignored;
    fsys::remove_all(_dir, ignored);
  }

  void WriteLogSettings() {
    std::ofstream(_dir / "velmar_daemon_probe.log_settings.json")
        << R"({"LogFolderPath":")" << _dir.string() << R"(/","LoggingLevel":2})";
  }

  // Log files, wherever under the test folder the settings put them.
  std::vector<fsys::path> LogFiles() const {
    std::vector<fsys::path> files;
    std::error_code ec;
    for (const auto& entry : fsys::recursive_directory_iterator(_dir, ec)) {
      if (entry.path().extension() == ".log") files.push_back(entry.path());
    }
    return files;
  }
  void RemoveLogs() const {
    for (const auto& file : LogFiles()) fsys::remove(file);
  }

  // inheritedFd, when given, is handed to the process as descriptor kInheritedFd.
  Spawned Spawn(const std::vector<std::string>& args, int inheritedFd = -1) {
    int fds[2];
    EXPECT_EQ(0, pipe2(fds, O_CLOEXEC));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    if (inheritedFd >= 0) posix_spawn_file_actions_adddup2(&actions, inheritedFd, kInheritedFd);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Anything written relative to the working folder stays in the test folder too.
    posix_spawn_file_actions_addchdir_np(&actions, _dir.c_str());
    std::vector<std::string> all{_exe.string()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    Spawned s;
    EXPECT_EQ(0, posix_spawn(&s.pid, _exe.c_str(), &actions, nullptr, argv.data(), environ));
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    s.stdoutFd = fds[0];
    return s;
  }

  // Everything the process and its descendants wrote to stdout, up to the last close.
  static std::string ReadToEnd(int fd) {
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      out.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return out;
  }

  // The exit code, or -1 when the process did not exit normally. A daemon becomes this
  // process's child only once its parent has gone, so ECHILD is retried for a while.
  static int WaitExit(pid_t pid) {
    int status = 0;
    if (!WaitUntil([&] { return waitpid(pid, &status, 0) == pid; }, kPatience, std::chrono::milliseconds(2))) return -2;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string LogText() const {
    std::string all;
    for (const auto& file : LogFiles()) {
      std::ifstream in(file);
      all += std::string(std::istreambuf_iterator<char>(in), {});
    }
    return all;
  }

  bool WaitForLog(const std::string& text) const {
    return WaitUntil([&] { return LogText().find(text) != std::string::npos; }, kPatience,
                     std::chrono::milliseconds(5));
  }

  static bool InOrder(const std::string& text, const std::vector<std::string>& parts) {
    size_t at = 0;
    for (const auto& part : parts) {
      at = text.find(part, at);
      if (at == std::string::npos) return false;
    }
    return true;
  }

  static std::string ProcField(pid_t pid, int field) {  // 1-based fields of /proc/<pid>/stat
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));  // the name may hold blanks
    std::string value;
    for (int i = 3; i <= field; ++i) rest >> value;
    return value;
  }

  static std::string LinkOf(const std::string& path) {
    std::error_code ec;
    return fsys::read_symlink(path, ec).string();
  }

  fsys::path _dir;
  fsys::path _exe;
};

TEST_F(DaemonRunTest, HelpPrintsUsageAndCreatesNoLog) {
  const Spawned s = Spawn({"-d", "-h", "x"});
  const std::string out = ReadToEnd(s.stdoutFd);
  EXPECT_EQ(0, WaitExit(s.pid));
  EXPECT_EQ(
      "*** Daemon Probe -- Probe Owner\n"
      "    velmar_db_service 2.18.0.1 -- build " + std::string(build::build_timestamp) + " Linux " +
          build::compiler + "\n"
      "Usage: velmar_db_service [ options ]...\n"
      "Recognized options:\n"
      "    -h, --help     : print this message and exit\n"
      "    -d, --daemon   : run as daemon process\n"
      "    -v, --verbose  : copy debug log to console\n"
      "    fail           : the body fails at once\n",
      out);
  // No settings file was written, no log folder made, no log file opened: only the probe.
  std::vector<fsys::path> entries(fsys::directory_iterator(_dir), {});
  EXPECT_EQ(std::vector<fsys::path>{_exe}, entries);
}

TEST_F(DaemonRunTest, DaemonRunsDetachedOnDevNullAndStopsOnSignals) {
  WriteLogSettings();
  struct Case {
    int signal;
    const char* name;
    const char* period;
  };
  const Case cases[] = {{SIGTERM, "SIGTERM", "period=0"}, {SIGHUP, "SIGHUP", "period=50"}};
  for (const auto& c : cases) {
    RemoveLogs();
    const Spawned s = Spawn({"-d", c.period, "-v"});
    const std::string out = ReadToEnd(s.stdoutFd);  // ends once the daemon left the pipe
    EXPECT_EQ(0, WaitExit(s.pid)) << c.name;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("Daemon started; PID = (\\d+)\n"))) << out;
    const pid_t daemon = std::stoi(m[1]);
    EXPECT_THAT(out, HasSubstr("*** Daemon Probe -- Probe Owner\n"));

    ASSERT_TRUE(WaitForLog("Probe: running daemon=1 args=[" + std::string(c.period) + "]"));
    EXPECT_EQ(std::to_string(daemon), ProcField(daemon, 6)) << "session leader of its own";
    EXPECT_EQ("0", ProcField(daemon, 7)) << "no controlling terminal";
    const std::string fdDir = "/proc/" + std::to_string(daemon) + "/fd/";
    for (const char* fd : {"0", "1", "2"}) EXPECT_EQ("/dev/null", LinkOf(fdDir + fd)) << fd;
    EXPECT_EQ("/", LinkOf("/proc/" + std::to_string(daemon) + "/cwd"));

    ASSERT_EQ(0, kill(daemon, c.signal));
    EXPECT_EQ(0, WaitExit(daemon)) << c.name;
    const std::string log = LogText();
    EXPECT_TRUE(InOrder(log, {"Daemon started", "Installing signal handlers", "Probe: running",
                              std::string("Daemon exited after signal ") + c.name,
                              "Daemon ended OK"}))
        << log;
    EXPECT_THAT(log, Not(HasSubstr("Application")));
  }
}

// True when the pipe's read end reports end-of-file within the limit.
bool EndOfFileWithin(int fd, std::chrono::milliseconds limit) {
  bool failed = false;
  // The poll blocks for the end itself: no sleep between the looks.
  const bool ended = WaitUntil(
      [&] {
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, 50);
        if (ready <= 0) return failed = ready < 0 && errno != EINTR;
        char byte;
        const ssize_t n = read(fd, &byte, 1);
        failed = n < 0 && errno != EINTR;
        return n == 0 || failed;
      },
      limit, std::chrono::microseconds(0));
  return ended && !failed;
}

// A daemon that kept an inherited pipe made whoever waits for the pipe's end wait for ever.
TEST_F(DaemonRunTest, DaemonKeepsNoInheritedDescriptor) {
  WriteLogSettings();
  int extra[2];
  ASSERT_EQ(0, pipe2(extra, O_CLOEXEC));
  const Spawned s = Spawn({"-d"}, extra[1]);
  close(extra[1]);
  const std::string out = ReadToEnd(s.stdoutFd);
  EXPECT_EQ(0, WaitExit(s.pid));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("Daemon started; PID = (\\d+)\n"))) << out;
  const pid_t daemon = std::stoi(m[1]);
  const bool ended = EndOfFileWithin(extra[0], kPatience);
  close(extra[0]);
  ASSERT_TRUE(WaitForLog("Probe: running daemon=1"));
  const std::string fdDir = "/proc/" + std::to_string(daemon) + "/fd";
  std::vector<std::string> others;
  for (const auto& entry : fsys::directory_iterator(fdDir)) {
    const int fd = std::stoi(entry.path().filename().string());
    const std::string target = LinkOf(entry.path().string());
    // A descriptor the running daemon opened for a moment may be gone by now: not inherited.
    if (target.empty() && fd > 2) continue;
    if (fd <= 2) {
      EXPECT_EQ("/dev/null", target) << fd;
    } else if (target.rfind(_dir.string() + "/", 0) != 0) {
      others.push_back(std::to_string(fd) + " -> " + target);  // not the daemon's own log
    }
  }
  ASSERT_EQ(0, kill(daemon, SIGTERM));
  EXPECT_EQ(0, WaitExit(daemon));
  EXPECT_TRUE(ended) << "the inherited pipe stays open in the daemon";
  EXPECT_THAT(others, ::testing::IsEmpty());
}

TEST_F(DaemonRunTest, ForegroundStopsOnEachStopSignal) {
  WriteLogSettings();
  struct Case {
    int signal;
    const char* name;
  };
  const Case cases[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGQUIT, "SIGQUIT"},
                        {SIGHUP, "SIGHUP"}};
  for (const auto& c : cases) {
    RemoveLogs();
    const Spawned s = Spawn({"-d", "one", "-a", "two"});
    ASSERT_TRUE(WaitForLog("Probe: running daemon=0 args=[one][two]")) << c.name;
    ASSERT_EQ(0, kill(s.pid, c.signal));
    EXPECT_EQ(0, WaitExit(s.pid)) << c.name;
    const std::string out = ReadToEnd(s.stdoutFd);
    EXPECT_THAT(out, Not(HasSubstr("Application started"))) << "no console copy without -v";
    const std::string log = LogText();
    EXPECT_TRUE(InOrder(log, {"Application started", "Installing signal handlers",
                              "Probe: stop requested by " + std::to_string(c.signal),
                              std::string("Application exited after signal ") + c.name,
                              "Application ended OK"}))
        << log;
  }
}

TEST_F(DaemonRunTest, VerboseCopiesRecordsToTheConsoleAndFailureGivesExitCodeOne) {
  WriteLogSettings();
  const Spawned s = Spawn({"-s", "-v", "fail"});
  const std::string out = ReadToEnd(s.stdoutFd);
  EXPECT_EQ(1, WaitExit(s.pid));
  EXPECT_THAT(out, HasSubstr("Application started\r\n\n"));
  EXPECT_THAT(out, HasSubstr("Application ended with failure\r\n\n"));
  const std::string log = LogText();
  EXPECT_TRUE(InOrder(log, {"Probe: running daemon=0 args=[fail]", "Application ended with failure"}));
  EXPECT_THAT(log, Not(HasSubstr("exited after signal")));
}

}  // namespace
