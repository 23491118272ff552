/*
 * Exercises the TLS socket against real peers: the openssl command-line client and server, plain
 * TCP clients that stay silent, and a child process of the test program. The tests start a
 * listener or s_server, wait with WaitUntil for counters on the recording owners, and then compare
 * callbacks, log records and open descriptors. Counts that must not grow are read again after
 * AwaitCycle, so that a late callback can still show. The start-up test passes a certificate
 * folder to its child through an environment variable and searches what the child prints.
 */
#include "net/tcp_secure_sock.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "base/testing/wait_until.h"
#include "net/net_manager.h"
#include "net/tcp_listen_sock.h"
#include "net/testing/net_test_util.h"
#include "net/testing/tls_fixture.h"
#include "net/tls_session_cache.h"

namespace Network {
namespace {

using namespace std::chrono_literals;
using namespace tls_test;
using net_testing::AcceptingOwner;
using net_testing::RecordingOwner;
using testing_wait::WaitUntil;

TEST_F(TlsTest, ListenerEchoesAMegabyteToAClientWithCertificate) {
  acceptor->echo = true;
  Listen();
  Process client(SClient(port, WithClientCert({"-quiet"})));
  // The word "never" is not expected in the output, so ReadUntil runs into its time limit and
  // returns what the client has printed, for the failure message.
  ASSERT_TRUE(WaitUntil([&] { return acceptor->accepts == 1; })) << client.ReadUntil("never", 100ms);
  EXPECT_EQ(0, acceptor->acceptedEarly) << "OnAccept before the handshake completed";
  // A fixed seed gives the same text in each run, so a failure can be repeated.
  std::mt19937 gen(7);
  std::string sent(1 << 20, '\0');
  for (auto& c : sent) c = static_cast<char>('a' + gen() % 26);
  // Written from a second thread, because the echo must be read meanwhile: with nobody reading,
  // the pipes and socket buffers would fill and both sides would stall.
  std::thread writer([&] { net_testing::WriteAll(client.in, sent); });
  const std::string echoed = net_testing::ReadBytes(client.out, sent.size());
  writer.join();
  // Compared as a bool, so that a mismatch prints the byte count and not two texts of a megabyte.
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
  // The acceptor's count runs on across the cases, so the expected value does too: 1, 2, 2, 2, 2.
  int expected = 0;
  for (const auto& c : cases) {
    Process client(SClient(port, c.extra));
    // At the end of its input s_client closes the connection and exits, so the read below gets its
    // whole output and need not use up the 3 seconds.
    client.CloseInput();
    const std::string output = client.ReadUntil("never", 3s);
    client.Wait();
    expected += c.accepted;
    // The acceptor decides, not the client's output: in TLS 1.3 a client can regard the handshake
    // as finished before the server has rejected its missing certificate.
    if (c.accepted) {
      EXPECT_TRUE(WaitUntil([&] { return acceptor->accepts == expected; })) << c.extra[0] << output;
    } else {
      // Its server side has ended (the listener is all that is served), having decided.
      EXPECT_TRUE(WaitUntil([&] { return manager->GetNumSockets() == 1; })) << c.extra[0] << " still served";
      AwaitCycle();
      // The total must stand where the accepted cases left it; one more would mean that OnAccept
      // was called for a refused client.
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
      // -Verify makes the server demand a client certificate, and -naccept 1 lets it exit after
      // one connection, so each Open needs a new Server call.
      auto server = std::make_unique<Process>(std::vector<std::string>{
          "openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(serverPort), "-cert", cert, "-key",
          key, "-CAfile", Certs()("ca.pem"), "-Verify", "1", "-naccept", "1"});
      const bool listening = server->ReadUntil("ACCEPT").find("ACCEPT") != std::string::npos;
      // The third attempt is returned even when it does not listen, so the loop ends and the
      // expectation reports the failure.
      if (listening || attempt == 2) {
        EXPECT_TRUE(listening) << "s_server did not start listening";
        // Open() connects to this port, so Server() has to be called before it.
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
    // An EXPECT, because gtest's ASSERT macros return without a value and cannot be used in a
    // function that returns the socket.
    EXPECT_TRUE(sock->Open(info).IsOk());
    return sock;
  }
};

// The state the socket reports when its owner hears of the connect.
struct StateAtConnect : RecordingOwner {
  void OnConnect(Network::ITcpSock* sock) override {
    // Stored before the base class records the connect: a test that has waited for connects == 1
    // then finds the state already set. The initial -1 would show that the callback did not run.
    state = sock->GetConnectState();
    RecordingOwner::OnConnect(sock);
  }
  std::atomic<int> state{-1};
};

TEST_F(TlsClientTest, ConnectsAfterTheHandshakeAndSendsData) {
  auto server = Server(Certs()("server.pem"), Certs()("server.key"));
  auto owner = std::make_shared<StateAtConnect>();
  auto sock = Open(owner);
  // On loopback the handshake may be through before the test looks.
  const int opened = sock->GetConnectState();
  EXPECT_TRUE(opened == 1 || opened == 2) << opened;
  ASSERT_TRUE(WaitUntil([&] { return owner->connects == 1; })) << server->ReadUntil("never", 100ms);
  EXPECT_EQ(2, owner->state.load()) << "the owner heard of the connect before the handshake was through";
  EXPECT_EQ(2, sock->GetConnectState());
  // 15 is the length with the newline and without the terminating null.
  EXPECT_TRUE(sock->Send("hello over tls\n", 15).IsOk());
  EXPECT_NE(std::string::npos, server->ReadUntil("hello over tls").find("hello over tls"));
  // s_server sends what its standard input gets.
  net_testing::WriteAll(server->in, "answer\n");
  EXPECT_TRUE(WaitUntil([&] { return owner->Bytes().find("answer") != std::string::npos; }));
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
    // The expected peer differs from case to case, so it is set again before the socket is
    // created.
    UseFolder(Certs().dir, c.expectedPeer);
    auto server = Server(Certs()(c.cert), Certs()(c.key));
    auto owner = std::make_shared<RecordingOwner>();
    auto sock = Open(owner);
    // Waits for exactly one error; a second one arriving later is caught by the repeated check
    // after AwaitCycle.
    ASSERT_TRUE(WaitUntil([&] { return owner->errors == 1; })) << c.cert << " " << c.expectedPeer;
    // The owner must get a reason in words, not just the fact of a failure.
    EXPECT_FALSE(owner->Errors().front().empty());
    EXPECT_TRUE(WaitUntil([&] { return !sock->IsHandleValid(); })) << "not closed at once";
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
  // The time-out has to be armed before the clock is moved, since its 3 seconds count from that
  // moment.
  ASSERT_TRUE(WaitUntil([&] { return net_testing::CountRecords(L"Set TLS timeout in 3 sec") == 1; }));
  // 100 ms short of the 3000, so the socket must still be open after a cycle.
  offsetMs = 2900;
  AwaitCycle();
  EXPECT_EQ(0u, net_testing::CountRecords(line));
  offsetMs = 3000;
  // Moving the test's clock wakes nobody, so the manager is pushed to look at its timers again.
  manager->KickOutOfWaiting();
  EXPECT_TRUE(net_testing::WaitForEof(client)) << "not closed";
  const auto records = net_testing::RecordsWith(line);
  ASSERT_EQ(1u, records.size());
  // Position 0 means that the record begins with the manager's name.
  EXPECT_EQ(0u, records[0].find(L"N: TCP secure socket ")) << records[0];
  EXPECT_EQ(0, acceptor->accepts);
  close(client);
}

TEST_F(TlsTest, TwoHundredSilentClientsAreAllClosedByTheTimeout) {
  DriveClock();
  Listen();
  // Taken after Listen(), so the listener's own descriptors belong to the baseline.
  const size_t baseline = net_testing::OpenDescriptors();
  std::vector<int> clients;
  // In batches well inside the listen backlog, each accepted before the next connects.
  for (size_t armed = 50; armed <= 200; armed += 50) {
    // The target is a running total: 50, 100, 150 and 200 connections, with the armed time-outs
    // compared to the same number.
    while (clients.size() < armed) {
      clients.push_back(net_testing::ConnectClient(port));
      ASSERT_GE(clients.back(), 0) << clients.size();
    }
    ASSERT_TRUE(WaitUntil([&] { return net_testing::CountRecords(L"Set TLS timeout in 3 sec") == armed; }))
        << net_testing::CountRecords(L"Set TLS timeout in 3 sec") << " time-outs armed";
  }
  offsetMs = 3000;
  manager->KickOutOfWaiting();
  std::vector<pollfd> waiting;
  for (int fd : clients) waiting.push_back({fd, POLLIN, 0});
  // Each client sees its end of stream; all of them within one deadline.
  size_t open = waiting.size();
  // The poll blocks for the ends itself: no sleep between the looks.
  EXPECT_TRUE(WaitUntil(
      [&] {
        // Returning false lets WaitUntil call again. The 50 ms limit brings control back to it, so
        // its overall deadline still works.
        if (poll(waiting.data(), waiting.size(), 50) <= 0) return false;
        for (auto& p : waiting) {
          if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
          char byte;
          // A return of 0 (end of stream) and of -1 (reset) both count as closed.
          if (recv(p.fd, &byte, 1, 0) > 0) continue;  // nothing is sent to a silent client
          // poll skips entries with a negative descriptor, so a client that has ended is not
          // counted twice. The real descriptor stays in clients for the close below.
          p.fd = -1;
          --open;
        }
        return open == 0;
      },
      testing_wait::kPatience, 0us))
      << open << " clients still open after the time-out";
  // Exactly one record per client: a socket closed twice by its timer would raise the count.
  EXPECT_EQ(200u, net_testing::CountRecords(L"Close() invoked after handshake timeout (3 sec) has expired"));
  EXPECT_EQ(0, acceptor->accepts);
  // The client ends live in this process too, so they must be closed before the count can fall
  // back to the baseline.
  for (int fd : clients) close(fd);
  EXPECT_TRUE(WaitUntil([&] { return net_testing::OpenDescriptors() <= baseline; })) << "descriptors leaked";
}

TEST_F(TlsTest, ClientKilledMidTransferGivesOneClose) {
  Listen();
  // The first round kills the client while it sends, the second while the project's socket sends.
  for (const bool projectSends : {false, true}) {
    // The number of accepts so far is the index of the next socket and owner: 0 in the first
    // round, 1 in the second.
    const int index = acceptor->accepts;
    Process client(SClient(port, WithClientCert({"-quiet"})));
    ASSERT_TRUE(WaitUntil([&] { return acceptor->accepts == index + 1; }));
    auto sock = acceptor->Sockets()[index];
    auto owner = acceptor->Owners()[index];
    std::thread writer;
    if (projectSends) {
      const std::string chunk(64 << 10, 'k');
      for (int i = 0; i < 32; ++i) ASSERT_TRUE(sock->Send(chunk.data(), chunk.size()).IsOk());
      // Reading 64 KiB proves that the transfer has begun. The other chunks of the 2 MiB are still
      // unread when the client is killed.
      ASSERT_EQ(chunk.size(), net_testing::ReadBytes(client.out, chunk.size()).size());
    } else {
      writer = std::thread([&] { net_testing::WriteAll(client.in, std::string(4 << 20, 'c')); });
      // At least 64 KiB of the 4 MiB must have arrived, so the kill falls in the middle of the
      // stream.
      ASSERT_TRUE(WaitUntil([&] { return owner->received >= (64u << 10); }));
    }
    kill(client.pid, SIGKILL);
    // Accepts either callback here, so that a wrong one fails the exact counts below instead of
    // running into the time limit.
    EXPECT_TRUE(WaitUntil([&] { return owner->closes + owner->errors > 0 && !sock->IsHandleValid(); }))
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
  // 1 MiB, equal to 16 chunks of 64 KiB, so the refusal comes soon after the client stops reading.
  info.SendQueueLimit = 1 << 20;
  Listen(info);
  // s_client stops reading the connection once its own output, never read here, is full.
  Process client(SClient(port, WithClientCert({"-quiet"})));
  ASSERT_TRUE(WaitUntil([&] { return acceptor->accepts == 1; }));
  auto sock = acceptor->Sockets()[0];
  auto owner = acceptor->Owners()[0];
  auto& secure = dynamic_cast<TcpSecureSock&>(*sock);
  const std::string chunk(64 << 10, 's');
  ErrInfo refused(__func__, __FILE__, __LINE__);
  uint64_t most = 0;
  // At most 2000 * 64 KiB = 125 MiB are offered, far above the limit, so without a refusal the
  // loop still ends and the check below fails.
  for (int i = 0; i < 2000 && refused.IsOk(); ++i) {
    refused = sock->Send(chunk.data(), chunk.size());
    // Sampled after each send, the refused one included.
    most = std::max(most, secure.GetQueuedBytes());
    if (i % 16 == 15) std::this_thread::sleep_for(1ms);  // lets the service thread move data
  }
  // The text is compared because a send to a closed socket would fail as well, for another reason.
  EXPECT_EQ(L"TCP send failure : send queue limit exceeded", refused.GetErrorStr());
  EXPECT_LE(most, 1u << 20) << "ring plus ciphertext passed the limit";
  // The refusal must also lead to the socket being closed, which the owner hears of as one OnError
  // and no OnClose.
  ASSERT_TRUE(WaitUntil([&] { return !sock->IsHandleValid(); }));
  AwaitCycle();
  EXPECT_EQ(1, owner->errors);
  EXPECT_EQ(0, owner->closes);
}

// Holds the connected socket and sends from inside its callback.
TEST(TlsSessionTest, PasswordCallbackCopiesOnlyWhatFits) {
  SSLCertInfo info;
  info.PassPhrase = kPassPhrase;
  const int length = static_cast<int>(info.PassPhrase.size());
  std::string buffer(64, '#');
  // One byte too little room: the callback returns 0 and must leave the buffer untouched, not
  // write a shortened phrase.
  EXPECT_EQ(0, OpenSSLSessionImpl::SSLPasswordCallback(buffer.data(), length - 1, 0, &info));
  EXPECT_EQ(std::string(64, '#'), buffer);
  // An exact fit is accepted: the returned length excludes a terminating null, so no room is
  // needed for one.
  EXPECT_EQ(length, OpenSSLSessionImpl::SSLPasswordCallback(buffer.data(), length, 0, &info));
  EXPECT_EQ(info.PassPhrase, buffer.substr(0, info.PassPhrase.size()));
}

TEST(TlsSessionCacheTest, ReplacesAndLooksUp) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  {
    // The inner scope destroys the cache before the context it was given is freed.
    OpenSSLSessionCache cache(SSLMode::Default, ctx);
    EXPECT_EQ(nullptr, cache.Lookup("127.0.0.1:1"));
    SSL_SESSION* first = SSL_SESSION_new();
    SSL_SESSION* second = SSL_SESSION_new();
    // The cache takes ownership of the session; this test frees neither of the two.
    cache.AddSession("127.0.0.1:1", first);
    EXPECT_EQ(first, cache.Lookup("127.0.0.1:1"));
    cache.AddSession("127.0.0.1:1", second);  // frees the first (the sanitizers see a leak otherwise)
    EXPECT_EQ(second, cache.Lookup("127.0.0.1:1"));
    // The port is part of the key, so another port on the same address finds nothing.
    EXPECT_EQ(nullptr, cache.Lookup("127.0.0.1:2"));
    EXPECT_EQ(ctx, cache.GetSSLContext());
  }
  SSL_CTX_free(ctx);
}

// ---- Start-up in a process of its own -------------------------------------------------------

// Child: contexts from the folder named by the variable; reports what a client meets.
TEST(TlsChild, StartsWithFolder) {
  const char* folder = std::getenv(kChildMode);
  // In an ordinary run the variable is not set and the test skips itself; RunChild sets it.
  if (!folder) GTEST_SKIP() << "runs inside the child of TlsStartupTest";
  net_testing::LogSettings logging(6, {L"NetManager"});
  // The certificate folders lie beside ca.pem, hence the step up from the folder.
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
  // The client sends nothing and must see its connection end whether or not the server context
  // could be created.
  EXPECT_TRUE(net_testing::WaitForEof(client));
  close(client);
  // The parent sees this process only through its standard output, so the log records are printed
  // for it to search.
  for (const auto& record : net_testing::Log().Records()) std::printf("LOG %ls\n", record.c_str());
  std::printf("CLIENT %d\n", OpenSSLSessionImpl::ClientContext() != nullptr);
  std::printf("ACCEPTS %d\n", acceptor->accepts.load());
  listener->Close();
  manager.Stop();
}

std::string RunChild(const std::string& folder) {
  int out[2];
  // Close-on-exec keeps the pipe's own descriptors out of the child; the copy made on descriptor 1
  // does not inherit the flag and stays open.
  EXPECT_EQ(0, pipe2(out, O_CLOEXEC));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const pid_t pid = net_testing::SpawnChild("TlsChild.StartsWithFolder", std::string(kChildMode) + "=" + folder, &actions);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held a write end itself, read() would not report the end of the output.
  close(out[1]);
  std::string output;
  char buffer[4096];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof(buffer))) > 0) output.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  // Waited for after the pipe has been drained: a child with more output than the pipe holds would
  // block in its write and not exit.
  waitpid(pid, &status, 0);
  // Exit code 0 also means that the child's own expectations held.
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
  // This folder gets a certificate and no key, so loading the private key has to fail.
  fsys::copy_file(certs("server.pem"), missing + "/server.pem");
  fsys::copy_file(certs("server.pem"), mismatch + "/server.pem");
  // The server's certificate is paired with the client's key: both files load, and only the
  // comparison of the two can find the mistake.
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
  // A failed server context must not take the client context with it, since outgoing connections
  // do not use the server's key.
  EXPECT_NE(std::string::npos, noKey.find("CLIENT 1")) << "the client context must still exist";
  EXPECT_NE(std::string::npos, noKey.find("ACCEPTS 0"));

  const std::string wrongKey = RunChild(mismatch);
  EXPECT_NE(std::string::npos,
            wrongKey.find("SSL_CTX_check_private_key failed. The public key doesn't match to certificate"))
      << wrongKey;

  // No key material in any record, here or in the children.
  const std::string keyText = ReadFile(certs("server.key"));
  // The first line of a PEM file is a fixed header, so the sample starts after it. Its 40
  // characters fit into one 64-character PEM line and contain no line break.
  const std::string keyBody = keyText.substr(keyText.find('\n') + 1, 40);
  for (const std::string& output : {fine, noKey, wrongKey}) {
    EXPECT_EQ(std::string::npos, output.find(keyBody));
    EXPECT_EQ(std::string::npos, output.find(kPassPhrase));
  }
}

}  // namespace
}  // namespace Network
