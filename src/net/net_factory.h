// net_factory.h
//
// Makes the network managers of the process: a single NetManager, or a pool (NetManagerMulti)
// behind the same INetManager face that puts each new socket on its least loaded member, so
// that the connections of a busy server spread over several service threads.
//
//   std::shared_ptr<Network::INetManager> pool(
//       Network::NetFactory::CreateNetManager(L"NetworkManager-Server", true, 10, false));
//
// The pool holds no lock: its members are fixed from construction to destruction, and Start
// and Stop come from the owner's thread. Sockets may be created from any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/debug_log.h"
#include "net/net_interfaces.h"

namespace Network {

class NetFactory {
 public:
  // A pool for count above 1, else one manager; the caller owns the result.
  static INetManager* CreateNetManager(const wchar_t* name, bool start, unsigned int count, bool async);
  static INetManager* CreateNetManagerMulti(const wchar_t* name, bool start, unsigned int count, bool async);
};

class NetManagerMulti : public INetManagerMulti {
 public:
  NetManagerMulti(const wchar_t* name, bool start, unsigned int count, bool async);
  ~NetManagerMulti() override;

  bool Start() override;
  void Stop() override;
  bool IsStarted() override { return _started; }
  std::shared_ptr<IUdpSock> CreateUdpSock() override;
  std::shared_ptr<ITcpSock> CreateTcpSock() override;
  std::shared_ptr<ITcpSock> CreateTcpSecureSock() override;
  std::shared_ptr<ITcpListenSock> CreateTcpListenSock() override;
  bool IsLogOn() override { return _logOn; }
  size_t GetNumSockets() override;
  uint64_t GetLoadFactor() override;

  INetManagerImpl* GetLeastLoadedNetManager() override { return _SelectSlave().get(); }
  std::vector<std::shared_ptr<IUdpSock>> CreateUdpSocks(size_t n) override;
  std::vector<std::shared_ptr<ITcpSock>> CreateTcpSocks(size_t n) override;
  std::vector<std::shared_ptr<ITcpSock>> CreateTcpSecureSocks(size_t n) override;
  std::vector<std::shared_ptr<ITcpListenSock>> CreateTcpListenSocks(size_t n) override;

  const std::vector<std::shared_ptr<INetManagerImpl>>& Members() const { return _members; }

 private:
  void _Setup(bool start, unsigned int count, bool async);
  std::shared_ptr<INetManagerImpl> _SelectSlave();
  void _Cleanup();

  std::shared_ptr<IDebugLog> _log;
  bool _logOn = false;
  std::wstring _name;
  std::vector<std::shared_ptr<INetManagerImpl>> _members;
  bool _started = false;
};

}  // namespace Network
