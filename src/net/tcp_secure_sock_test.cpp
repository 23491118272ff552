#include "net/tcp_secure_sock.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "base/utfconv.h"
#include "net/net_manager.h"
#include "net/tcp_listen_sock.h"
#include "net/testing/net_test_util.h"
#include "net/tls_session_cache.h"

namespace Network {
namespace {

using namespace std::chrono_literals;
using net_testing::AcceptingOwner;
using net_testing::RecordingOwner;
using net_testing::WaitFor;

constexpr const char* kChildMode = "VELMAR_TLS_CHILD";
constexpr const char* kPassPhrase = "pass-phrase-never-logged";

std::string ReadFile(const std::string& path) {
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

const Certificates& Certs() {
  static Certificates certs;
  return certs;
}

void UseFolder(const std::string& folder, const std::string& expectedPeer = "", const std::string& ca = "") {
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
  std::string ReadUntil(const std::string& text, std::chrono::milliseconds deadline = 60s) {
    std::string seen;
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (seen.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{out, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buffer[4096];
      const ssize_t n = read(out, buffer, sizeof(buffer));
      if (n <= 0) break;
      seen.append(buffer, static_cast<size_t>(n));
    }
    return seen;
  }
  // The exit code, or -1 when it has not ended within the deadline.
  int Wait(std::chrono::milliseconds deadline = 60s) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
      }
      std::this_thread::sleep_for(5ms);
    }
    return -1;
  }
};

std::vector<std::string> SClient(uint16_t port, std::vector<std::string> extra) {
  std::vector<std::string> args = {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                                   "-CAfile", Certs()("ca.pem"), "-verify_return_error"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

std::vector<std::string> WithClientCert(std::vector<std::string> extra = {}) {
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

TEST_F(TlsTest, ListenerEchoesAMegabyteToAClientWithCertificate) {
  acceptor->echo = true;
  Listen();
  Process client(SClient(port, WithClientCert({"-quiet"})));
  ASSERT_TRUE(WaitFor([&] { return acceptor->accepts == 1; })) << client.ReadUntil("never", 100ms);
  EXPECT_EQ(0, acceptor->acceptedEarly) << "OnAccept before the handshake completed";
  std::mt19937 gen(7);
  std::string sent(1 << 20, '\0');
  for (auto& c : sent) c = static_cast<char>('a' + gen() % 26);
  std::thread writer([&] { net_testing::WriteAll(client.in, sent); });
  const std::string echoed = net_testing::ReadBytes(client.out, sent.size());
  writer.join();
  EXPECT_TRUE(echoed == sent) << "echo differs; " << echoed.size() << " bytes back";
}

TEST_F(TlsTest, VersionsAndClientCertificatesDecideTheHandshake) {
  Listen();
  struct Case {
    std::vector<std::string> extra;
    bool accepted;
  };
  const Case cases[] = {
      {WithClientCert({"-tls1_2"}), true},
      {WithClientCert({"-tls1_3"}), true},
      {WithClientCert({"-tls1_1", "-cipher", "ALL:@SECLEVEL=0"}), false},  // below the TLS 1.2 floor
      {{"-tls1_2"}, false},                                                // no client certificate
      {{"-tls1_3"}, false},
  };
  int expected = 0;
  for (const auto& c : cases) {
    Process client(SClient(port, c.extra));
    client.CloseInput();
    const std::string output = client.ReadUntil("never", 3s);
    client.Wait();
    expected += c.accepted;
    if (c.accepted) {
      EXPECT_TRUE(WaitFor([&] { return acceptor->accepts == expected; })) << c.extra[0] << output;
    } else {
      // Its server side has ended (the listener is all that is served), having decided.
      EXPECT_TRUE(WaitFor([&] { return manager->GetNumSockets() == 1; })) << c.extra[0] << " still served";
      AwaitCycle();
      EXPECT_EQ(expected, acceptor->accepts.load()) << c.extra[0] << " was accepted: " << output;
    }
  }
  EXPECT_EQ(0, acceptor->acceptedEarly);
}

// The project's client against openssl s_server; returns the server process.
class TlsClientTest : public TlsTest {
 protected:
  // A free port can be taken by a parallel test before s_server binds it: then it exits at
  // once and another port is tried.
  std::unique_ptr<Process> Server(const std::string& cert, const std::string& key) {
    for (int attempt = 0;; ++attempt) {
      const uint16_t serverPort = net_testing::FreePort();
      auto server = std::make_unique<Process>(std::vector<std::string>{
          "openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(serverPort), "-cert", cert, "-key",
          key, "-CAfile", Certs()("ca.pem"), "-Verify", "1", "-naccept", "1"});
      const bool listening = server->ReadUntil("ACCEPT").find("ACCEPT") != std::string::npos;
      if (listening || attempt == 2) {
        EXPECT_TRUE(listening) << "s_server did not start listening";
        port = serverPort;
        return server;
      }
    }
  }
  std::shared_ptr<ITcpSock> Open(const std::shared_ptr<RecordingOwner>& owner) {
    auto sock = manager->CreateTcpSecureSock();
    TcpSockInfo info;
    info.RemoteAddr.Set(L"127.0.0.1", port);
    info.SockManager = owner;
    EXPECT_TRUE(sock->Open(info).IsOk());
    return sock;
  }
};

TEST_F(TlsClientTest, ConnectsAfterTheHandshakeAndSendsData) {
  auto server = Server(Certs()("server.pem"), Certs()("server.key"));
  auto owner = std::make_shared<RecordingOwner>();
  auto sock = Open(owner);
  EXPECT_EQ(1, sock->GetConnectState());
  ASSERT_TRUE(WaitFor([&] { return owner->connects == 1; })) << server->ReadUntil("never", 100ms);
  EXPECT_EQ(2, sock->GetConnectState());
  EXPECT_TRUE(sock->Send("hello over tls\n", 15).IsOk());
  EXPECT_NE(std::string::npos, server->ReadUntil("hello over tls").find("hello over tls"));
  // s_server sends what its standard input gets.
  net_testing::WriteAll(server->in, "answer\n");
  EXPECT_TRUE(WaitFor([&] { return owner->Bytes().find("answer") != std::string::npos; }));
  EXPECT_EQ(0, owner->errors);
  sock->Close();
}

TEST_F(TlsClientTest, UntrustedOrUnexpectedServerGivesOneErrorAndNoConnect) {
  struct Case {
    const char* cert;
    const char* key;
    const char* expectedPeer;
  };
  const Case cases[] = {
      {"other.pem", "other.key", ""},             // signed by the second CA
      {"server.pem", "server.key", "10.9.8.7"},   // trusted, but not the expected peer
      {"server.pem", "server.key", "peer.test"},
  };
  for (const auto& c : cases) {
    UseFolder(Certs().dir, c.expectedPeer);
    auto server = Server(Certs()(c.cert), Certs()(c.key));
    auto owner = std::make_shared<RecordingOwner>();
    auto sock = Open(owner);
    ASSERT_TRUE(WaitFor([&] { return owner->errors == 1; })) << c.cert << " " << c.expectedPeer;
    EXPECT_FALSE(owner->Errors().front().empty());
    EXPECT_TRUE(WaitFor([&] { return !sock->IsHandleValid(); })) << "not closed at once";
    AwaitCycle();
    EXPECT_EQ(0, owner->connects);
    EXPECT_EQ(1, owner->errors);
  }
}

TEST_F(TlsTest, SilentClientIsClosedByTheHandshakeTimeout) {
  DriveClock();
  Listen();
  const int client = net_testing::ConnectClient(port);
  ASSERT_GE(client, 0);
  const std::wstring line = L"Close() invoked after handshake timeout (3 sec) has expired; state = Disconnected";
  ASSERT_TRUE(WaitFor([&] { return net_testing::CountRecords(L"Set TLS timeout in 3 sec") == 1; }));
  offsetMs = 2900;
  AwaitCycle();
  EXPECT_EQ(0u, net_testing::CountRecords(line));
  offsetMs = 3000;
  manager->KickOutOfWaiting();
  EXPECT_TRUE(net_testing::WaitForEof(client)) << "not closed";
  const auto records = net_testing::RecordsWith(line);
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ(0u, records[0].find(L"N: TCP secure socket ")) << records[0];
  EXPECT_EQ(0, acceptor->accepts);
  close(client);
}

TEST_F(TlsTest, TwoHundredSilentClientsAreAllClosedByTheTimeout) {
  DriveClock();
  Listen();
  const size_t baseline = net_testing::OpenDescriptors();
  std::vector<int> clients;
  // In batches well inside the listen backlog, each accepted before the next connects.
  for (size_t armed = 50; armed <= 200; armed += 50) {
    while (clients.size() < armed) {
      clients.push_back(net_testing::ConnectClient(port));
      ASSERT_GE(clients.back(), 0) << clients.size();
    }
    ASSERT_TRUE(WaitFor([&] { return net_testing::CountRecords(L"Set TLS timeout in 3 sec") == armed; }))
        << net_testing::CountRecords(L"Set TLS timeout in 3 sec") << " time-outs armed";
  }
  offsetMs = 3000;
  manager->KickOutOfWaiting();
  std::vector<pollfd> waiting;
  for (int fd : clients) waiting.push_back({fd, POLLIN, 0});
  // Each client sees its end of stream; all of them within one deadline.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  size_t open = waiting.size();
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    if (poll(waiting.data(), waiting.size(), 50) <= 0) continue;
    for (auto& p : waiting) {
      if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char byte;
      if (recv(p.fd, &byte, 1, 0) > 0) continue;  // nothing is sent to a silent client
      p.fd = -1;
      --open;
    }
  }
  EXPECT_EQ(0u, open) << "clients still open after the time-out";
  EXPECT_EQ(200u, net_testing::CountRecords(L"Close() invoked after handshake timeout (3 sec) has expired"));
  EXPECT_EQ(0, acceptor->accepts);
  for (int fd : clients) close(fd);
  EXPECT_TRUE(WaitFor([&] { return net_testing::OpenDescriptors() <= baseline; })) << "descriptors leaked";
}

TEST_F(TlsTest, ClientKilledMidTransferGivesOneClose) {
  Listen();
  for (const bool projectSends : {false, true}) {
    const int index = acceptor->accepts;
    Process client(SClient(port, WithClientCert({"-quiet"})));
    ASSERT_TRUE(WaitFor([&] { return acceptor->accepts == index + 1; }));
    auto sock = acceptor->Sockets()[index];
    auto owner = acceptor->Owners()[index];
    std::thread writer;
    if (projectSends) {
      const std::string chunk(64 << 10, 'k');
      for (int i = 0; i < 32; ++i) ASSERT_TRUE(sock->Send(chunk.data(), chunk.size()).IsOk());
      ASSERT_EQ(chunk.size(), net_testing::ReadBytes(client.out, chunk.size()).size());
    } else {
      writer = std::thread([&] { net_testing::WriteAll(client.in, std::string(4 << 20, 'c')); });
      ASSERT_TRUE(WaitFor([&] { return owner->received >= (64u << 10); }));
    }
    kill(client.pid, SIGKILL);
    EXPECT_TRUE(WaitFor([&] { return owner->closes + owner->errors > 0 && !sock->IsHandleValid(); }))
        << (projectSends ? "sending" : "receiving");
    if (writer.joinable()) writer.join();
    AwaitCycle();
    EXPECT_EQ(1, owner->closes) << (projectSends ? "sending" : "receiving");
    EXPECT_EQ(0, owner->errors) << (projectSends ? "sending: " : "receiving: ")
                                << (owner->errors ? owner->Errors().front() : L"");
  }
}

TEST_F(TlsTest, SlowReaderStaysUnderTheSendLimitAndGetsOneError) {
  TcpListenSockInfo info;
  info.SendQueueLimit = 1 << 20;
  Listen(info);
  // s_client stops reading the connection once its own output, never read here, is full.
  Process client(SClient(port, WithClientCert({"-quiet"})));
  ASSERT_TRUE(WaitFor([&] { return acceptor->accepts == 1; }));
  auto sock = acceptor->Sockets()[0];
  auto owner = acceptor->Owners()[0];
  auto& secure = dynamic_cast<TcpSecureSock&>(*sock);
  const std::string chunk(64 << 10, 's');
  ErrInfo refused(__func__, __FILE__, __LINE__);
  uint64_t most = 0;
  for (int i = 0; i < 2000 && refused.IsOk(); ++i) {
    refused = sock->Send(chunk.data(), chunk.size());
    most = std::max(most, secure.GetQueuedBytes());
    if (i % 16 == 15) std::this_thread::sleep_for(1ms);  // lets the service thread move data
  }
  EXPECT_EQ(L"TCP send failure : send queue limit exceeded", refused.GetErrorStr());
  EXPECT_LE(most, 1u << 20) << "ring plus ciphertext passed the limit";
  ASSERT_TRUE(WaitFor([&] { return !sock->IsHandleValid(); }));
  AwaitCycle();
  EXPECT_EQ(1, owner->errors);
  EXPECT_EQ(0, owner->closes);
}

// Holds the connected socket and sends from inside its callback.
class SendingOwner : public RecordingOwner {
 public:
  void OnDataReceived(ITcpSock* socket, const std::shared_ptr<Packet>& packet) override {
    RecordingOwner::OnDataReceived(socket, packet);
    if (sent.exchange(true)) return;
    // Far more than the ring holds, from the service thread: must not wait for ever.
    for (int i = 0; i < 3000; ++i) {
      const std::string line = std::to_string(i) + "\n";
      if (!socket->Send(line.data(), line.size()).IsOk()) ++failures;
    }
    std::vector<std::shared_ptr<Packet>> batch(1001);
    for (auto& p : batch) p = std::shared_ptr<Packet>(AllocateUdpPacket(1));
    batchRefused = !socket->Send(batch.data(), batch.size()).IsOk();
  }
  std::atomic<bool> sent{false};
  std::atomic<int> failures{0};
  std::atomic<bool> batchRefused{false};
};

class SendingAcceptor : public AcceptingOwner {
 public:
  std::weak_ptr<ITcpSockManager> OnAccept(ITcpListenSock*, const std::shared_ptr<ITcpSock>& socket) override {
    std::lock_guard<std::mutex> lock(mutex);
    // Before the handshake nothing can be sent; here it has completed.
    sockets.push_back(socket);
    return owner;
  }
  std::shared_ptr<SendingOwner> owner = std::make_shared<SendingOwner>();
  std::mutex mutex;
  std::vector<std::shared_ptr<ITcpSock>> sockets;
};

TEST_F(TlsTest, ThreeThousandPacketsSentInsideACallbackArriveInOrder) {
  auto sender = std::make_shared<SendingAcceptor>();
  listener = manager->CreateTcpListenSock();
  TcpListenSockInfo info;
  info.Secure = true;
  info.ListenManager = sender;
  port = net_testing::OpenOnFreePort(*listener, info);
  Process client(SClient(port, WithClientCert({"-quiet"})));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(sender->mutex);
    return !sender->sockets.empty();
  }));
  net_testing::WriteAll(client.in, "go\n");
  std::string expected;
  for (int i = 0; i < 3000; ++i) expected += std::to_string(i) + "\n";
  const std::string got = net_testing::ReadBytes(client.out, expected.size());
  EXPECT_TRUE(got == expected) << got.substr(0, 200);
  EXPECT_EQ(0, sender->owner->failures);
  EXPECT_TRUE(sender->owner->batchRefused) << "a batch of 1001 must fail at once";
}

