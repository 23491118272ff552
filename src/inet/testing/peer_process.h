// peer_process.h
//
// Test helper: a peer program (icecast2, openssl s_server) run as a child process of the test,
// stopped by its own process id when the object goes away.
//
//   inet_testing::PeerProcess peer({"openssl", "s_server", ...}, port);   // waits for the port
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/testing/wait_until.h"
#include "inet/testing/script_server.h"

namespace inet_testing {

inline int Dial(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{60, 0};  // a peer that never answers fails the test rather than hangs it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return fd;
}

class PeerProcess {
 public:
  // Starts the program and waits until `port` accepts connections; throws when it does not.
  PeerProcess(std::vector<std::string> args, int port) {
    _pid = ::fork();
    if (_pid == 0) {
      // The peer must die on SIGTERM whatever mask or disposition the test process had.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::signal(SIGTERM, SIG_DFL);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      _exit(127);
    }
    const bool up = testing_wait::WaitUntil([port] {
      const int fd = Dial(port);
      if (fd >= 0) ::close(fd);
      return fd >= 0;
    });
    if (!up) {
      Stop();
      throw std::runtime_error(args[0] + " did not come up on port " + std::to_string(port));
    }
  }
  ~PeerProcess() { Stop(); }
  // False once the program has ended (reaped here).
  bool Running() {
    if (_pid <= 0) return false;
    int status = 0;
    if (::waitpid(_pid, &status, WNOHANG) != _pid) return true;
    _pid = -1;
    return false;
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  void Stop() {
    if (_pid <= 0) return;
    ::kill(_pid, SIGTERM);
    int status = 0;
    const bool gone =
        testing_wait::WaitUntil([&] { return ::waitpid(_pid, &status, WNOHANG) == _pid; }, std::chrono::seconds(10));
    if (!gone) {
      ::kill(_pid, SIGKILL);
      ::waitpid(_pid, &status, 0);
    }
    _pid = -1;
  }

 private:
  pid_t _pid = -1;
};

}  // namespace inet_testing
