// redundancy_message_xchange.h
//
// The peer links of a redundant pair: a JSON server on the own redundancy address (the main
// link is the connection it accepts from the peer's outgoing address) and one outgoing
// connection to the peer's server (the reserve link). Every message goes out on both links as
// the same bytes; the second copy of a received message is recognised by them before it is
// parsed, and a message of the peer's run not after the latest already taken is dropped; link
// changes and received messages reach the brain thread as events 110013 and 110014. An incoming
// connection may send no more than 64 KiB until the peer identifies itself with a message of
// the pair's data set; a message of another data set is dropped. A dialled connection that the
// peer refuses (a failed TLS handshake, another pair's data set) is tried again after 0.5 s,
// doubling up to 30 s; one that merely closed is dialled again at the reconnect period.
//
//   auto x = Redundancy::CreateRedundancyMessageXchange(brain, linkNet, tune);
//   x->InitStart();   // the controller, on (re)configuration
//   x->Connect();     // repeated until both links are up
//
// Every operation runs on the brain thread; the network-thread callbacks only post there.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/debug_log.h"
#include "base/simple_timer.h"
#include "core/base_brain.h"
#include "core/redundancy_config.h"
#include "diag/error_state.h"
#include "diag/statistics.h"
#include "jsonmsg/json_message_xchange.h"
#include "net/net_interfaces.h"
#include "net/tls_context.h"
#include "redundancy/redundancy_events.h"
#include "redundancy/redundancy_link_twins.h"
#include "redundancy/redundancy_peer_sequence.h"