TEST_F(TlsTest, SendingBeforeTheHandshakeIsRefused) {
  // A peer that accepts TCP and never answers keeps the handshake pending.
  const int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(addr);
  ASSERT_EQ(0, bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
  ASSERT_EQ(0, listen(silent, 4));
  getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &length);
  auto owner = std::make_shared<RecordingOwner>();
  auto sock = manager->CreateTcpSecureSock();
  auto& secure = dynamic_cast<TcpSecureSock&>(*sock);
  EXPECT_EQ(L"TCP send failure : Socket is not open", sock->Send(std::shared_ptr<Packet>()).GetErrorStr());
  EXPECT_EQ(L"Secure socket can't send data - SSL/TLS session is not initialized", sock->Send("x", 1).GetErrorStr());
  TcpSockInfo info;
  info.RemoteAddr.Set(L"127.0.0.1", ntohs(addr.sin_port));
  info.SockManager = owner;
  ASSERT_TRUE(sock->Open(info).IsOk());
  ASSERT_TRUE(WaitFor([&] { return secure.Session().GetSSLState() == 2; }));
  EXPECT_EQ(1, sock->GetConnectState());
  EXPECT_EQ(L"Secure socket can't send data - SSL/TLS handshake is not completed.", sock->Send("x", 1).GetErrorStr());
  std::shared_ptr<Packet> packet(AllocateUdpPacket(1));
  EXPECT_EQ(L"TCP send failure : Socket is not connected or SSL/TLS handshake is not completed yet",
            sock->Send(packet).GetErrorStr());
  EXPECT_EQ(secure.TcpSock::GetQueueSize(), sock->GetQueueSize()) << "a refused send queued something";
  ErrInfo empty = secure.ProcessInboundData(nullptr, 0);
  EXPECT_EQ(L"Trying to process empty packet", empty.GetErrorStr());
  empty.Silent();
  sock->Close();
  sock->Close();  // harmless
  close(silent);

  Listen();
  auto established = manager->CreateTcpSecureSock();
  info.RemoteAddr.Set(L"127.0.0.1", port);
  auto second = std::make_shared<RecordingOwner>();
  info.SockManager = second;
  ASSERT_TRUE(established->Open(info).IsOk());
  ASSERT_TRUE(WaitFor([&] { return second->connects == 1; }));
  {
    // With the service thread kept out, the ring shows how the bytes were cut.
    SockLock lock(dynamic_cast<TcpSecureSock&>(*established).Mutex(), L"", 5);
    const unsigned long before = established->GetQueueSize();
    const std::string bytes(20000, 'z');
    EXPECT_TRUE(established->Send(bytes.data(), 0).IsOk());
    EXPECT_EQ(before, established->GetQueueSize());
    EXPECT_TRUE(established->Send(bytes.data(), bytes.size()).IsOk());
    EXPECT_EQ(before + 3, established->GetQueueSize());  // 8192, 8192, 3616
  }
  established->Close();
}

