// script_server.h
//
// Test helper: a TCP server on 127.0.0.1 with a free port that runs a script for each
// connection on a thread of its own. The script gets the socket, the request header text and
// the connection's index; it may stall with WaitStop, which returns when the server stops.
//
//   inet_testing::ScriptServer server([](inet_testing::Peer& p) {
//     p.Send("HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n\r\n");
//   });
//   std::string url = server.Url("/live");
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/testing/loopback.h"

namespace inet_testing {

class Peer {
 public:
  Peer(int fd, std::string request, int index, std::function<bool(std::chrono::milliseconds)> wait)
      : fd(fd), request(std::move(request)), index(index), _wait(std::move(wait)) {}
  // False once the client is gone.
  bool Send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // Waits until the server stops or the time passes; true when stopping.
  bool WaitStop(std::chrono::milliseconds limit) { return _wait(limit); }

  int fd;
  std::string request;
  int index;

 private:
  std::function<bool(std::chrono::milliseconds)> _wait;
};

class ScriptServer {
 public:
  using Script = std::function<void(Peer&)>;

  explicit ScriptServer(Script script) : _script(std::move(script)) {
    _listen = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (_listen < 0 || ::bind(_listen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(_listen, 16) != 0 ||
        ::getsockname(_listen, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("test server cannot listen");
    }
    _port = ntohs(addr.sin_port);
    _acceptor = std::thread([this] { _Accept(); });
  }
  ~ScriptServer() { Stop(); }

  void Stop() {
    {
      std::lock_guard lock(_mutex);
      if (_stopping) return;
      _stopping = true;
      for (int fd : _fds) ::shutdown(fd, SHUT_RDWR);
    }
    _wake.notify_all();
    ::shutdown(_listen, SHUT_RDWR);
    _acceptor.join();
    for (auto& t : _threads) t.join();
    for (int fd : _fds) ::close(fd);
    ::close(_listen);
  }

  int Port() const { return _port; }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(_port) + path;
  }
  int Connections() const { return _count.load(); }
  std::vector<std::string> Requests() const {
    std::lock_guard lock(_mutex);
    return _requests;
  }

 private:
  void _Accept() {
    for (;;) {
      const int fd = ::accept(_listen, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard lock(_mutex);
      if (_stopping) {
        ::close(fd);
        return;
      }
      _fds.push_back(fd);
      const int index = _count++;
      _threads.emplace_back([this, fd, index] { _Serve(fd, index); });
    }
  }

  void _Serve(int fd, int index) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) return;
      request.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard lock(_mutex);
      _requests.push_back(request);
    }
    Peer peer(fd, request, index, [this](std::chrono::milliseconds limit) {
      std::unique_lock lock(_mutex);
      return _wake.wait_for(lock, limit, [this] { return _stopping; });
    });
    _script(peer);
    ::shutdown(fd, SHUT_RDWR);
  }

  Script _script;
  int _listen = -1;
  int _port = 0;
  std::thread _acceptor;
  mutable std::mutex _mutex;
  std::condition_variable _wake;
  bool _stopping = false;
  std::vector<int> _fds;
  std::vector<std::thread> _threads;
  std::vector<std::string> _requests;
  std::atomic<int> _count{0};
};

// A loopback port on which nobody listens: connections to it are refused. Drawn below the
// ephemeral range, so a server started on it later does not meet an outgoing connection there.
inline int RefusedPort() { return net_testing::FreePort(); }

}  // namespace inet_testing
