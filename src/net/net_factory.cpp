/*
 * Builds a single network manager or a pool of them, and gives each new socket of a pool to the
 * member with the least load. A pool creates its members stopped, ties them to itself and only
 * then starts them, if asked. Single creations choose a member anew each time, while the bulk ones
 * choose once and keep their sockets together. A created socket belongs to its member, so the pool
 * only adds up counts and loads and passes Start and Stop on.
 */
#include "net/net_factory.h"

#include <limits>

#include "base/string_format.h"
#include "diag/environment.h"
#include "net/net_manager.h"

namespace Network {

namespace {

// n sockets of one kind, all on the member chosen for the first.
template <typename Sock, typename CreateFirst, typename CreateOn>
std::vector<std::shared_ptr<Sock>> CreateMany(size_t n, CreateFirst first, CreateOn on) {
  std::vector<std::shared_ptr<Sock>> sockets;
  if (n == 0) return sockets;
  // The first socket goes through the load choice and its manager makes the rest, so n = 3 means
  // one choice and two direct creations.
  sockets.push_back(first());
  if (!sockets.front()) return sockets;
  INetManagerImpl& manager = sockets.front()->GetNetManager();
  for (size_t i = 1; i < n; ++i) sockets.push_back(on(manager));
  return sockets;
}

}  // namespace

INetManager* NetFactory::CreateNetManager(const wchar_t* name, bool start, unsigned int count, bool async) {
  // Counts 0 and 1 both give a plain manager; _Setup relies on this when it asks for its members
  // with count 0.
  if (count > 1) return CreateNetManagerMulti(name, start, count, async);
  return new NetManager(name, start, async);
}

INetManager* NetFactory::CreateNetManagerMulti(const wchar_t* name, bool start, unsigned int count, bool async) {
  return new NetManagerMulti(name, start, count, async);
}

NetManagerMulti::NetManagerMulti(const wchar_t* name, bool start, unsigned int count, bool async)
    : _log(Environment()->DebugLog()), _name(name ? name : L"") {
  _logOn = _log && _log->GetLogLevel() > 3 && _log->IsLogEnabled(L"NetManager");
  DbgLogRecord(_log, 0, wstring_format(L"NetManagerMulti \"%ls\" created; logging is %ls", _name.c_str(),
                                       _logOn ? L"ON" : L"OFF"));
  _Setup(start, count, async);
}

NetManagerMulti::~NetManagerMulti() {
  _Cleanup();
  DbgLogRecord(_log, 0, wstring_format(L"NetManagerMulti \"%ls\" destroyed", _name.c_str()));
}

void NetManagerMulti::_Setup(bool start, unsigned int count, bool async) {
  // A pool constructed directly with 0 or 1 still gets two members.
  if (count < 2) count = 2;
  for (unsigned int i = 0; i < count; ++i) {
    const std::wstring memberName = _name + L":" + std::to_wstring(i);
    // The cast holds because count 0 makes a NetManager and not another pool. The member is
    // created stopped so that its parent is set before its service thread can run.
    std::shared_ptr<INetManagerImpl> member(
        static_cast<NetManager*>(NetFactory::CreateNetManager(memberName.c_str(), false, 0, async)));
    member->SetParentMultiManager(this);
    _members.push_back(std::move(member));
  }
  if (start) Start();
}

void NetManagerMulti::_Cleanup() {
  // Stopping first lets the members end their threads and close their sockets while all of them
  // still exist.
  if (_started) Stop();
  _members.clear();
}

bool NetManagerMulti::Start() {
  // A repeated Start does not reach the members again.
  if (!_started) {
    for (auto& member : _members) member->Start();
    _started = true;
  }
  return _started;
}

void NetManagerMulti::Stop() {
  if (!_started) return;
  for (auto& member : _members) member->Stop();
  _started = false;
}

size_t NetManagerMulti::GetNumSockets() {
  size_t sum = 0;
  for (auto& member : _members) sum += member->GetNumSockets();
  return sum;
}

uint64_t NetManagerMulti::GetLoadFactor() {
  uint64_t sum = 0;
  for (auto& member : _members) sum += member->GetLoadFactor();
  return sum;
}

std::shared_ptr<INetManagerImpl> NetManagerMulti::_SelectSlave() {
  std::shared_ptr<INetManagerImpl> chosen;
  uint64_t least = std::numeric_limits<uint64_t>::max();
  bool any = false;
  for (auto& member : _members) {
    const uint64_t load = member->GetLoadFactor();
    // The strict comparison keeps the earliest member on a tie: loads 1000, 0, 0 choose member 1.
    // The flag makes the first member a candidate whatever its load is.
    if (!any || load < least) {
      least = load;
      chosen = member;
      any = true;
    }
  }
  return chosen;
}

std::shared_ptr<IUdpSock> NetManagerMulti::CreateUdpSock() {
  auto member = _SelectSlave();
  return member ? member->CreateUdpSock() : nullptr;
}

std::shared_ptr<ITcpSock> NetManagerMulti::CreateTcpSock() {
  auto member = _SelectSlave();
  return member ? member->CreateTcpSock() : nullptr;
}

std::shared_ptr<ITcpSock> NetManagerMulti::CreateTcpSecureSock() {
  auto member = _SelectSlave();
  return member ? member->CreateTcpSecureSock() : nullptr;
}

std::shared_ptr<ITcpListenSock> NetManagerMulti::CreateTcpListenSock() {
  auto member = _SelectSlave();
  return member ? member->CreateTcpListenSock() : nullptr;
}

std::vector<std::shared_ptr<IUdpSock>> NetManagerMulti::CreateUdpSocks(size_t n) {
  return CreateMany<IUdpSock>(n, [this] { return CreateUdpSock(); },
                              [](INetManagerImpl& m) { return m.CreateUdpSock(); });
}

std::vector<std::shared_ptr<ITcpSock>> NetManagerMulti::CreateTcpSocks(size_t n) {
  return CreateMany<ITcpSock>(n, [this] { return CreateTcpSock(); },
                              [](INetManagerImpl& m) { return m.CreateTcpSock(); });
}

std::vector<std::shared_ptr<ITcpSock>> NetManagerMulti::CreateTcpSecureSocks(size_t n) {
  return CreateMany<ITcpSock>(n, [this] { return CreateTcpSecureSock(); },
                              [](INetManagerImpl& m) { return m.CreateTcpSecureSock(); });
}

std::vector<std::shared_ptr<ITcpListenSock>> NetManagerMulti::CreateTcpListenSocks(size_t n) {
  return CreateMany<ITcpListenSock>(n, [this] { return CreateTcpListenSock(); },
                                    [](INetManagerImpl& m) { return m.CreateTcpListenSock(); });
}

}  // namespace Network
