// wire_client.h
//
// Test helper: a blocking client of the service's wire format (compact JSON text, one 0x00,
// "att" attachment bytes) over loopback TCP, and a free loopback port.
//
//   WireClient c(port);
//   c.Send(R"({"msg":"login","msg_id":1,...})");
//   auto reply = c.Receive();                 // nullopt on close or after the deadline
//
// One thread per client.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/json_value.h"
#include "base/testing/wait_until.h"
#include "net/testing/loopback.h"

namespace dbservice_testing {

using net_testing::FreePort;

// How long a client waits for a reply or a push before the test fails: only a lost message takes
// that long, while the service under ThreadSanitizer on two busy cores may take seconds.
inline constexpr std::chrono::seconds kWait{60};

class WireClient {
 public:
  enum class State { Message, Closed, Silent };

  // `from`: the loopback address to connect from (any 127.x.y.z), or null.
  // A failed one closes its socket: tests probe a port that is not listening yet thousands of
  // times. CLOEXEC keeps the sockets out of the services the tests start.
  explicit WireClient(int port, const char* from = nullptr) {
    _fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (_fd < 0) throw std::runtime_error(std::string("no socket for a client: ") + std::strerror(errno));
    if (from != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      inet_pton(AF_INET, from, &local.sin_addr);
      if (bind(_fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0)
        _Fail(std::string("bind to ") + from + " failed");
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
      _Fail("connect to port " + std::to_string(port) + " failed");
    int one = 1;
    setsockopt(_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  }
  ~WireClient() { close(_fd); }
  WireClient(const WireClient&) = delete;
  WireClient& operator=(const WireClient&) = delete;

  // The text and its NUL; false when the peer has gone.
  bool Send(const std::string& json) { return SendBytes(json + std::string(1, '\0')); }
  bool SendBytes(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  std::string Login(const std::string& clientId, uint32_t msgId = 1, const std::string& password = "pelur") {
    return "{\"msg\":\"login\",\"msg_id\":" + std::to_string(msgId) + ",\"client_id\":\"" + clientId +
           "\",\"client_type\":\"None\",\"login\":\"pelur\",\"password\":\"" + password + "\"}";
  }

  // Waits for the next frame's JSON text (attachment dropped).
  State Next(std::string& text, std::chrono::milliseconds wait = kWait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const size_t nul = _buf.find('\0');
      if (nul != std::string::npos) {
        text = _buf.substr(0, nul);
        _buf.erase(0, nul + 1);
        return State::Message;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return State::Silent;
      pollfd p{_fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      const ssize_t n = recv(_fd, chunk, sizeof(chunk), 0);
      if (n <= 0) return State::Closed;
      _buf.append(chunk, static_cast<size_t>(n));
    }
  }

  // The next message parsed; an undefined value on close or silence.
  JSON::Value Receive(std::chrono::milliseconds wait = kWait) {
    std::string text;
    JSON::Value v;
    if (Next(text, wait) == State::Message) JSON::Value::Parse(text, v);
    return v;
  }

  // The next message parsed, with its "att" bytes; undefined on close or silence.
  JSON::Value ReceiveAttached(std::string& attachment, std::chrono::milliseconds wait = kWait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    JSON::Value v = Receive(wait);
    const int64_t size = v.Type() == JSON::Object && v.Find(L"att") ? Number(v, L"att") : 0;
    while (static_cast<int64_t>(_buf.size()) < size) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{_fd, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return JSON::Value();
      char chunk[65536];
      const ssize_t n = recv(_fd, chunk, sizeof(chunk), 0);
      if (n <= 0) return JSON::Value();
      _buf.append(chunk, static_cast<size_t>(n));
    }
    attachment = _buf.substr(0, static_cast<size_t>(size));
    _buf.erase(0, static_cast<size_t>(size));
    return v;
  }

  int Fd() const { return _fd; }
  // Compares the bytes already received past the last text with expected from offset and
  // drops them: the count compared (offset included), npos when they differ.
  size_t TakeBuffered(const std::string& expected, size_t offset) {
    const size_t n = std::min(_buf.size(), expected.size() - std::min(offset, expected.size()));
    if (_buf.compare(0, n, expected, offset, n) != 0) return std::string::npos;
    _buf.erase(0, n);
    return offset + n;
  }

  // Drops the bytes received past the last text; their count.
  size_t DropBuffered() {
    const size_t n = _buf.size();
    _buf.clear();
    return n;
  }

  // The next message named so, skipping others (pushes); undefined when none came.
  JSON::Value ReceiveNamed(const std::wstring& name, std::chrono::milliseconds wait = kWait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return JSON::Value();
      JSON::Value v = Receive(left);
      if (v.Type() == JSON::Undefined) return v;
      if (Text(v, L"msg") == name) return v;
    }
  }

  static std::wstring Text(const JSON::Value& v, const wchar_t* key) {
    const JSON::Value* m = v.Type() == JSON::Object ? v.Find(key) : nullptr;
    return m && m->Type() == JSON::String ? static_cast<const std::wstring&>(*m) : std::wstring();
  }
  static int64_t Number(const JSON::Value& v, const wchar_t* key) {
    const JSON::Value* m = v.Type() == JSON::Object ? v.Find(key) : nullptr;
    try {
      return m ? static_cast<long>(*m) : -1;
    } catch (const std::exception&) {
      return -1;
    }
  }

 private:
  [[noreturn]] void _Fail(const std::string& what) {
    const int code = errno;
    close(_fd);
    throw std::runtime_error(what + ": " + std::strerror(code));
  }

  int _fd = -1;
  std::string _buf;
};

// The first client that connects to `port` before the deadline; null after it, with why the last
// attempt failed in `why`. A service's listener opens just after its working line.
inline std::unique_ptr<WireClient> ConnectWhenListening(int port, std::string* why = nullptr) {
  std::unique_ptr<WireClient> client;
  const auto connected = [&] {
    try {
      client = std::make_unique<WireClient>(port);
      return true;
    } catch (const std::runtime_error& e) {
      if (why != nullptr) *why = e.what();
      return false;
    }
  };
  testing_wait::WaitUntil(connected, testing_wait::kPatience, std::chrono::milliseconds(10));
  return client;
}

}  // namespace dbservice_testing
