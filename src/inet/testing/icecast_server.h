// icecast_server.h
//
// Test helper: a real icecast2 on a free loopback port with a configuration written into a
// temporary folder; run as nobody when the test runs as root (icecast refuses root). Also a
// raw source connection and one-shot HTTP exchanges for driving it.
//
//   inet_testing::IcecastServer ice(tmp, "hackme");   // throws when it does not come up
//   int fd = inet_testing::Dial(ice.Port());
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/temp_folder.h"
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
  timeval tv{10, 0};  // a peer that never answers fails the test rather than hangs it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return fd;
}

// Sends a request and returns the answer's first line; empty when nothing came.
inline std::string FirstLine(int fd, const std::string& request) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) return {};
  std::string answer;
  char c;
  while (::recv(fd, &c, 1, 0) == 1 && c != '\n') answer += c;
  if (!answer.empty() && answer.back() == '\r') answer.pop_back();
  return answer;
}

inline std::string Exchange(int port, const std::string& request) {
  const int fd = Dial(port);
  if (fd < 0) return {};
  std::string line = FirstLine(fd, request);
  ::close(fd);
  return line;
}

class IcecastServer {
 public:
  IcecastServer(testing_fs::TempFolder& tmp, const std::string& sourcePassword) {
    ::chmod(tmp.Path("").c_str(), 0777);
    _port = RefusedPort();
    const std::string config = tmp.Path("icecast.xml");
    std::ofstream(config)
        << "<icecast><limits><sources>2</sources><burst-size>65536</burst-size></limits>"
        << "<authentication><source-password>" << sourcePassword << "</source-password>"
        << "<admin-user>admin</admin-user><admin-password>admin-" << sourcePassword
        << "</admin-password></authentication><hostname>127.0.0.1</hostname>"
        << "<listen-socket><port>" << _port << "</port><bind-address>127.0.0.1</bind-address>"
        << "</listen-socket><paths><basedir>/usr/share/icecast2</basedir><logdir>" << tmp.Path("")
        << "</logdir><webroot>/usr/share/icecast2/web</webroot>"
        << "<adminroot>/usr/share/icecast2/admin</adminroot></paths><logging>"
        << "<accesslog>access.log</accesslog><errorlog>error.log</errorlog><loglevel>2</loglevel>"
        << "</logging><security><chroot>0</chroot></security></icecast>";
    std::vector<std::string> args;
    if (::geteuid() == 0) {
      args = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    }
    args.insert(args.end(), {"icecast2", "-c", config});
    _pid = ::fork();
    if (_pid == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      _exit(127);
    }
    const bool up = WaitFor([this] {
      const int fd = Dial(_port);
      if (fd >= 0) ::close(fd);
      return fd >= 0;
    });
    if (!up) {
      Stop();
      throw std::runtime_error("icecast2 did not come up on port " + std::to_string(_port));
    }
  }
  ~IcecastServer() { Stop(); }

  void Stop() {
    if (_pid <= 0) return;
    ::kill(_pid, SIGTERM);
    int status = 0;
    ::waitpid(_pid, &status, 0);
    _pid = -1;
  }
  int Port() const { return _port; }

 private:
  int _port = 0;
  pid_t _pid = -1;
};

}  // namespace inet_testing
