// The TLS listener and client against openssl s_server and a plain blocking OpenSSL client, on
// 127.0.0.1 with realtime priority off, one self-signed certificate (also the CA) and the same
// cipher list: full handshakes per second (TLS 1.2 and 1.3; one manager, and a pool of 4) and
// bulk transfer both ways. Counters ending in _ratio divide the project's rate by the anchor's.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/recording_debug_log.h"
#include "diag/environment.h"
#include "net/net_factory.h"
#include "net/net_manager.h"
#include "net/tcp_secure_sock.h"
#include "net/testing/loopback.h"

// POSIX leaves this declaration to the program. SServer passes it to posix_spawnp so that the
// child gets this process's environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
// OpenSSL applies this list to TLS 1.2 and below; the TLS 1.3 suites are configured separately.
constexpr const char* kCiphers = "ALL:!LOW:!EXP:!MD5:@STRENGTH";

// The first call creates the folder, the key and the certificate and registers them with the
// network library; later calls return the path. Code that needs the certificate or the TLS
// settings has to call this first.
std::string& Folder() {
  static std::string dir = [] {
    // mkdtemp replaces the X characters in place, so this has to be a writable array.
    char pattern[] = "/tmp/velmar_tls_bench_XXXXXX";
    std::string d = mkdtemp(pattern);
    static const std::string* folder = new std::string(d);  // outlives the statics, for the exit step
    std::atexit([] { std::filesystem::remove_all(*folder); });
    const std::string cmd = "cd " + d +
                            " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key"
                            " -out server.pem -days 2 -subj /CN=bench -addext subjectAltName=IP:127.0.0.1 2>/dev/null";
    // The openssl command has to be on the PATH; without a certificate no benchmark here can run,
    // so the process aborts.
    if (std::system(cmd.c_str()) != 0) std::abort();
    Network::TlsSettings settings;
    settings.CertFolder = d;
    settings.CaFile = d + "/server.pem";
    Network::SetTlsSettings(settings);
    return d;
  }();
  return dir;
}

