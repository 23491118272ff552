// Loopback socket helpers shared by the socket tests and the benchmarks:
// a free port to listen on, and a plain blocking client connected to it.
// Header-only so benchmarks can use it without linking the test libraries.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <random>

namespace net_testing {

// A loopback port free at the time of asking (another process may take it before use). It is
// drawn below the kernel's ephemeral range, so no test's outgoing connection can hold it as its
// source port when a server binds it later; the kernel's own choice when none is free there.
inline uint16_t FreePort() {
  constexpr unsigned kLow = 20000, kHigh = 32768;  // the ephemeral range starts at 32768
  // The port bound on loopback (0: the kernel's choice); 0 when it would not bind.
  const auto bindable = [](uint16_t wanted) -> uint16_t {
    // CLOEXEC so children spawned by tests never inherit a stray descriptor.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(wanted);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(addr);
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
                       getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0;
    close(fd);
    return bound ? ntohs(addr.sin_port) : 0;
  };
  thread_local std::mt19937 draw(std::random_device{}());
  for (int attempt = 0; attempt < 200; ++attempt)
    if (const uint16_t port = bindable(static_cast<uint16_t>(kLow + draw() % (kHigh - kLow)))) return port;
  return bindable(0);
}

// A socket listening on 127.0.0.1:port with the given backlog; -1 on failure.
inline int ListenLoopback(uint16_t port, int backlog) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, backlog) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A blocking client connected to 127.0.0.1:port; -1 on failure. A small receiveBuffer
// (set before connect, so it shapes the advertised window) lets tests fill the peer's queue.
inline int ConnectLoopback(uint16_t port, int receiveBuffer = 0) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace net_testing
