/*
 * Turns client logins, messages and closes into events for the brain, and decides which new
 * connections may stay. Init fills one record of callbacks and bounds and hands it to the
 * exchange. Start runs the network manager before the listener, and Stop ends them in the opposite
 * order. The callbacks share the _accepting flag, which turns new connections, logins and messages
 * away once it is false.
 */
#include "dbservice/clients/json_server.h"

#include "dbmodel/msg/json_msg_factory.h"
#include "dbmodel/msg/login_msg.h"
#include "diag/environment.h"
#include "net/net_factory.h"

namespace VelmarDbService {

const wchar_t DB_SERVICE_NET_MANAGER_ID[] = L"NetworkManager-Server";
const wchar_t DB_SERVICE_TCP_SERVER_ID[] = L"JsonTcpManager-Server";

JsonServer::JsonServer(Sync::IEventSender* sender)
    : _sender(sender),
      _log(Environment()->DebugLog()),
      _netManager(Network::NetFactory::CreateNetManager(DB_SERVICE_NET_MANAGER_ID, true, kClientNetThreads, false)),
      _xchange(Network::CreateJsonMessageXchange(DB_SERVICE_TCP_SERVER_ID, 0)) {}

// Both are released here while _accepting still exists, because the callbacks read it through
// this; left to member destruction, the fields declared later would go first.
JsonServer::~JsonServer() {
  _xchange.reset();
  _netManager.reset();
}

ErrInfo JsonServer::Init(const ServiceConfig& cfg) {
  _addr = cfg.IpAddr;
  _port = cfg.TcpServerPort;
  _info.factory = &Network::_globalJsonMsgFactory;
  _info.onBegin = [](std::shared_ptr<Network::IJsonTcpConnect>&, uint64_t) {};
  _info.onLogin = [this](std::shared_ptr<Network::IJsonTcpConnect>& conn,
                         const std::shared_ptr<const Network::JsonMsg>& msg,
                         uint64_t) { return _HandleLoginMessage(conn, msg); };
  _info.onMessage = [this](std::shared_ptr<Network::IJsonTcpConnect>& conn,
                           const std::shared_ptr<Network::JsonMsg>& msg) { _HandleClientMessage(conn, msg); };
  _info.onDisconnect = [this](std::shared_ptr<Network::IJsonTcpConnect>& conn, const std::wstring*) {
    _HandleDisconnect(conn);
  };
  if (cfg.DescriptorReserve > 0 || cfg.LoginDescriptorShare > 0)
    _budget = std::make_shared<DescriptorBudget>(cfg.DescriptorReserve, cfg.LoginDescriptorShare, _log);
  // The flag is tested first, so a stopping server counts no descriptors. The lambda holds its own
  // reference to the budget; with both settings at 0 there is none and the flag alone decides.
  _info.admitConnection = [this, budget = _budget](const Network::AcceptedPeer& peer) {
    return _accepting && (!budget || budget->Admit(peer.waitingFromAddress > 0));
  };
  _info.recvTimeoutMs = kClientRecvTimeoutMs;
  _info.sendIntervalMs = kClientKeepAliveMs;
  _info.maxPendingBytes = cfg.MaxPendingTextBytes;
  _info.maxTextTreeBytes = cfg.MaxTextTreeBytes;
  _info.maxPendingTreeBytes = cfg.MaxPendingTreeBytes;
  _info.maxUnauthenticatedPerAddress = cfg.MaxUnauthenticatedPerAddress;
  _info.maxUnauthenticated = cfg.MaxUnauthenticated;
  _info.maxEndedConnections = cfg.MaxEndedConnections;
  return _xchange->Init(*_netManager, _info);
}

ErrInfo JsonServer::Start() {
  ErrInfo err(__func__, __FILE__, __LINE__);
  // A manager already running is left as it is; if it cannot start, the listener is not tried.
  if (!_netManager->IsStarted() && !_netManager->Start()) {
    err.StrError(L"Can`t start NetManager");
    return err;
  }
  return _xchange->StartJsonServer(_addr, _port, false);
}

void JsonServer::Stop() {
  _xchange->Stop();
  _netManager->Stop();
}

std::wstring JsonServer::_HandleLoginMessage(std::shared_ptr<Network::IJsonTcpConnect>& conn,
                                             const std::shared_ptr<const Network::JsonMsg>& msg) {
  // An empty result means no login was taken and no event fired; otherwise the result is the
  // client's id.
  if (!msg || !_accepting || msg->Name != Network::JsonMsgLogin::NameString) return std::wstring();
  const auto* login = dynamic_cast<const Network::JsonMsgLogin*>(msg.get());
  if (login == nullptr) return std::wstring();
  // Set before the event is fired, so the brain finds the id on the connection.
  conn->SetId(login->ClientId);
  // The event keeps the message; the exchange hands it over as constant, the brain only reads it.
  _sender->FireAsyncEvent(std::make_shared<ClientTcpLoginEvent>(conn, std::const_pointer_cast<Network::JsonMsg>(msg)));
  return login->ClientId;
}

void JsonServer::_HandleClientMessage(std::shared_ptr<Network::IJsonTcpConnect>& conn,
                                      const std::shared_ptr<Network::JsonMsg>& msg) {
  // Idle messages end here and cost the brain no event.
  if (!msg || !_accepting || msg->Name == Network::JsonMsgIdle::NameString) return;
  _sender->FireAsyncEvent(std::make_shared<ClientTcpMessageEvent>(conn, msg));
}

// Does not test _accepting, so the brain hears of closes during a stop too.
void JsonServer::_HandleDisconnect(std::shared_ptr<Network::IJsonTcpConnect>& conn) {
  _sender->FireAsyncEvent(std::make_shared<ClientTcpDisconnectEvent>(conn));
}

}  // namespace VelmarDbService