TEST_F(TlsTest, GarbageConnectionsAreClosedAtOnce) {
  Listen();
  const size_t baseline = net_testing::OpenDescriptors();
  std::atomic<int> leftOpen{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {  // 8 clients of 125 connections each
    clients.emplace_back([&, t] {
      std::mt19937 gen(11 + t);
      for (int i = 0; i < 125; ++i) {
        const int client = net_testing::ConnectClient(port);
        if (client < 0) {
          ++leftOpen;
          continue;
        }
        std::string garbage(1024 + gen() % 3072, '\0');
        for (auto& c : garbage) c = static_cast<char>(gen());
        if (i % 2) garbage[0] = 0x16;  // half of them look like a handshake record
        net_testing::WriteAll(client, garbage);
        if (!net_testing::WaitForEof(client)) ++leftOpen;
        close(client);
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(0, leftOpen.load()) << "connections not closed at once";
  EXPECT_TRUE(WaitFor([&] { return net_testing::OpenDescriptors() <= baseline; })) << "descriptors leaked";
  EXPECT_EQ(0, acceptor->accepts);
  Process client(SClient(port, WithClientCert()));
  client.CloseInput();
  client.Wait();
  EXPECT_TRUE(WaitFor([&] { return acceptor->accepts == 1; })) << "a real client after the garbage";
}

// ---- Policies of their own ------------------------------------------------------------------

std::shared_ptr<const TlsSettings> Policy(const std::string& folder, const std::string& passPhrase = "") {
  auto policy = std::make_shared<TlsSettings>();
  policy->CertFolder = folder;
  policy->CaFile = Certs()("ca.pem");
  policy->PassPhrase = passPhrase;
  return policy;
}

// A folder holding the given certificate and key as "server.pem" and "server.key".
std::string FolderWith(const std::string& name, const std::string& cert, const std::string& key) {
  const std::string folder = Certs()(name);
  std::filesystem::create_directory(folder);
  std::filesystem::copy_file(cert, folder + "/server.pem", std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(key, folder + "/server.key", std::filesystem::copy_options::overwrite_existing);
  return folder;
}

// A client refused by a server of this project learns why from the alert, which must leave
// before the close drops what is queued.
TEST_F(TlsTest, RefusedClientHearsTheReasonFromTheAlert) {
  TcpListenSockInfo server;
  server.Tls = Policy(Certs().dir);  // requires a client certificate
  Listen(server);
  const std::string empty = Certs()("no-certificate");
  std::filesystem::create_directory(empty);
  auto owner = std::make_shared<RecordingOwner>();
  auto sock = manager->CreateTcpSecureSock();
  TcpSockInfo info;
  info.RemoteAddr.Set(L"127.0.0.1", port);
  info.SockManager = owner;
  info.Tls = Policy(empty);  // trusts the server, has nothing to show it
  ASSERT_TRUE(sock->Open(info).IsOk());
  ASSERT_TRUE(WaitFor([&] { return owner->errors + owner->closes > 0; })) << "the refused client heard nothing";
  const std::vector<std::wstring> errors = owner->Errors();
  ASSERT_EQ(1u, errors.size());
  EXPECT_NE(std::wstring::npos, errors[0].find(L"certificate required")) << errors[0];
  EXPECT_EQ(0, acceptor->accepts);
  sock->Close();
}

// An encrypted key opens with the pass phrase of the policy; without it (or with a wrong one)
// the listener fails at once, naming the file, and nothing asks on a terminal.
TEST_F(TlsTest, EncryptedKeyNeedsThePassPhraseSetting) {
  const std::string folder = FolderWith("encrypted", Certs()("server.pem"), Certs()("server.key"));
  ASSERT_EQ(0, std::system(("openssl pkey -in " + Certs()("server.key") + " -aes256 -passout pass:" + kPassPhrase +
                            " -out " + folder + "/server.key")
                               .c_str()));
  net_testing::LogSettings log(6, {L"NetManager"});
  struct Case {
    std::string passPhrase;
    const char* error;  // empty: the listener opens and serves
  };
  const Case cases[] = {
      {kPassPhrase, ""},
      {"", "the key is encrypted and no pass phrase is set"},
      {"not-the-pass-phrase", "the key is encrypted and the pass phrase does not open it"},
  };
  for (const auto& c : cases) {
    auto listenerSock = manager->CreateTcpListenSock();
    TcpListenSockInfo info;
    info.Secure = true;
    info.ListenManager = acceptor;
    info.Tls = Policy(folder, c.passPhrase);
    info.LocalAddr.Set(L"127.0.0.1", net_testing::FreePort());
    ErrInfo err = listenerSock->Open(info);
    const std::string text = text::UTF16_UTF8(err.GetErrorStr());
    err.Silent();
    if (*c.error) {
      EXPECT_NE(std::string::npos, text.find(c.error)) << text;
      EXPECT_NE(std::string::npos, text.find(folder + "/server.key")) << text;
      continue;
    }
    ASSERT_TRUE(text.empty()) << text;
    Process client(SClient(info.LocalAddr.GetPort(), WithClientCert()));
    EXPECT_TRUE(WaitFor([&] { return acceptor->accepts == 1; })) << client.ReadUntil("never", 100ms);
    listenerSock->Close();
  }
  for (const auto& record : net_testing::Log().Records()) {
    EXPECT_EQ(std::wstring::npos, record.find(L"pass-phrase-never")) << "the pass phrase was logged";
  }
}

// Bytes that arrive together with the peer's close_notify all reach the owner, then one close.
TEST_F(TlsTest, DataArrivingWithCloseNotifyIsAllDelivered) {
  Listen();
  Process client(SClient(port, WithClientCert()));
  ASSERT_TRUE(WaitFor([&] { return acceptor->accepts == 1; })) << client.ReadUntil("never", 100ms);
  std::string sent(100000, '\0');
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('0' + i % 10);  // no s_client command letters
  net_testing::WriteAll(client.in, sent);
  client.CloseInput();  // s_client then sends close_notify
  auto owner = acceptor->Owners().front();
  ASSERT_TRUE(WaitFor([&] { return owner->closes + owner->errors > 0; })) << "no end after close_notify";
  EXPECT_TRUE(owner->Bytes() == sent) << owner->Bytes().size() << " of " << sent.size() << " bytes delivered";
  EXPECT_EQ(1, owner->closes + owner->errors);
}

// The verified peer is readable from the connection: its subject and its certificate's names.
TEST_F(TlsTest, VerifiedPeerSubjectAndAddressesAreReadable) {
  TcpListenSockInfo server;
  auto policy = std::make_shared<TlsSettings>(*Policy(Certs().dir));
  policy->ExpectedPeer = "client.test";  // a listener may expect its peer too
  server.Tls = policy;
  Listen(server);
  const std::string clientFolder = FolderWith("client-side", Certs()("client.pem"), Certs()("client.key"));
  struct Case {
    std::string folder;
    bool accepted;
  };
  const Case cases[] = {{clientFolder, true}, {Certs().dir, false}};  // the second shows "CN=server"
  int expected = 0;
  for (const auto& c : cases) {
    auto owner = std::make_shared<RecordingOwner>();
    auto sock = manager->CreateTcpSecureSock();
    TcpSockInfo info;
    info.RemoteAddr.Set(L"127.0.0.1", port);
    info.SockManager = owner;
    info.Tls = Policy(c.folder);
    ASSERT_TRUE(sock->Open(info).IsOk());
    expected += c.accepted;
    if (c.accepted) {
      ASSERT_TRUE(WaitFor([&] { return acceptor->accepts == expected; })) << c.folder;
      const TlsPeer peer = acceptor->Sockets().back()->GetTlsPeer();
      EXPECT_EQ("CN=client", peer.Subject);
      EXPECT_EQ(std::vector<std::string>{"client.test"}, peer.Addresses);
      ASSERT_TRUE(WaitFor([&] { return owner->connects == 1; }));
      EXPECT_EQ("CN=server", sock->GetTlsPeer().Subject);
      EXPECT_EQ(std::vector<std::string>{"127.0.0.1"}, sock->GetTlsPeer().Addresses);
    } else {
      EXPECT_TRUE(WaitFor([&] { return owner->errors + owner->closes > 0; })) << "an unexpected peer was let in";
      EXPECT_EQ(expected, acceptor->accepts.load());
    }
    sock->Close();
  }
}

// Two managers' network threads handshake at the same time, each as server and as client
// checking the expected peer. Every round uses a policy of its own, so its contexts are new
// and their first handshakes, which fill OpenSSL's caches, run on both threads at once.
TEST_F(TlsTest, TwoManagersHandshakeAtOnceManyTimes) {
  NetManager other(L"M", true, false);
  NetManager* managers[] = {manager.get(), &other};
  constexpr int kRounds = 20;
  constexpr int kPerSide = 4;
  for (int round = 0; round < kRounds; ++round) {
    const std::string folder =
        FolderWith("round-" + std::to_string(round), Certs()("server.pem"), Certs()("server.key"));
    auto policy = std::make_shared<TlsSettings>(*Policy(folder));
    policy->ExpectedPeer = "127.0.0.1";
    std::shared_ptr<AcceptingOwner> acceptors[2];
    std::shared_ptr<ITcpListenSock> listeners[2];
    uint16_t ports[2] = {};
    for (int side = 0; side < 2; ++side) {
      TcpListenSockInfo info;
      info.Secure = true;
      info.Tls = policy;
      info.ListenManager = acceptors[side] = std::make_shared<AcceptingOwner>();
      listeners[side] = managers[side]->CreateTcpListenSock();
      ports[side] = net_testing::OpenOnFreePort(*listeners[side], info);
      ASSERT_NE(0, ports[side]);
    }
    std::vector<std::shared_ptr<ITcpSock>> sockets;
    std::vector<std::shared_ptr<RecordingOwner>> owners;
    for (int i = 0; i < 2 * kPerSide; ++i) {
      const int side = i % 2;  // each manager dials the other's listener
      auto owner = std::make_shared<RecordingOwner>();
      auto sock = managers[side]->CreateTcpSecureSock();
      TcpSockInfo client;
      client.RemoteAddr.Set(L"127.0.0.1", ports[1 - side]);
      client.SockManager = owner;
      client.Tls = policy;
      ASSERT_TRUE(sock->Open(client).IsOk());
      sockets.push_back(sock);
      owners.push_back(owner);
    }
    for (const auto& owner : owners) {
      ASSERT_TRUE(WaitFor([&] { return owner->connects + owner->errors + owner->closes > 0; }))
          << "round " << round << ": a handshake never ended";
      ASSERT_EQ(1, owner->connects.load()) << "round " << round << ": " << owner->Errors().size() << " errors";
    }
    // Both ends done before closing: a close with unread bytes resets, losing the last flight.
    ASSERT_TRUE(WaitFor([&] { return acceptors[0]->accepts == kPerSide && acceptors[1]->accepts == kPerSide; }))
        << "round " << round << ": accepted " << acceptors[0]->accepts << " and " << acceptors[1]->accepts;
    for (auto& sock : sockets) sock->Close();
    for (auto& l : listeners) l->Close();
  }
  other.Stop();
}

TEST(TlsSessionTest, PasswordCallbackCopiesOnlyWhatFits) {
  SSLCertInfo info;
  info.PassPhrase = kPassPhrase;
  const int length = static_cast<int>(info.PassPhrase.size());
  std::string buffer(64, '#');
  EXPECT_EQ(0, OpenSSLSessionImpl::SSLPasswordCallback(buffer.data(), length - 1, 0, &info));
  EXPECT_EQ(std::string(64, '#'), buffer);
  EXPECT_EQ(length, OpenSSLSessionImpl::SSLPasswordCallback(buffer.data(), length, 0, &info));
  EXPECT_EQ(info.PassPhrase, buffer.substr(0, info.PassPhrase.size()));
}

TEST(TlsSessionCacheTest, ReplacesAndLooksUp) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  {
    OpenSSLSessionCache cache(SSLMode::Default, ctx);
    EXPECT_EQ(nullptr, cache.Lookup("127.0.0.1:1"));
    SSL_SESSION* first = SSL_SESSION_new();
    SSL_SESSION* second = SSL_SESSION_new();
    cache.AddSession("127.0.0.1:1", first);
    EXPECT_EQ(first, cache.Lookup("127.0.0.1:1"));
    cache.AddSession("127.0.0.1:1", second);  // frees the first (the sanitizers see a leak otherwise)
    EXPECT_EQ(second, cache.Lookup("127.0.0.1:1"));
    EXPECT_EQ(nullptr, cache.Lookup("127.0.0.1:2"));
    EXPECT_EQ(ctx, cache.GetSSLContext());
  }
  SSL_CTX_free(ctx);
}

// ---- Start-up in a process of its own -------------------------------------------------------

// Child: contexts from the folder named by the variable; reports what a client meets.
TEST(TlsChild, StartsWithFolder) {
  const char* folder = std::getenv(kChildMode);
  if (!folder) GTEST_SKIP() << "runs inside the child of TlsStartupTest";
  net_testing::LogSettings logging(6, {L"NetManager"});
  UseFolder(folder, "", std::string(folder) + "/../ca.pem");
  NetManager manager(L"C", true, false);
  auto acceptor = std::make_shared<AcceptingOwner>();
  auto listener = manager.CreateTcpListenSock();
  TcpListenSockInfo info;
  info.Secure = true;
  info.ListenManager = acceptor;
  const uint16_t port = net_testing::OpenOnFreePort(*listener, info);
  ASSERT_NE(0, port);
  const int client = net_testing::ConnectClient(port);
  EXPECT_TRUE(net_testing::WaitForEof(client));
  close(client);
  for (const auto& record : net_testing::Log().Records()) std::printf("LOG %ls\n", record.c_str());
  std::printf("CLIENT %d\n", OpenSSLSessionImpl::ClientContext() != nullptr);
  std::printf("ACCEPTS %d\n", acceptor->accepts.load());
  listener->Close();
  manager.Stop();
}

std::string RunChild(const std::string& folder) {
  int out[2];
  EXPECT_EQ(0, pipe2(out, O_CLOEXEC));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const pid_t pid = net_testing::SpawnChild("TlsChild.StartsWithFolder", std::string(kChildMode) + "=" + folder, &actions);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string output;
  char buffer[4096];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof(buffer))) > 0) output.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  return output;
}

TEST(TlsStartupTest, ContextsReportTheirCertificates) {
  const Certificates& certs = Certs();
  namespace fsys = std::filesystem;
  const std::string good = certs("good"), missing = certs("missing"), mismatch = certs("mismatch");
  for (const auto& d : {good, missing, mismatch}) fsys::create_directory(d);
  fsys::copy_file(certs("server.pem"), good + "/server.pem");
  fsys::copy_file(certs("server.key"), good + "/server.key");
  fsys::copy_file(certs("server.pem"), missing + "/server.pem");
  fsys::copy_file(certs("server.pem"), mismatch + "/server.pem");
  fsys::copy_file(certs("client.key"), mismatch + "/server.key");

  const std::string fine = RunChild(good);
  EXPECT_NE(std::string::npos, fine.find("OpenSSL successfully initialized")) << fine;
  EXPECT_NE(std::string::npos, fine.find("Global server SSL context created successfully"));
  EXPECT_NE(std::string::npos, fine.find("Close() invoked after")) << "a silent client is still closed";

  const std::string noKey = RunChild(missing);
  EXPECT_NE(std::string::npos, noKey.find("Can't create global server SSL context")) << noKey;
  EXPECT_NE(std::string::npos, noKey.find("SSL_CTX_use_PrivateKey_file failed to load " + missing + "/server.key"));
  EXPECT_NE(std::string::npos, noKey.find("Predefined SSL context is empty for server TCP socket. Most likely valid "
                                          "certificates are not installed"));
  EXPECT_NE(std::string::npos, noKey.find("CLIENT 1")) << "the client context must still exist";
  EXPECT_NE(std::string::npos, noKey.find("ACCEPTS 0"));

  const std::string wrongKey = RunChild(mismatch);
  EXPECT_NE(std::string::npos,
            wrongKey.find("SSL_CTX_check_private_key failed. The public key doesn't match to certificate"))
      << wrongKey;

  // No key material in any record, here or in the children.
  const std::string keyText = ReadFile(certs("server.key"));
  const std::string keyBody = keyText.substr(keyText.find('\n') + 1, 40);
  for (const std::string& output : {fine, noKey, wrongKey}) {
    EXPECT_EQ(std::string::npos, output.find(keyBody));
    EXPECT_EQ(std::string::npos, output.find(kPassPhrase));
  }
}

}  // namespace
}  // namespace Network
