// A TCP relay for one peer link in the two-process tests: it listens on an address of its own
// and forwards each connection to the peer's server from the peer's expected outgoing address.
// Freeze stops forwarding (bytes wait in the kernel, as on a stalled network): once it returns,
// no byte passes until it is undone. Cut closes every connection; Drop closes them and every
// new one at once, as anything on the way that accepts and closes does, until it is turned off.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/testing/wait_until.h"

namespace redundancy_test {

class LinkRelay {
 public:
  LinkRelay(const std::string& listenAddr, uint16_t port, const std::string& fromAddr, const std::string& toAddr)
      : _from(fromAddr), _to(toAddr), _port(port) {
    _listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in addr = Addr(listenAddr, port);
    ok = bind(_listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && listen(_listener, 8) == 0;
    if (pipe2(_wake, O_CLOEXEC | O_NONBLOCK) != 0) ok = false;
    _thread = std::thread([this] { _Run(); });
  }
  ~LinkRelay() {
    _stop = true;
    Wake();
    _thread.join();
    for (auto& [a, b] : _pairs) {
      close(a);
      close(b);
    }
    close(_listener);
    close(_wake[0]);
    close(_wake[1]);
  }
  void Freeze(bool frozen) {
    _frozen = frozen;
    Wake();
    if (!testing_wait::WaitUntil([&] { return _frozenRound.load() == frozen; }))
      ADD_FAILURE() << "the relay did not take up Freeze(" << frozen << ")";
  }
  void Cut() {
    _cut = true;
    Wake();
  }
  void Drop(bool on) {
    _dropping = on;
    if (on) _cut = true;
    Wake();
  }

  bool ok = false;
  std::atomic<int> accepted{0};  // connections forwarded so far
  std::atomic<int> dropped{0};   // connections closed at once by Drop
  std::atomic<int> frames{0};    // frames forwarded from the dialler to the server (each ends in a zero byte)

 private:
  static sockaddr_in Addr(const std::string& ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
  }
  void Wake() {
    const char c = 1;
    if (write(_wake[1], &c, 1) < 0) return;
  }
  void _Accept() {
    const int in = accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (in < 0) return;
    if (_dropping) {
      close(in);
      ++dropped;
      return;
    }
    const int out = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from = Addr(_from, 0);
    sockaddr_in to = Addr(_to, _port);
    if (bind(out, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0 ||
        connect(out, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
      close(in);
      close(out);
      return;
    }
    _pairs.emplace_back(in, out);
    ++accepted;
  }
  // Moves what one side has to the other; false when either side ended. `counted`: frames
  // that went are added to it.
  static bool Forward(int from, int to, std::atomic<int>* counted = nullptr) {
    char buffer[65536];
    const ssize_t n = read(from, buffer, sizeof(buffer));
    if (n <= 0) return false;
    if (counted) *counted += static_cast<int>(std::count(buffer, buffer + n, '\0'));
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = send(to, buffer + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
      if (w <= 0) return false;
      done += w;
    }
    return true;
  }
  void _Run() {
    while (!_stop) {
      if (_cut.exchange(false)) {
        for (auto& [a, b] : _pairs) {
          close(a);
          close(b);
        }
        _pairs.clear();
      }
      std::vector<pollfd> fds{{_wake[0], POLLIN, 0}, {_listener, POLLIN, 0}};
      const bool frozen = _frozen;
      _frozenRound = frozen;  // what the last round forwarded has gone: this one keeps to it
      for (auto& [a, b] : _pairs) {
        fds.push_back({a, static_cast<short>(frozen ? 0 : POLLIN), 0});
        fds.push_back({b, static_cast<short>(frozen ? 0 : POLLIN), 0});
      }
      if (poll(fds.data(), fds.size(), 1000) <= 0) continue;
      if (fds[0].revents) {
        char drain[64];
        while (read(_wake[0], drain, sizeof(drain)) > 0) {
        }
      }
      if (fds[1].revents & POLLIN) _Accept();
      std::vector<std::pair<int, int>> alive;
      for (size_t i = 0; i < _pairs.size() && 2 + 2 * i + 1 < fds.size(); ++i) {
        auto [a, b] = _pairs[i];
        bool up = true;
        if (fds[2 + 2 * i].revents) up = Forward(a, b, &frames);
        if (up && fds[3 + 2 * i].revents) up = Forward(b, a);
        if (up) {
          alive.emplace_back(a, b);
        } else {
          close(a);
          close(b);
        }
      }
      for (size_t i = fds.size() / 2 - 1; i < _pairs.size(); ++i) alive.push_back(_pairs[i]);  // accepted now
      _pairs = std::move(alive);
    }
  }

  const std::string _from, _to;
  const uint16_t _port;
  int _listener = -1;
  int _wake[2] = {-1, -1};
  std::atomic<bool> _stop{false}, _frozen{false}, _cut{false}, _dropping{false};
  std::atomic<bool> _frozenRound{false};  // the freeze the relay thread's current round keeps
  std::vector<std::pair<int, int>> _pairs;
  std::thread _thread;
};

}  // namespace redundancy_test
