// json_server.h
//
// The service's listening end of the client protocol: a pool of network managers and one JSON
// message exchange in server mode. It interprets no request: a "login" on a connection without
// identity, any other message of a logged-in connection, and every close become brain events
// 0, 1 and 2, which the network message controller handles on the brain thread.
//
//   JsonServer server(&brain);                 // pool running, not listening
//   server.Init(serviceConfig);                // address, callbacks, time-outs and bounds
//   server.Start();                            // listening
//   server.Stop();
//
// Init and Start run on the brain thread, Stop on the main thread; the callbacks run on the
// pool's network threads and only fire events.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/brain_events.h"
#include "base/debug_log.h"
#include "base/err_info.h"
#include "dbservice/clients/descriptor_budget.h"
#include "dbservice/service_config.h"
#include "jsonmsg/json_message_xchange.h"

namespace VelmarDbService {

extern const wchar_t DB_SERVICE_NET_MANAGER_ID[];  // "NetworkManager-Server"
extern const wchar_t DB_SERVICE_TCP_SERVER_ID[];   // "JsonTcpManager-Server"
constexpr unsigned kClientNetThreads = 10;
constexpr uint32_t kClientRecvTimeoutMs = 3500000;  // a silent client is dropped after it
constexpr uint32_t kClientKeepAliveMs = 1000000;    // "idle" to a client we sent nothing to

constexpr uint32_t kEvClientLogin = 0;
constexpr uint32_t kEvClientMessage = 1;
constexpr uint32_t kEvClientDisconnect = 2;

class JsonTcpEventWithMessageBase : public Sync::Event {
 public:
  JsonTcpEventWithMessageBase(uint32_t id, std::shared_ptr<Network::IJsonTcpConnect> connection,
                              std::shared_ptr<Network::JsonMsg> message)
      : Sync::Event(id), conn(std::move(connection)), msg(std::move(message)) {}

  std::shared_ptr<Network::IJsonTcpConnect> conn;
  std::shared_ptr<Network::JsonMsg> msg;
};

class ClientTcpLoginEvent : public JsonTcpEventWithMessageBase {
 public:
  ClientTcpLoginEvent(std::shared_ptr<Network::IJsonTcpConnect> c, std::shared_ptr<Network::JsonMsg> m)
      : JsonTcpEventWithMessageBase(kEvClientLogin, std::move(c), std::move(m)) {}
};

class ClientTcpMessageEvent : public JsonTcpEventWithMessageBase {
 public:
  ClientTcpMessageEvent(std::shared_ptr<Network::IJsonTcpConnect> c, std::shared_ptr<Network::JsonMsg> m)
      : JsonTcpEventWithMessageBase(kEvClientMessage, std::move(c), std::move(m)) {}
};

class ClientTcpDisconnectEvent : public JsonTcpEventWithMessageBase {
 public:
  explicit ClientTcpDisconnectEvent(std::shared_ptr<Network::IJsonTcpConnect> c)
      : JsonTcpEventWithMessageBase(kEvClientDisconnect, std::move(c), nullptr) {}
};

class JsonServer {
 public:
  explicit JsonServer(Sync::IEventSender* sender);
  virtual ~JsonServer();
  JsonServer(const JsonServer&) = delete;
  JsonServer& operator=(const JsonServer&) = delete;

  // Takes "IpAddr", "TcpServerPort" and the bounds of connections and their texts.
  ErrInfo Init(const ServiceConfig& cfg);
  ErrInfo Start();
  // The first step of a stop: new connections are closed at once, received messages dropped.
  void StopAccepting() { _accepting = false; }
  void Stop();

 private:
  std::wstring _HandleLoginMessage(std::shared_ptr<Network::IJsonTcpConnect>& conn,
                                   const std::shared_ptr<const Network::JsonMsg>& msg);
  void _HandleClientMessage(std::shared_ptr<Network::IJsonTcpConnect>& conn,
                            const std::shared_ptr<Network::JsonMsg>& msg);
  void _HandleDisconnect(std::shared_ptr<Network::IJsonTcpConnect>& conn);

  std::wstring _addr;
  uint32_t _port = 0;
  Sync::IEventSender* _sender;
  std::shared_ptr<IDebugLog> _log;
  std::shared_ptr<Network::INetManager> _netManager;
  std::shared_ptr<Network::IJsonMessageXchange> _xchange;
  Network::JsonMessageXchangeInfo _info;
  std::atomic<bool> _accepting{true};
  std::shared_ptr<DescriptorBudget> _budget;
};

}  // namespace VelmarDbService
