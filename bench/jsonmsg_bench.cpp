// Round trips over loopback: a JSON Send answered by a Post, against a raw send/recv ping-pong
// of the same frame bytes in the same run. The counter "ratio" is JSON round trips / raw ones.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "jsonmsg/json_message_xchange.h"
#include "net/net_factory.h"
#include "net/testing/loopback.h"

namespace {

// Raw ping-pong of one frame of `size` bytes; round trips per second.
double RawRoundTrips(size_t size, int count) {
  // A TCP loopback pair, as the JSON side uses.
  int pair[2];
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t length = sizeof(addr);
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length);
  listen(listener, 1);
  pair[0] = socket(AF_INET, SOCK_STREAM, 0);
  connect(pair[0], reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  pair[1] = accept(listener, nullptr, nullptr);
  close(listener);
  const int on = 1;
  for (int fd : pair) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  std::string frame(size, 'a');
  std::thread echo([&] {
    std::string buf(size, 0);
    for (int i = 0; i < count; ++i) {
      size_t got = 0;
      while (got < size) got += read(pair[1], buf.data() + got, size - got);
      write(pair[1], buf.data(), size);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  std::string buf(size, 0);
  for (int i = 0; i < count; ++i) {
    write(pair[0], frame.data(), size);
    size_t got = 0;
    while (got < size) got += read(pair[0], buf.data() + got, size - got);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  echo.join();
  close(pair[0]);
  close(pair[1]);
  return count / seconds;
}

void BM_JsonRoundTrip(benchmark::State& state) {
  Network::SetRealtimePriorityEnabled(false);
  std::unique_ptr<Network::INetManager> net(Network::NetFactory::CreateNetManager(L"B", true, 1, false));
  std::unique_ptr<Network::IJsonMessageXchange> server(Network::CreateJsonMessageXchange(L"S", 0));
  std::unique_ptr<Network::IJsonMessageXchange> client(Network::CreateJsonMessageXchange(L"C", 1));
  Network::JsonMessageXchangeInfo info;
  info.onMessage = [](std::shared_ptr<Network::IJsonTcpConnect>& c, const std::shared_ptr<Network::JsonMsg>& m) {
    Network::JsonMsgOk ok;
    ok.AckMsgId = m->MsgId;
    c->Post(ok);
  };
  server->Init(*net, info);
  const uint16_t port = net_testing::FreePort();
  server->StartJsonServer(L"127.0.0.1", port, false);
  client->Init(*net, {});
  std::shared_ptr<Network::IJsonTcpConnect> conn;
  client->ConnectToJsonServer(conn, L"127.0.0.1", port, L"s", false);
  while (conn->GetConnectState() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Network::JsonMsgPing ping;
  Network::Packet frame(0);
  ping.ToPacket(frame, true);
  int64_t trips = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    Network::JsonMsgPing request;
    std::shared_ptr<Network::JsonMsg> reply;
    conn->Send(request, reply);
    ++trips;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double json = trips / seconds;
  const double raw = RawRoundTrips(frame.GetDataSize(), 20000);
  state.counters["json_per_s"] = json;
  state.counters["raw_per_s"] = raw;
  state.counters["ratio"] = json / raw;
  client->Stop();
  server->Stop();
}
BENCHMARK(BM_JsonRoundTrip)->UseRealTime()->Iterations(20000);

}  // namespace
