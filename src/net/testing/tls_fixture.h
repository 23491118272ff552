// tls_fixture.h
//
// What the TLS socket tests share: test certificates made once per process by the openssl
// tool, openssl s_client as a child process, and a fixture with a secure listener whose
// time-out clock the test can drive.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/wait_until.h"
#include "net/net_manager.h"
#include "net/tcp_listen_sock.h"
#include "net/tcp_secure_sock.h"
#include "net/testing/net_test_util.h"

namespace Network::tls_test {

using namespace std::chrono_literals;
using net_testing::AcceptingOwner;
using net_testing::RecordingOwner;

inline constexpr const char* kChildMode = "VELMAR_TLS_CHILD";
inline constexpr const char* kPassPhrase = "pass-phrase-never-logged";

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// CA, server certificate (IP SAN 127.0.0.1), client certificate, and a second CA with a server
// certificate of its own, made by the openssl tool in a temporary folder once per process.
struct Certificates {
  std::string dir;
  Certificates() {
    char pattern[] = "/tmp/velmar_tls_XXXXXX";
    dir = mkdtemp(pattern);
    const std::string script = dir + "/make.sh";
    std::ofstream(script) << R"(set -e
cd "$1"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
printf 'subjectAltName=IP:127.0.0.1\n' > san.ext
printf 'subjectAltName=DNS:client.test\n' > client.ext
for ca in ca ca2; do
  key $ca.key
  openssl req -x509 -new -key $ca.key -out $ca.pem -days 2 -subj "/CN=Test $ca" 2>/dev/null
done
sign() { key $1.key; openssl req -new -key $1.key -out $1.csr -subj "/CN=$1" 2>/dev/null
  openssl x509 -req -in $1.csr -CA $2.pem -CAkey $2.key -CAcreateserial -out $1.pem -days 2 -extfile $3 2>/dev/null; }
sign server ca san.ext
sign client ca client.ext
sign other ca2 san.ext
)";
    EXPECT_EQ(0, std::system(("/bin/sh " + script + " " + dir).c_str())) << "openssl could not make certificates";
  }
  ~Certificates() { std::filesystem::remove_all(dir); }
  std::string operator()(const std::string& name) const { return dir + "/" + name; }
};

inline const Certificates& Certs() {
  static Certificates certs;
  return certs;
}

inline void UseFolder(const std::string& folder, const std::string& expectedPeer = "", const std::string& ca = "") {
  TlsSettings settings;
  settings.CertFolder = folder;
  settings.CaFile = ca.empty() ? Certs()("ca.pem") : ca;
  settings.ExpectedPeer = expectedPeer;
  SetTlsSettings(settings);
}

// A child process with its standard input and output connected to this process.
struct Process {
  pid_t pid = -1;
  int in = -1;   // its standard input
  int out = -1;  // its standard output; diagnostics go to /dev/null
  explicit Process(const std::vector<std::string>& args) {
    int toChild[2], fromChild[2];
    // Socket pairs, so the loopback helpers' recv and send work on them.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, toChild) != 0 ||
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fromChild) != 0) {
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(toChild[0]);
    close(fromChild[1]);
    in = toChild[1];
    out = fromChild[0];
  }
  ~Process() {
    CloseInput();
    if (out != -1) close(out);
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  void CloseInput() {
    if (in != -1) close(in);
    in = -1;
  }
  // Reads until the text appears or the output ends; everything read.
  std::string ReadUntil(const std::string& text, std::chrono::milliseconds deadline = testing_wait::kPatience) {
    std::string seen;
    bool ended = false;
    // The poll blocks for the output itself: no sleep between the looks.
    testing_wait::WaitUntil(
        [&] {
          pollfd p{out, POLLIN, 0};
          if (poll(&p, 1, 50) > 0) {
            char buffer[4096];
            const ssize_t n = read(out, buffer, sizeof(buffer));
            if (n > 0) seen.append(buffer, static_cast<size_t>(n));
            ended = n <= 0;
          }
          return ended || seen.find(text) != std::string::npos;
        },
        deadline, 0us);
    return seen;
  }
  // The exit code, or -1 when it has not ended within the deadline.
  int Wait(std::chrono::milliseconds deadline = testing_wait::kPatience) {
    int status = 0;
    if (!testing_wait::WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, deadline, 5ms)) return -1;
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  }
};

inline std::vector<std::string> SClient(uint16_t port, std::vector<std::string> extra) {
  std::vector<std::string> args = {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                                   "-CAfile", Certs()("ca.pem"), "-verify_return_error"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

inline std::vector<std::string> WithClientCert(std::vector<std::string> extra = {}) {
  extra.insert(extra.end(), {"-cert", Certs()("client.pem"), "-key", Certs()("client.key")});
  return extra;
}

// Records, for each accepted connection, whether its handshake had completed by then.
class HandshakeCheckingAcceptor : public AcceptingOwner {
 public:
  std::weak_ptr<ITcpSockManager> OnAccept(ITcpListenSock* listener, const std::shared_ptr<ITcpSock>& socket) override {
    if (socket->GetConnectState() != 2) ++acceptedEarly;
    return AcceptingOwner::OnAccept(listener, socket);
  }
  std::atomic<int> acceptedEarly{0};
};

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { UseFolder(Certs().dir); }
  void SetUp() override { UseFolder(Certs().dir); }
  void Listen(TcpListenSockInfo info = {}) {
    listener = manager->CreateTcpListenSock();
    info.Secure = true;
    info.ListenManager = acceptor;
    port = net_testing::OpenOnFreePort(*listener, info);
    ASSERT_NE(0, port);
  }
  void TearDown() override {
    if (listener) listener->Close();
    manager->Stop();
  }
  // A manager whose time-out clock stands still but for `offsetMs`.
  void DriveClock() {
    manager->Stop();
    const auto start = std::chrono::steady_clock::now();
    manager = std::make_unique<NetManager>(
        L"N", true, false, [] { return static_cast<int64_t>(time(nullptr)); },
        [this, start] { return start + std::chrono::milliseconds(offsetMs.load()); });
  }
  // Every event of the test's past has been handled: nothing more can be reported for it.
  void AwaitCycle() { ASSERT_TRUE(net_testing::AwaitServiceCycle(*manager)) << "the service thread ran no cycle"; }

  net_testing::LogSettings logging{6, {L"NetManager"}};
  std::unique_ptr<NetManager> manager = std::make_unique<NetManager>(L"N", true, false);
  std::shared_ptr<HandshakeCheckingAcceptor> acceptor = std::make_shared<HandshakeCheckingAcceptor>();
  std::shared_ptr<ITcpListenSock> listener;
  uint16_t port = 0;
  std::atomic<int64_t> offsetMs{0};
};


}  // namespace Network::tls_test