[[maybe_unused]] const bool g_setup = [] {
  Environment::SetDebugLogFactory([] { return std::make_shared<testing_log::RecordingDebugLog>(); });
  Network::SetRealtimePriorityEnabled(false);
  // Without this, writing to a connection the peer has closed could end the process; now the write
  // fails with an error instead.
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

// openssl s_server with the same certificate, key, CA and cipher list; its output is counted.
struct SServer {
  pid_t pid = -1;
  // Chosen before the start, because s_server takes its port on the command line.
  uint16_t port = net_testing::FreePort();
  int out = -1;
  int in = -1;
  std::atomic<uint64_t> received{0};
  std::thread reader;
  SServer() {
    const std::string dir = Folder();
    // -Verify makes the server demand a client certificate, which ClientContext supplies. -quiet
    // keeps session details out of standard output, which is what the reader counts.
    std::vector<std::string> args = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                     "-cert", dir + "/server.pem", "-key", dir + "/server.key", "-CAfile",
                                     dir + "/server.pem", "-Verify", "1", "-cipher", kCiphers, "-quiet"};
    int pipeFds[2];
    // Close-on-exec keeps the original pipe ends out of the child; the copies made by adddup2 do
    // not carry the flag and stay open there.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Its standard input stays open: at end of input s_server drops the connection.
    int inFds[2];
    if (pipe2(inFds, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_adddup2(&actions, inFds[0], 0);
    // The pointers refer to the strings in `args`, which therefore have to live until the spawn
    // call returns. The list ends with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to give up its copy of the write end. Otherwise the reader would never see
    // end of input after the child dies, and the join in the destructor would hang.
    close(pipeFds[1]);
    close(inFds[0]);
    in = inFds[1];
    out = pipeFds[0];
    // Besides counting, this thread keeps the pipe empty; a full pipe would block s_server and
    // stall the transfer.
    reader = std::thread([this] {
      std::vector<char> buffer(1 << 16);
      ssize_t n;
      while ((n = read(out, buffer.data(), buffer.size())) > 0) received += static_cast<uint64_t>(n);
    });
    // Tries up to 500 times, 10 ms apart, so it waits about 5 seconds at most. The probe
    // connection closes without a handshake.
    for (int i = 0; i < 500; ++i) {  // until it listens
      const int fd = net_testing::ConnectLoopback(port);
      if (fd >= 0) {
        close(fd);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~SServer() {
    // Killing the child closes the write end of its output, which ends the reader's loop. Only
    // after the join may `out` be closed, since the reader uses it until then.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    reader.join();
    close(out);
    close(in);
  }
};

// The self-signed certificate acts both as the client's own and as the CA that checks the server.
// The caller frees the context.
SSL_CTX* ClientContext(int version) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  const std::string dir = Folder();
  SSL_CTX_use_certificate_file(ctx, (dir + "/server.pem").c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_use_PrivateKey_file(ctx, (dir + "/server.key").c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_load_verify_locations(ctx, (dir + "/server.pem").c_str(), nullptr);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Equal minimum and maximum pin the protocol to exactly one version.
  SSL_CTX_set_min_proto_version(ctx, version);
  SSL_CTX_set_max_proto_version(ctx, version);
  SSL_CTX_set_cipher_list(ctx, kCiphers);
  // Together with a new SSL object for each connection, this keeps sessions from being resumed, so
  // each handshake is a full one.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  return ctx;
}

// Full handshakes per second by `threads` blocking clients during `seconds`.
double HandshakeRate(uint16_t port, int version, int threads, double seconds) {
  SSL_CTX* ctx = ClientContext(version);
  std::atomic<uint64_t> done{0};
  // One deadline for all threads. A handshake begun before it may finish after it and still
  // counts, while the rate divides by the nominal duration.
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> clients;
  for (int t = 0; t < threads; ++t) {
    // The threads use the locals by reference, so they are joined before the context is freed.
    clients.emplace_back([&] {
      while (Clock::now() < end) {
        const int fd = net_testing::ConnectLoopback(port);
        if (fd < 0) continue;
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) == 1) ++done;
        // Clears this thread's OpenSSL error queue, so that a failed handshake leaves nothing
        // behind for the next.
        ERR_clear_error();
        SSL_free(ssl);
        // SSL_set_fd does not hand over ownership, so SSL_free leaves the descriptor open.
        close(fd);
      }
    });
  }
  for (auto& c : clients) c.join();
  SSL_CTX_free(ctx);
  return static_cast<double>(done.load()) / seconds;
}

// Used on both sides: as owner of a listener it hands itself to accepted sockets and adds up their
// bytes, and in ProjectWriteRate it only reports the connection. `self` is needed just for the
// listener.
class CountingOwner : public Network::ITcpSockManager, public Network::ITcpListenSockManager {
 public:
  std::weak_ptr<Network::ITcpSockManager> OnAccept(Network::ITcpListenSock*,
                                                   const std::shared_ptr<Network::ITcpSock>&) override {
    return self;
  }
  void OnDataReceived(Network::ITcpSock*, const std::shared_ptr<Network::Packet>& packet) override {
    received += packet->GetDataSize();
  }
  void OnConnect(Network::ITcpSock*) override { connected = true; }
  std::weak_ptr<CountingOwner> self;
  std::atomic<uint64_t> received{0};
  std::atomic<bool> connected{false};
};

struct ProjectListener {
  std::shared_ptr<Network::INetManager> net;
  std::shared_ptr<CountingOwner> owner = std::make_shared<CountingOwner>();
  std::shared_ptr<Network::ITcpListenSock> listener;
  uint16_t port = net_testing::FreePort();
  explicit ProjectListener(size_t managers) {
    // Makes sure the certificate exists and the TLS settings are in place before the manager and
    // the secure listener are created.
    Folder();
    net.reset(Network::NetFactory::CreateNetManager(L"B", true, managers, false));
    owner->self = owner;
    listener = net->CreateTcpListenSock();
    Network::TcpListenSockInfo info;
    info.LocalAddr.Set(L"127.0.0.1", port);
    info.Secure = true;
    info.ListenManager = owner;
    if (!listener->Open(info).IsOk()) std::abort();
  }
  ~ProjectListener() {
    listener->Close();
    net->Stop();
  }
};

void BM_Handshakes(benchmark::State& state) {
  // The first argument is 12 or 13 for the TLS version, the second the number of managers, the
  // third the number of client threads.
  const int version = state.range(0) == 13 ? TLS1_3_VERSION : TLS1_2_VERSION;
  const size_t managers = static_cast<size_t>(state.range(1));
  const int threads = static_cast<int>(state.range(2));
  double project = 0, anchor = 0;
  for (auto _ : state) {
    {
      // The inner block destroys the listener before s_server starts, so the two do not compete
      // for the processor.
      ProjectListener listener(managers);
      project = HandshakeRate(listener.port, version, threads, 1.0);
    }
    SServer server;
    anchor = HandshakeRate(server.port, version, threads, 1.0);
  }
  state.counters["project_per_s"] = project;
  state.counters["s_server_per_s"] = anchor;
  state.counters["handshake_ratio"] = anchor > 0 ? project / anchor : 0;
}
BENCHMARK(BM_Handshakes)
    ->Args({12, 1, 1})->Args({13, 1, 1})->Args({12, 4, 4})->Args({13, 4, 4})
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Bytes per second written by a blocking OpenSSL client into the server on `port`.
double BlockingWriteRate(uint16_t port, size_t total, const std::function<uint64_t()>& received) {
  SSL_CTX* ctx = ClientContext(TLS1_3_VERSION);
  const int fd = net_testing::ConnectLoopback(port);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) != 1) std::abort();
  // The counter may already hold bytes from an earlier transfer, so progress is measured from
  // here.
  const uint64_t before = received();
  const std::string block(16384, 'b');
  const auto start = Clock::now();
  // 16384 bytes is the largest plaintext a TLS record can carry. The totals used are multiples of
  // it: 256 MiB makes 16384 blocks.
  for (size_t sent = 0; sent < total; sent += block.size()) SSL_write(ssl, block.data(), static_cast<int>(block.size()));
  const auto deadline = Clock::now() + std::chrono::seconds(60);  // a stalled transfer reports 0
  while (received() - before < total && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::microseconds(100));
  if (received() - before < total) total = 0;
  // The time includes the wait for the receiver's count, so bytes still sitting in socket buffers
  // do not pass as transferred.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  SSL_free(ssl);
  close(fd);
  SSL_CTX_free(ctx);
  return static_cast<double>(total) / seconds;
}

double ProjectWriteRate(uint16_t port, size_t total, SServer& server) {
  std::shared_ptr<Network::INetManager> net(Network::NetFactory::CreateNetManager(L"C", true, 1, false));
  auto owner = std::make_shared<CountingOwner>();
  auto sock = net->CreateTcpSecureSock();
  Network::TcpSockInfo info;
  info.RemoteAddr.Set(L"127.0.0.1", port);
  info.SockManager = owner;
  sock->Open(info);
  // The connection is made asynchronously; this waits up to about 10 seconds for OnConnect, so
  // that the handshake stays out of the timing.
  for (int i = 0; i < 10000 && !owner->connected; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // BM_Bulk has already sent the anchor's data to the same server, so the count does not start at
  // zero.
  const uint64_t before = server.received.load();
  const std::string block(16384, 'p');
  const auto start = Clock::now();
  // GetQueuedBytes is called through the concrete class; the cast throws if the manager returned
  // some other type.
  auto& secure = dynamic_cast<Network::TcpSecureSock&>(*sock);
  for (size_t sent = 0; sent < total; sent += block.size()) {
    // Past the send-queue limit a socket closes: the producer keeps well below it.
    while (secure.GetQueuedBytes() > (16u << 20)) std::this_thread::sleep_for(std::chrono::microseconds(50));
    if (!sock->Send(block.data(), block.size()).IsOk()) std::abort();
  }
  const auto deadline = Clock::now() + std::chrono::seconds(60);  // a stalled transfer reports 0
  while (server.received.load() - before < total && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  if (server.received.load() - before < total) total = 0;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  sock->Close();
  net->Stop();
  return static_cast<double>(total) / seconds;
}

void BM_Bulk(benchmark::State& state) {
  // The argument is in MiB: 16 << 20 is 16,777,216 bytes.
  const size_t total = static_cast<size_t>(state.range(0)) << 20;
  double clientRatio = 0, listenerRatio = 0;
  for (auto _ : state) {
    // One s_server takes both the anchor's and the project client's data, so those two rates
    // differ only in the sender. The listener is then measured with the anchor's blocking client,
    // which changes only the receiver.
    SServer server;
    const double anchor = BlockingWriteRate(server.port, total, [&] { return server.received.load(); });
    const double project = ProjectWriteRate(server.port, total, server);
    ProjectListener listener(1);
    const double intoListener = BlockingWriteRate(listener.port, total, [&] { return listener.owner->received.load(); });
    // A stalled anchor reports 0, and the ratio then becomes 0 instead of a division by zero.
    clientRatio = anchor > 0 ? project / anchor : 0;
    listenerRatio = anchor > 0 ? intoListener / anchor : 0;
    state.counters["anchor_MiB_s"] = anchor / (1 << 20);
    state.counters["client_MiB_s"] = project / (1 << 20);
    state.counters["listener_MiB_s"] = intoListener / (1 << 20);
  }
  state.counters["client_ratio"] = clientRatio;
  state.counters["listener_ratio"] = listenerRatio;
}
BENCHMARK(BM_Bulk)->Arg(256)->Arg(16)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