namespace Redundancy {

struct XchangeTestAccess;
struct Topology;

std::shared_ptr<IRedundancyMessageXchange> CreateRedundancyMessageXchange(
    Core::BaseBrain& brain, std::shared_ptr<Network::INetManager> manager, const RedundancyTune& tune = {});

struct RedundancyConnection {
  std::shared_ptr<Network::IJsonTcpConnect> connection;
  RedundancyConnectionState state = RedundancyConnectionState::StateDisconnected;
  std::wstring prefix;
  bool heard = false;    // a message of the peer came over this connection
  bool foreign = false;  // a message of another pair's data set came over it
};

class RedundancyMessageXchange : public IRedundancyMessageXchange,
                                 public std::enable_shared_from_this<RedundancyMessageXchange> {
 public:
  RedundancyMessageXchange(Core::BaseBrain& brain, std::shared_ptr<Network::INetManager> manager,
                           const RedundancyTune& tune);
  ~RedundancyMessageXchange() override;

  ErrInfo InitStart() override;
  ErrInfo Connect() override;
  void Disconnect() override;
  unsigned GetNumActConnections() const override;
  void StopCleanup() override;
  void SendRedundancy(ServerRunningState state, const Random::UUIDdata& guid, uint64_t generation) override;
  void SendStorage(const std::vector<Storage::NotifyStruct>& items, uint64_t generation, const Random::UUIDdata& guid,
                   bool whole) override;
  void SendGoStandby() override;
  void SendOk(unsigned msgId) override;
  void SendError(unsigned msgId, const wchar_t* text) override;
  RedundancyConnectionState GetMainLinkState() const override { return _links[0].state; }
  RedundancyConnectionState GetReserveLinkState() const override { return _links[1].state; }

 private:
  friend struct XchangeTestAccess;

  // The steps of Connect: the main link's server and the reserve link's dial.
  ErrInfo _StartServer(const Topology& t);
  ErrInfo _DialPeer(const Topology& t);
  // Network thread: only hand over to the brain thread.
  void _HandlePeerConnect(std::shared_ptr<Network::IJsonTcpConnect>& connection);
  // A message on an incoming connection not yet identified: its id when it names the pair.
  std::wstring _HandlePeerLogin(std::shared_ptr<Network::IJsonTcpConnect>& connection,
                                const std::shared_ptr<const Network::JsonMsg>& msg);
  bool _OfAnotherPair(const Network::JsonMsg& msg) const;
  void _HandlePeerMessage(std::shared_ptr<Network::IJsonTcpConnect>& connection,
                          const std::shared_ptr<Network::JsonMsg>& msg);
  // A text about to be parsed: true when its twin's message was handed over in its place.
  bool _HandlePeerText(const std::shared_ptr<Network::IJsonTcpConnect>& connection, std::string_view text);
  void _PostPeerMessage(const std::shared_ptr<Network::IJsonTcpConnect>& connection,
                        const std::shared_ptr<Network::JsonMsg>& msg);
  void _HandleDisconnect(std::shared_ptr<Network::IJsonTcpConnect>& connection, const std::wstring* error);
  // Brain thread.
  void _OnPeerConnect(const std::shared_ptr<Network::IJsonTcpConnect>& connection);
  void _OnPeerMessage(const std::shared_ptr<Network::IJsonTcpConnect>& connection,
                      const std::shared_ptr<Network::JsonMsg>& msg);
  void _OnDisconnect(const std::shared_ptr<Network::IJsonTcpConnect>& connection, const std::wstring& error);
  void _OnIdleTick(const cmn::BrainTimerEvent& event);
  void _OnPeerRefused(int link, const std::wstring& address, const std::wstring& reason);
  void _LogPeerConnected(int link, const Network::IJsonTcpConnect& connection);
  // A link came up beside one already up: tell the peer over it who this server is.
  void _AnnounceState();
  void _EndPairing();
  void _SetOwnGuid(const Random::UUIDdata& guid);
  void _RefreshOwnGuid();  // from the stored running state
  uint64_t _NowMs() const;
  bool _IsExpectedPeer(const Network::IJsonTcpConnect& connection) const;
  void _SendJsonMessage(const Network::JsonMsg& msg);
  // Written once: both links queue the same bytes.
  std::shared_ptr<const Network::JsonFrame> _Frame(const Network::JsonMsg& msg);
  void _SendFrame(const std::shared_ptr<const Network::JsonFrame>& frame);
  bool _AnyConnected() const;
  void _ResetDebugLogPrefix();
  bool _Stream(int aboveLevel) const { return _streamOn && _log && _log->GetLogLevel() > aboveLevel; }
  void _Line(const std::wstring& text) const {
    if (_log) _log->LogRecord(text);
  }

  std::shared_ptr<IDebugLog> _log;
  std::wstring _prefix;
  bool _streamOn = false;
  Core::BaseBrain& _brain;
  std::shared_ptr<Network::INetManager> _net;
  ErrorState _connectState{L"RedundancyMessageXchange.ConnectErrorState"};
  std::shared_ptr<const ServerRedundancyConfigValue> _config;
  std::shared_ptr<Network::IJsonMessageXchange> _json;
  RedundancyTune _tune;
  cmn::BrainTimer _idleTimer;
  bool _idleHandlerAdded = false;
  Sync::EventHandlerId _idleHandler;
  LinkTwins _twins;
  PeerSequence _sequence;
  const uint64_t _run;  // named by every message sent, drawn anew by each start
  RedundancyConnection _links[2];
  // The own data set, as the network thread compares it.
  mutable std::mutex _guidMutex;
  Random::UUIDdata _ownGuid;
  std::wstring _incomingId;  // set before the links start
  // Redialling a peer that refused the last connection.
  uint32_t _backoffMs = 0;
  uint64_t _dialNotBeforeMs = 0;
  // Lines about refused peers, and about links closed before the peer spoke.
  Network::LineLimit _refusals[2];
  Network::LineLimit _quietCloses;
  std::unique_ptr<MinuteDetector> _minute;
  std::unique_ptr<DurStatistic> _recvStat;
  std::unique_ptr<DurStatistic> _sendStat;
};

}  // namespace Redundancy
