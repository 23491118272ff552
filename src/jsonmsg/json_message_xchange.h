// json_message_xchange.h
//
// The facade through which a process speaks framed JSON messages over TCP: one manager, an
// optional JSON server, outgoing connections, a login gate in front of the owner's callbacks
// and the idle pass once a second.
//
//   std::unique_ptr<Network::IJsonMessageXchange> x(Network::CreateJsonMessageXchange(L"Server", 0));
//   Network::JsonMessageXchangeInfo info;
//   info.factory = &factory;  info.onMessage = ...;  info.recvTimeoutMs = 5000;
//   x->Init(*net, info);
//   x->StartJsonServer(L"127.0.0.1", 15355, false);
//
// Callbacks run on network threads (the idle pass's OnDisconnect on the timer thread).
// Before a connection has an identity, with onLogin set, every message goes to onLogin only,
// and a connection that has not logged in within loginTimeoutMs is closed. A TLS server or
// connection may carry a policy of its own; the process-wide settings are the default.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/simple_timer.h"
#include "jsonmsg/json_tcp_manager.h"

namespace Network {

// The connection settings (time-outs, limits, TLS policy) are the manager's, handed on as they are.
struct JsonMessageXchangeInfo : JsonConnectionSettings {
  IJsonMsgFactory* factory = nullptr;
  std::function<void(std::shared_ptr<IJsonTcpConnect>&, uint64_t)> onBegin;
  std::function<std::wstring(std::shared_ptr<IJsonTcpConnect>&, const std::shared_ptr<const JsonMsg>&, uint64_t)> onLogin;
  std::function<void(std::shared_ptr<IJsonTcpConnect>&, const std::shared_ptr<JsonMsg>&)> onMessage;
  std::function<void(std::shared_ptr<IJsonTcpConnect>&, const std::wstring*)> onDisconnect;
};

class IJsonMessageXchange {
 public:
  virtual ~IJsonMessageXchange() = default;
  virtual uint64_t GetIndex() const = 0;
  virtual const std::wstring& GetId() const = 0;
  virtual ErrInfo Init(INetManager& netManager, const JsonMessageXchangeInfo& info) = 0;
  virtual ErrInfo StartJsonServer(const std::wstring& addr, uint32_t port, bool secure) = 0;
  // A TLS server with its own policy.
  virtual ErrInfo StartJsonServer(const std::wstring& addr, uint32_t port, const TlsSettings& tls) = 0;
  virtual ErrInfo ConnectToJsonServer(std::shared_ptr<IJsonTcpConnect>& conn, const std::wstring& addr,
                                      uint32_t port, const std::wstring& id, bool secure) = 0;
  virtual ErrInfo ConnectToJsonServerFrom(std::shared_ptr<IJsonTcpConnect>& conn, const wchar_t* fromAddr,
                                          uint32_t fromPort, const std::wstring& addr, uint32_t port,
                                          const std::wstring& id, bool secure) = 0;
  // A TLS connection with its own policy; fromAddr may be null.
  virtual ErrInfo ConnectToJsonServerFrom(std::shared_ptr<IJsonTcpConnect>& conn, const wchar_t* fromAddr,
                                          uint32_t fromPort, const std::wstring& addr, uint32_t port,
                                          const std::wstring& id, const TlsSettings& tls) = 0;
  virtual void Stop() = 0;
  virtual void IdleBackground() = 0;
};

IJsonMessageXchange* CreateJsonMessageXchange(const wchar_t* name, uint64_t index);

class JsonMessageXchange final : public IJsonMessageXchange, public IJsonTcpReceiver {
 public:
  JsonMessageXchange(const wchar_t* name, uint64_t index);
  ~JsonMessageXchange() override;

  uint64_t GetIndex() const override { return _index; }
  const std::wstring& GetId() const override { return _id; }
  ErrInfo Init(INetManager& netManager, const JsonMessageXchangeInfo& info) override;
  ErrInfo StartJsonServer(const std::wstring& addr, uint32_t port, bool secure) override;
  ErrInfo StartJsonServer(const std::wstring& addr, uint32_t port, const TlsSettings& tls) override;
  ErrInfo ConnectToJsonServer(std::shared_ptr<IJsonTcpConnect>& conn, const std::wstring& addr, uint32_t port,
                              const std::wstring& id, bool secure) override;
  ErrInfo ConnectToJsonServerFrom(std::shared_ptr<IJsonTcpConnect>& conn, const wchar_t* fromAddr,
                                  uint32_t fromPort, const std::wstring& addr, uint32_t port,
                                  const std::wstring& id, bool secure) override;
  ErrInfo ConnectToJsonServerFrom(std::shared_ptr<IJsonTcpConnect>& conn, const wchar_t* fromAddr,
                                  uint32_t fromPort, const std::wstring& addr, uint32_t port,
                                  const std::wstring& id, const TlsSettings& tls) override;
  void Stop() override;
  void IdleBackground() override;

  void OnAccept(std::shared_ptr<IJsonTcpConnect> connection) override;
  void OnConnect(std::shared_ptr<IJsonTcpConnect> connection) override;
  void OnDisconnect(std::shared_ptr<IJsonTcpConnect> connection) override;
  void OnMsgReceived(std::shared_ptr<IJsonTcpConnect>& connection, const std::shared_ptr<JsonMsg>& msg) override;
  void OnError(std::shared_ptr<IJsonTcpConnect> connection, ErrInfo error) override;

 private:
  void _Log(int level, const std::wstring& text) const;
  std::wstring _ConnPrefix(const std::wstring& id, const std::wstring& addr) const;
  void _Begin(std::shared_ptr<IJsonTcpConnect>& connection, const wchar_t* what);
  ErrInfo _StartServer(const std::wstring& addr, uint32_t port, bool secure, std::shared_ptr<const TlsSettings> tls);
  ErrInfo _Connect(std::shared_ptr<IJsonTcpConnect>& conn, const wchar_t* fromAddr, uint32_t fromPort,
                   const std::wstring& addr, uint32_t port, const std::wstring& id, bool secure,
                   std::shared_ptr<const TlsSettings> tls);

  std::shared_ptr<IDebugLog> _debugLog;
  uint64_t _index;
  std::wstring _id;
  std::wstring _logPrefix;
  bool _streamOn = false;
  std::function<void(std::shared_ptr<IJsonTcpConnect>&, uint64_t)> _onBegin;
  std::function<std::wstring(std::shared_ptr<IJsonTcpConnect>&, const std::shared_ptr<const JsonMsg>&, uint64_t)> _onLogin;
  std::function<void(std::shared_ptr<IJsonTcpConnect>&, const std::shared_ptr<JsonMsg>&)> _onMessage;
  std::function<void(std::shared_ptr<IJsonTcpConnect>&, const std::wstring*)> _onDisconnect;
  std::shared_ptr<IJsonTcpManager> _manager;
  bool _listening = false;
  cmn::SimpleTimerCb _idleTimer;
};

}  // namespace Network
