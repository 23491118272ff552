// tcp_relay.h
//
// Test helper: a TCP relay on a free loopback port in front of a target port (the throwaway
// cluster), which can stop passing bytes, throw the target's replies away or reset every
// connection: the ways a database host, or the network on the way to it, fails.
//
//   testing_db::TcpRelay relay(pg.Port());
//   settings.connection_string = relay.Via(pg.ConnectionString(db));
//   relay.Freeze();        // nothing passes either way and nothing is closed
//   relay.DropReplies();   // the client's bytes go on, the target's are thrown away
//   relay.Reset();         // every connection open now is reset on both sides
//   relay.Pass();          // bytes held by a freeze go on
//
// New connections are accepted in every mode. A mode change or Reset has taken effect when it
// returns: no byte passes against it. Any thread; one relay thread moves the bytes.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/wait_until.h"
#include "net/testing/loopback.h"

namespace testing_db {

class TcpRelay {
 public:
  explicit TcpRelay(int targetPort) : _target(targetPort) {
    for (int attempt = 0; attempt < 20 && _listen < 0; ++attempt) {
      _port = net_testing::FreePort();
      _listen = net_testing::ListenLoopback(_port, 128);
    }
    if (_listen < 0 || pipe2(_wake, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("TcpRelay: no socket");
    _thread = std::thread([this] { _Loop(); });
  }
  ~TcpRelay() {
    _Command([this] { _stopping = true; });
    _thread.join();
    for (auto& link : _links) _Close(link, false);
    close(_listen);
    close(_wake[0]);
    close(_wake[1]);
  }
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  int Port() const { return _port; }
  // The libpq connection string with its port replaced by the relay's.
  std::string Via(std::string connection) const {
    const size_t at = connection.find("port=");
    if (at == std::string::npos) return connection + " port=" + std::to_string(_port);
    const size_t digits = at + 5;
    const size_t end = connection.find_first_not_of("0123456789", digits);
    return connection.replace(digits, (end == std::string::npos ? connection.size() : end) - digits,
                              std::to_string(_port));
  }

  void Pass() { _SetMode(Mode::Pass); }
  void Freeze() { _SetMode(Mode::Freeze); }
  void DropReplies() { _SetMode(Mode::DropReplies); }
  // Resets the connections open now (RST both ways); the mode stays.
  void Reset() {
    _Command([this] { _resetPending = true; });
  }

  // Connections accepted so far.
  int Accepted() const { return _accepted; }

 private:
  enum class Mode { Pass, Freeze, DropReplies };
  struct Link {
    int client = -1, server = -1;
    std::string toServer, toClient;
  };

  void _SetMode(Mode mode) {
    _Command([this, mode] { _mode = mode; });
  }

  // Runs the change under the lock and waits until the relay thread has taken it up.
  void _Command(const std::function<void()>& change) {
    std::unique_lock<std::mutex> lock(_mutex);
    change();
    const uint64_t ticket = ++_requested;
    const char byte = 1;
    (void)!write(_wake[1], &byte, 1);
    if (!_appliedCv.wait_for(lock, testing_wait::kPatience, [&] { return _applied >= ticket; }))
      throw std::runtime_error("TcpRelay: the relay thread did not take up a command");
  }

  static void _Close(Link& link, bool reset) {
    for (int fd : {link.client, link.server}) {
      if (fd < 0) continue;
      if (reset) {
        const linger abort{1, 0};  // close with RST, as a host that restarts its stack
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
      }
      close(fd);
    }
    link.client = link.server = -1;
  }

  void _Accept() {
    const int client = accept4(_listen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0) return;
    ++_accepted;
    const int server = net_testing::ConnectLoopback(static_cast<uint16_t>(_target));
    if (server < 0) {
      close(client);
      return;
    }
    fcntl(server, F_SETFL, fcntl(server, F_GETFL) | O_NONBLOCK);
    _links.push_back(Link{client, server, {}, {}});
  }

  // Moves what the mode lets through; false when either side has ended.
  static bool _Move(Link& link, const pollfd& client, const pollfd& server, Mode mode) {
    const auto readInto = [](int fd, std::string& into, bool keep) {
      char buf[65536];
      const ssize_t n = read(fd, buf, sizeof(buf));
      if (n > 0 && keep) into.append(buf, static_cast<size_t>(n));
      return n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR));
    };
    const auto writeFrom = [](int fd, std::string& from) {
      const ssize_t n = send(fd, from.data(), from.size(), MSG_NOSIGNAL);
      if (n > 0) from.erase(0, static_cast<size_t>(n));
      return n >= 0 || errno == EAGAIN || errno == EINTR;
    };
    bool alive = true;
    if (client.revents & (POLLIN | POLLHUP | POLLERR)) alive &= readInto(link.client, link.toServer, true);
    if (server.revents & (POLLIN | POLLHUP | POLLERR))
      alive &= readInto(link.server, link.toClient, mode == Mode::Pass);
    if (server.revents & POLLOUT) alive &= writeFrom(link.server, link.toServer);
    if (client.revents & POLLOUT) alive &= writeFrom(link.client, link.toClient);
    return alive;
  }

  void _Loop() {
    for (;;) {
      // Drained before the commands are read: a command that comes later wakes the poll.
      char drain[64];
      while (read(_wake[0], drain, sizeof(drain)) > 0) {
      }
      Mode mode;
      {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_resetPending) {
          for (auto& link : _links) _Close(link, true);
          _links.clear();
          _resetPending = false;
        }
        mode = _mode;
        _applied = _requested;
        _appliedCv.notify_all();
        if (_stopping) return;
      }
      std::vector<pollfd> fds{{_wake[0], POLLIN, 0}, {_listen, POLLIN, 0}};
      if (mode == Mode::DropReplies) {
        for (auto& link : _links) link.toClient.clear();
      }
      // A frozen link is left out of the poll: its hang-ups must not spin the loop either.
      if (mode != Mode::Freeze) {
        for (auto& link : _links) {
          fds.push_back(
              {link.client,
               static_cast<short>((link.toServer.empty() ? POLLIN : 0) | (link.toClient.empty() ? 0 : POLLOUT)), 0});
          fds.push_back(
              {link.server,
               static_cast<short>((link.toClient.empty() ? POLLIN : 0) | (link.toServer.empty() ? 0 : POLLOUT)), 0});
        }
      }
      if (poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[1].revents & POLLIN) _Accept();
      if (mode == Mode::Freeze) continue;
      size_t at = 2;
      for (auto it = _links.begin(); it != _links.end() && at + 1 < fds.size(); at += 2) {
        if (_Move(*it, fds[at], fds[at + 1], mode)) {
          ++it;
        } else {
          _Close(*it, false);
          it = _links.erase(it);
        }
      }
    }
  }

  const int _target;
  int _port = 0;
  int _listen = -1;
  int _wake[2] = {-1, -1};
  std::atomic<int> _accepted{0};
  std::list<Link> _links;  // the relay thread's alone
  std::mutex _mutex;
  std::condition_variable _appliedCv;
  Mode _mode = Mode::Pass;
  bool _resetPending = false;
  bool _stopping = false;
  uint64_t _requested = 0;
  uint64_t _applied = 0;
  std::thread _thread;
};

}  // namespace testing_db
