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
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/temp_folder.h"
#include "base/testing/wait_until.h"
#include "inet/testing/peer_process.h"

namespace inet_testing {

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
    _folder = tmp.Path("");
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
    // icecast2 2.4.4 sometimes dies (SIGSEGV) within moments of starting, more often on a busy
    // machine, before or just after its first answers: it is started again until it has
    // answered and is still alive after a short settling time.
    for (int attempt = 0; attempt < 5; ++attempt) {
      try {
        _process = std::make_unique<PeerProcess>(args, _port);
      } catch (const std::exception& e) {
        throw std::runtime_error(std::string(e.what()) + "; icecast error log: " + ErrorLog());
      }
      if (Settled()) return;
      _process.reset();
    }
    throw std::runtime_error("icecast2 died after each start; icecast error log: " + ErrorLog());
  }
  // Whether the server still runs, and its error log, for failure messages.
  std::string Describe() const {
    return std::string(_process->Running() ? "icecast2 runs" : "icecast2 has ended") +
           "; icecast error log: " + ErrorLog();
  }
  int Port() const { return _port; }

 private:
  // The server's own error log.
  std::string ErrorLog() const {
    std::ifstream in(_folder + "/error.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // True when the server answers a status request and still runs a while later.
  bool Settled() {
    const auto answers = [&] { return !Exchange(_port, "GET /status-json.xsl HTTP/1.0\r\n\r\n").empty(); };
    bool answered = false;
    testing_wait::WaitUntil([&] {
      answered = answers();
      return answered || !_process->Running();
    });
    if (!answered) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return answers() && _process->Running();
  }
  std::string _folder;
  int _port = 0;
  std::unique_ptr<PeerProcess> _process;
};

}  // namespace inet_testing
