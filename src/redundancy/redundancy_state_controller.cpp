/*
 * Feeds the redundancy state machine and carries out its actions. Link reports, peer messages,
 * control commands and timer expiries arrive as brain events, are checked for repeats or stale
 * entries where that matters, and go on to _RedundancyMachineHandleEvent. The actions share _self,
 * the state this server announces and saves, and _peer, what is known of the other side;
 * ConfigGUID and Generation together decide whether a Standby needs the whole storage. A new
 * configuration stops the machine, replaces the links if needed, resets both states and starts
 * again. _CheckControlStateAndNotifyServer posts the outcome to the rest of the server.
 */
#include "redundancy/redundancy_state_controller.h"

#include <algorithm>

#include "base/string_format.h"
#include "diag/environment.h"

namespace Redundancy {

namespace {

// Marks a server that holds no data set. _PeerBehind counts a peer with this id as behind whatever
// its generation, and _ResendLostWholeCopy sends nothing while this server itself has it.
const Random::UUIDdata kNoGuid;

// The timer ids equal the machine events TmoutRecvKeepAlive, TmoutSendKeepAlive and
// TmoutXchgReconnect, because _HandleTimeoutEvent casts an id straight to an event. Change one
// side and the other must follow.
constexpr uint32_t kT1 = 13;
constexpr uint32_t kT2 = 14;
constexpr uint32_t kT3 = 15;

std::wstring GuidText(const Random::UUIDdata& guid) {
  wchar_t text[Random::UUIDdata::GetFormattedGuidSize() + 1];
  return guid.FormatGUID(text);
}

const wchar_t* BoolText(bool v) { return v ? L"true" : L"false"; }

}  // namespace

const wchar_t* RedundancyStateController::GetEventName(uint32_t event) {
  // Indexed by event number, so the order must match RedundancyMachineEvent. The table holds 16
  // names: event 13 gives "Tmout T1 RecvMsg", while 16 is past the end and gets the fallback text.
  static const wchar_t* const names[] = {
      L"NonExistentEvent",   L"StopRedundancy",     L"StartRedundancy",    L"PeerConnected",
      L"PeerStateChanged",   L"PeerGuidMismatch",   L"PeerStorageChanged", L"PeerDisconnected",
      L"SelfStorageChanged", L"Cmd: Clear storage", L"Cmd: Setup storage", L"Cmd: Go active",
      L"Cmd: Go standby",    L"Tmout T1 RecvMsg",   L"Timer T2 SendMsg",   L"Timer T3 TryConn",
  };
  return event < std::size(names) ? names[event] : L"*UnrecognizedEvent*";
}

// The synchroniser receives *this while members declared after it, such as _self and _tune, are
// not yet constructed, so its constructor must not call back into the controller. The three timers
// post to tune.timerEvents when it is set and to the brain otherwise.
RedundancyStateController::RedundancyStateController(Core::BaseBrain& brain, unsigned int id,
                                                     std::shared_ptr<IRedundancyMessageXchange> xchange,
                                                     const RedundancyTune& tune)
    : Controller(brain, id, Sync::EvBrainStarted, Sync::EvBrainStopping),
      _log(Environment()->DebugLog()),
      _detail(_log && _log->IsLogEnabled(L"RedundancyStateController")),
      _xchange(std::move(xchange)),
      _sync(brain, *this),
      _tune(tune),
      _t1(tune.timerEvents ? *tune.timerEvents : brain, Sync::EvRedundancyTimer, kT1, tune.Timers()),
      _t2(tune.timerEvents ? *tune.timerEvents : brain, Sync::EvRedundancyTimer, kT2, tune.Timers()),
      _t3(tune.timerEvents ? *tune.timerEvents : brain, Sync::EvRedundancyTimer, kT3, tune.Timers()) {
  _config = _brain.GetRedundancyConfig();
  _self = std::make_shared<ServerOperationStateValue>();
  // Only the ServerOperationState part is copied, into a value object owned here, so later changes
  // to _self leave the stored object alone. _self is non-null from here on, and the helpers
  // dereference it without a check.
  if (auto stored = _brain.GetServerOperationState()) static_cast<ServerOperationState&>(*_self) = *stored;
  _ResetLogPrefix();
  // Registered here and not in _InitSubscribe, so it is in place before _Setup runs. A null
  // configuration takes the ordinary path out of redundancy mode: the machine is stopped and the
  // link closed.
  _brain.AddEventHandler(Sync::EvServiceStopping, [this](const Sync::Event&) { _ReconfigureRedundancyOperation(nullptr); });
  if (_LogAt(1)) _LogLine(L"Created");
}

RedundancyStateController::~RedundancyStateController() {
  if (_LogAt(1)) _LogLine(L"Destroyed");
  _t3.SyncDestroy();
  _t2.SyncDestroy();
  _t1.SyncDestroy();
}

void RedundancyStateController::_Setup() { _Init(); }

void RedundancyStateController::_Init() {
  _InitSubscribe();
  _config = _brain.GetRedundancyConfig();
  _ResetLogPrefix();
  _ReadOrInitRedundancyState();
  // The configuration is taken out of _config first, so that _ReconfigureRedundancyOperation sees
  // a controller that was not running. Left in place, it would look like a change between two
  // equal redundancy configurations: the machine would get a StopRedundancy, and the links would
  // count as unchanged and never be established.
  auto config = std::move(_config);
  _config.reset();
  _ReconfigureRedundancyOperation(std::move(config));
}

void RedundancyStateController::_InitSubscribe() {
  _brain.AddEventHandler(Sync::EvRedundancyLinkState, [this](const Sync::Event& e) {
    const auto& link = static_cast<const RedundancyTcpConnectionStateEvent&>(e);
    if (link.connected) {
      _HandleConnectEvent();
    } else {
      _HandleDisconnectEvent(link.reason);
    }
  });
  _brain.AddEventHandler(Sync::EvRedundancyMessage, [this](const Sync::Event& e) {
    _HandleMessageEvent(static_cast<const RedundancyTcpMessageEvent&>(e).msg);
  });
  _brain.AddEventHandler(Sync::EvRedundancyControl, [this](const Sync::Event& e) {
    _HandleControlCmdEvent(static_cast<const ServerControlOperationStateEvent&>(e).cmd);
  });
  _brain.AddEventHandler(Sync::EvRedundancyTimer, [this](const Sync::Event& e) {
    _HandleTimeoutEvent(static_cast<const cmn::BrainTimerEvent&>(e));
  });
  _subscriptions.push_back(_brain.GetStorage()->SubscribeValueChangedByKey(
      GetRedundancyConfigStorageKey(), [this](const std::vector<Storage::NotifyStruct>& changes) {
        for (const auto& change : changes) _HandleRedundancyConfigChanged(change.newValue);
      }));
}

void RedundancyStateController::_ReadOrInitRedundancyState() {
  _self = std::make_shared<ServerOperationStateValue>();
  if (auto stored = _brain.GetServerOperationState()) static_cast<ServerOperationState&>(*_self) = *stored;
  // Generation and ConfigGUID survive a restart because they describe the stored data. The running
  // state belongs to the earlier run, so it is set back to Stopped whatever was saved.
  _self->RunningState = ServerRunningState::Stopped;
  _prevSelfRunning = ServerRunningState::Stopped;
  _peer.ClearConfig();
  _prevPeer.ClearConfig();
}

void RedundancyStateController::_HandleRedundancyConfigChanged(const std::shared_ptr<const Storage::ValueBase>& value) {
  std::shared_ptr<const ServerRedundancyConfigValue> config;
  // A null value or one of another type leaves config empty and is handled below as a cleared
  // configuration.
  if (value && value->GetTypeId() == ServerRedundancyConfigTypeId)
    config = std::static_pointer_cast<const ServerRedundancyConfigValue>(value);
  // Compared by content, so storing an equal configuration again does not restart the machine or
  // disturb the links.
  if (config && _config && static_cast<const ServerRedundancyConfig&>(*config) == *_config) return;
  if (config) {
    if (_LogAt(4)) {
      const ServerRedundancyConfig& c = *config;
      // The address ends depend on the role: A listens on A0, connects from A1 and reaches its
      // peer at B1; B uses B1, B0 and A0 for the same three.
      const bool b = c.Role == RedundancyRole::B;
      const std::wstring& self = b ? c.RedundancyIpAddrB1 : c.RedundancyIpAddrA0;
      const std::wstring& from = b ? c.RedundancyIpAddrB0 : c.RedundancyIpAddrA1;
      const std::wstring& peer = b ? c.RedundancyIpAddrA0 : c.RedundancyIpAddrB1;
      _log->LogRecord(wstring_format(
          L"%ls Redundancy config changed: This = \"%ls:%u\"; From = \"%ls:%u\"; Peer = \"%ls:%u\"; Role = \"%ls\"; "
          L"Mode = \"%ls\"",
          _prefix.c_str(), self.c_str(), c.RedundancyServerPort, from.c_str(), 0u, peer.c_str(),
          c.RedundancyServerPort, RedundancyRole2Str(c.Role).c_str(), ServerOpMode2Str(c.OperationMode).c_str()));
    }
    _ReconfigureRedundancyOperation(std::move(config));
    return;
  }
  if (!_config) return;
  if (_LogAt(4)) {
    _log->LogRecord(wstring_format(
        L"%ls Redundancy config cleared: Redundancy.Peer unknown; Asssumed Role = \"A\"; Asssumed Mode = \"%ls\"",
        _prefix.c_str(), L"Offline"));
  }
  _ReconfigureRedundancyOperation(nullptr);
}

namespace {

// Covers only the fields that decide how the links are opened. When two redundancy configurations
// differ in anything else, the machine restarts but the open connection is kept.
bool SameLinks(const ServerRedundancyConfig& a, const ServerRedundancyConfig& b) {
  return a.RedundancyIpAddrA0 == b.RedundancyIpAddrA0 && a.RedundancyIpAddrA1 == b.RedundancyIpAddrA1 &&
         a.RedundancyIpAddrB0 == b.RedundancyIpAddrB0 && a.RedundancyIpAddrB1 == b.RedundancyIpAddrB1 &&
         a.RedundancyServerPort == b.RedundancyServerPort && a.Role == b.Role;
}

}  // namespace

// The order matters. StopRedundancy is handled while the old configuration is still in place, and
// StartRedundancy only after the new one, its links and the cleared states are. Going from
// Standalone to Redundancy only establishes, the reverse only closes, Redundancy to Redundancy
// does both if the links differ, and a change between two other modes touches no link.
void RedundancyStateController::_ReconfigureRedundancyOperation(std::shared_ptr<const ServerRedundancyConfigValue> config) {
  const bool wasRunning = _IsRedundancyMode();
  if (wasRunning) _RedundancyMachineHandleEvent(StopRedundancy);
  const auto old = std::move(_config);
  _config = std::move(config);
  const bool redundancy = _IsRedundancyMode();
  const auto close = [this] {
    if (_LogAt(2)) _LogLine(L"Close redundancy JSON TCP connection");
    if (_xchange) _xchange->StopCleanup();
  };
  const auto establish = [this] {
    _ResetLogPrefix();
    if (_LogAt(2)) _LogLine(L"Establish redundancy JSON TCP connection");
    if (!_xchange) return;
    ErrInfo err = _xchange->InitStart();
    // ErrInfo tests true on success, so this is the failure branch. The failure is only logged,
    // and the machine is started all the same.
    if (!err) {
      if (_log)
        _log->LogRecord(wstring_format(L"%lsFailed to establish redundancy peer message channel: %ls", _prefix.c_str(),
                                       err.GetErrorTextShort().c_str()));
      err.Silent();
    }
  };
  if (redundancy && wasRunning) {
    if (!old || !SameLinks(*old, *_config)) {
      close();
      establish();
    }
  } else if (redundancy) {
    establish();
  } else if (wasRunning) {
    close();
  }
  _ResetLogPrefix();
  _self->RunningState = ServerRunningState::Stopped;
  _prevSelfRunning = ServerRunningState::Stopped;
  _peer.ClearConfig();
  _prevPeer.ClearConfig();
  if (redundancy) {
    _RedundancyMachineHandleEvent(StartRedundancy);
  } else {
    // Outside redundancy mode no start event is raised, so the new state has to be announced from
    // here; a Standalone server, for instance, becomes Active this way.
    _CheckControlStateAndNotifyServer();
  }
}

void RedundancyStateController::_HandleControlCmdEvent(RedundancyControlCmd cmd) {
  switch (cmd) {
    case RedundancyControlCmd::GoActive: return _RedundancyMachineHandleEvent(CmdGoActive);
    case RedundancyControlCmd::GoStandby: return _RedundancyMachineHandleEvent(CmdGoStandby);
    case RedundancyControlCmd::ClearStorage: return _RedundancyMachineHandleEvent(CmdClearStorage);
    case RedundancyControlCmd::SetupStorage: return _RedundancyMachineHandleEvent(CmdSetupStorage);
  }
  // Reached only by a value that matches no enumerator. It goes to the machine as NonExistentEvent
  // instead of being dropped silently.
  _RedundancyMachineHandleEvent(NonExistentEvent);
}

void RedundancyStateController::_HandleConnectEvent() {
  if (_LogAt(2)) _LogLine(L"Redundancy peer message channel is connected");
  // Further connect reports while the channel already counts as connected, such as one for a
  // second link, must not raise PeerConnected again.
  if (_connected) return;
  _connected = true;
  _RedundancyMachineHandleEvent(PeerConnected);
}

void RedundancyStateController::_HandleDisconnectEvent(const std::wstring& reason) {
  if (_LogAt(2)) _LogLine(L"Notification: Redundancy peer message channel has been disconnected; " + reason);
  if (!_connected) return;
  // Cleared before the event so that actions run by the machine do not try to send on the lost
  // channel. The peer is forgotten only afterwards, which lets the machine handle PeerDisconnected
  // with the peer's last known state still in _peer.
  _connected = false;
  _RedundancyMachineHandleEvent(PeerDisconnected);
  _ForgetPeer();
}

void RedundancyStateController::_HandleMessageEvent(const std::shared_ptr<Network::JsonMsg>& msg) {
  if (!msg) return;
  const bool ok = _HandleMessage(*msg);
  // T1 measures silence, so any message ends it, even one that was rejected: the expiry count
  // starts over, and one long standstill may be forgiven again.
  _t1Count = 0;
  _t1StallForgiven = false;
  _StartTimer(_t1, true);
  if (ok) return;
  if (_log)
    _log->LogRecord(wstring_format(L"%lsInvalid message \"%ls\" received; disconnecting redundancy peer",
                                   _prefix.c_str(), msg->Name.c_str()));
  // The error has to go out before _DisconnectXchange, which closes the channel it travels on.
  if (_xchange) _xchange->SendError(msg->MsgId, L"invalid redundancy peer message");
  _DisconnectXchange();
}

bool RedundancyStateController::_HandleMessage(const Network::JsonMsg& msg) {
  using namespace Network::RedundancyMsg;
  if (msg.Name == JsonMsgRedundancy::NameString) {
    // The name alone does not prove the type. If the object is not of the class its name
    // announces, the cast gives null and the message counts as invalid, which makes the caller
    // disconnect the peer.
    const auto* m = dynamic_cast<const JsonMsgRedundancy*>(&msg);
    return m && _HandleMessageRedundancy(*m);
  }
  if (msg.Name == JsonMsgStorage::NameString) {
    const auto* m = dynamic_cast<const JsonMsgStorage*>(&msg);
    return m && _HandleMessageStorage(*m);
  }
  if (msg.Name == JsonMsgGoStandby::NameString) {
    _HandleMessageGoStandby();
    return true;
  }
  return false;
}

void RedundancyStateController::_HandleTimeoutEvent(const cmn::BrainTimerEvent& event) {
  // An expiry queued before its timer was started again or cancelled must not count.
  cmn::BrainTimer* timer = event.timerId == kT1 ? &_t1 : event.timerId == kT2 ? &_t2 : event.timerId == kT3 ? &_t3 : nullptr;
  // An id that belongs to none of the three timers has nothing to be checked against and is passed
  // on to the machine as it is.
  if (timer && !timer->IsCurrent(event)) return;
  if (event.timerId == kT1 && _StoodStillSinceT1()) {
    if (_LogAt(2)) _LogLine(L"Receive time-out after this server stood still; waiting once more for the peer's messages");
    _StartTimer(_t1, true);
    return;
  }
  _RedundancyMachineHandleEvent(static_cast<RedundancyMachineEvent>(event.timerId));
}

// This process stood still (stopped or starved) for more than twice the receive time-out: what
// the peer sent meanwhile is still unread in the sockets, and acting on the silence first would
// undo what those messages say. The time-out waits once more, until the next message.
bool RedundancyStateController::_StoodStillSinceT1() {
  // With a receive time-out of 3000 ms, an expiry handled 5 s after T1 was armed counts as the
  // peer's silence, while one handled after 7 s is over the 6 s limit and is forgiven. Only one is
  // forgiven between two messages, so a peer that is really gone is still noticed.
  if (_t1StallForgiven || _tune.Timers().Now() - _t1ArmedAt <= 2 * _T1Ticks()) return false;
  _t1StallForgiven = true;
  return true;
}

// ---- actions ----

void RedundancyStateController::_StartTimer(cmn::BrainTimer& timer, bool restart) {
  const uint32_t id = timer.GetTimerId();
  const wchar_t* name = id == kT1 ? L"T1 (recv timout)" : id == kT2 ? L"T2 (send period)" : L"T3 (Reconnect period)";
  if (_detail && _LogAt(id == kT1 ? 4 : 5)) _LogLine((restart ? L"Restart timer " : L"Start timer ") + std::wstring(name));
  // Only T3 is cancelled explicitly before a restart. For T1 and T2 the restart flag changes
  // nothing but the log text.
  if (restart && id == kT3) timer.CancelTimer();
  const uint32_t ms = id == kT1 ? _tune.t1RecvTimeoutMs : id == kT2 ? _tune.t2SendPeriodMs : _tune.t3ReconnectMs;
  // _StoodStillSinceT1 measures from this moment, so T1 must be armed through this method and not
  // by calling StartTimer directly.
  if (id == kT1) _t1ArmedAt = _tune.Timers().Now();
  timer.StartTimer(ms);
}

void RedundancyStateController::_CancelTimer(cmn::BrainTimer& timer) {
  const uint32_t id = timer.GetTimerId();
  const wchar_t* name = id == kT1 ? L"T1 (recv timout)" : id == kT2 ? L"T2 (send period)" : L"T3 (Reconnect period)";
  if (_detail && _LogAt(id == kT1 ? 4 : 5)) _LogLine(L"Cancel timer " + std::wstring(name));
  timer.CancelTimer();
}

bool RedundancyStateController::_ConnectXchange() {
  if (!_xchange) return false;
  // The channel is complete only with more than one active connection. With just one up, Connect
  // is still called to bring up the other, and the result stays false until both are there, so
  // false does not mean that the peer is unreachable.
  if (_connected && _xchange->GetNumActConnections() > 1) return true;
  if (_detail && _LogAt(4)) _LogLine(L"Request to connect redundancy peer message channel");
  ErrInfo err = _xchange->Connect();
  if (err) return _xchange->GetNumActConnections() > 1;
  if (_detail && _LogAt(4)) _LogLine(L"Connection request unsuccessful: " + err.GetErrorTextShort());
  err.Silent();
  return false;
}

void RedundancyStateController::_DisconnectXchange() {
  if (_detail && _LogAt(4)) _LogLine(L"Request to disconnect redundancy peer message channel");
  if (!_connected) return;
  // Cleared before the call, so a disconnect report caused by it finds the channel already down
  // and raises no PeerDisconnected.
  _connected = false;
  if (_xchange) _xchange->Disconnect();
}

void RedundancyStateController::_SendRedundancyStateToPeer() {
  if (_connected && _xchange) {
    _LogStateGenerationGuid(L"Send STATE to peer");
    _xchange->SendRedundancy(_self->RunningState, _self->ConfigGUID, _self->Generation);
    // The send period restarts only after a real send. Without a connection T2 is left as it was.
    _StartTimer(_t2, true);
  } else {
    _LogStateGenerationGuid(L"Attempt to send STATE to peer");
  }
  // Runs even when the state has just been sent: while one link is missing, sending the state
  // doubles as an attempt to open it.
  _ConnectXchange();
}

void RedundancyStateController::_SendGoStandbyToPeer() {
  if (_connected && _xchange) {
    _LogStateGenerationGuid(L"Send GO_STANDBY to peer");
    _xchange->SendGoStandby();
  } else {
    _LogStateGenerationGuid(L"Attempt to send GO_STANDBY to peer");
  }
}

void RedundancyStateController::_SaveCurrentSelfStateToStorage() {
  // A copy: values are immutable once the store holds them, and the own state keeps changing.
  _brain.GetStorage()->SetAnyTypeValue(GetServerOperationStateStorageKey(),
                                       std::make_shared<ServerOperationStateValue>(*_self), nullptr);
}

void RedundancyStateController::_IncrementMyDataGeneration(uint64_t n) {
  _self->Generation += n;
  _LogStateGenerationGuid(L"Data generation INCREMENTED");
  // The new generation is saved before anything is sent under it, so a restart cannot fall back to
  // a number the peer has already seen.
  _SaveCurrentSelfStateToStorage();
}

void RedundancyStateController::_SendStorageUpdateToPeer(const std::vector<Storage::NotifyStruct>& items, bool whole) {
  // Counted even when nothing can be sent, since that is how a missed update is noticed later.
  // With both servers at 7, a change during a lost link takes this one to 8; the peer, still at 7,
  // then counts as behind, and the whole copy sent to it goes out as 9.
  _IncrementMyDataGeneration(1);
  _LogStateGenerationGuid(whole ? L"Data generation INCREMENTED before sending WHOLE STORAGE to standby:"
                                : L"Data generation INCREMENTED before sending STORAGE UPDATE to standby:");
  if (!_connected || !_xchange) {
    _LogStateGenerationGuid(whole ? L"Attempt to send WHOLE STORAGE to peer" : L"Attempt to send STORAGE UPDATE to peer");
    return;
  }
  if (_tune.fireStorageHooks)
    _brain.FireSyncEvent(whole ? Sync::EvRedundancyBeforeSendWhole : Sync::EvRedundancyBeforeSendChanges);
  _LogStateGenerationGuid(whole ? L"Send WHOLE STORAGE to peer" : L"Send STORAGE UPDATE to peer");
  _xchange->SendStorage(items, _self->Generation, _self->ConfigGUID, whole);
  // Set only after a real send, for single changes as well as whole copies, so ordinary updates
  // also postpone the next resend in _ResendLostWholeCopy.
  _storageSentAt = _tune.Timers().Now();
  _StartTimer(_t2, true);
}

void RedundancyStateController::_NotifySelfStoragesChanged(const std::vector<Storage::NotifyStruct>& items) {
  // The machine goes first because it may change the running state, which the checks below then
  // read afresh.
  _RedundancyMachineHandleEvent(SelfStorageChanged);
  if (!_IsRedundancyMode() || _self->RunningState != ServerRunningState::Active) return;
  if (_peer.RunningState == ServerRunningState::Standby) {
    _SendStorageUpdateToPeer(items, false);
  } else {
    // No Standby is there to take the change, but the generation must still grow so that the peer
    // compares as older when it returns.
    _IncrementMyDataGeneration(1);
  }
  _CheckControlStateAndNotifyServer();
}

// The peer holds no data set, or an older generation of this server's.
bool RedundancyStateController::_PeerBehind() const {
  // Generations are compared only within one data set. A peer at generation 3 with a different
  // ConfigGUID is not behind a server at 8; that is a mismatch, which a copy sent from here would
  // not settle.
  return _peer.ConfigGUID == kNoGuid || (_peer.ConfigGUID == _self->ConfigGUID && _peer.Generation < _self->Generation);
}

void RedundancyStateController::_CheckStateStorageAndCopyAll() {
  if (_self->RunningState == ServerRunningState::Active && _peer.RunningState == ServerRunningState::Standby &&
      _PeerBehind()) {
    _resends = 0;  // a new Standby: a lost copy is sent again after the first wait
    _sync._SendWholePeerStorageUpdate();
  }
  _CheckControlStateAndNotifyServer();
}

// A copy sent while one link was up goes on that link alone, and a later message on the link
// that came up next may overtake it: the peer then drops the copy as older than what it took. A
// Standby still behind this server's data set when nothing went to it for a receive time-out
// (so nothing is on its way) lost a copy: it is sent the whole again. Each further time the wait
// doubles, up to 32 time-outs, so a copy slower to arrive than the wait is not sent over and over.
void RedundancyStateController::_ResendLostWholeCopy() {
  if (_self->RunningState != ServerRunningState::Active || _peer.RunningState != ServerRunningState::Standby) return;
  if (_self->ConfigGUID == kNoGuid) return;
  if (!_PeerBehind()) {
    _resends = 0;
    return;
  }
  // With a time-out of 3 s the waits are 3, 6, 12, 24, 48 and 96 s, then 96 s again and again. The
  // cap of 5 also keeps the shift from growing with the resend count.
  if (_tune.Timers().Now() - _storageSentAt < (_T1Ticks() << std::min<uint32_t>(_resends, 5))) return;
  ++_resends;
  if (_LogAt(1)) _LogLine(L"The Standby is still behind the data set: its whole copy is sent again");
  _sync._SendWholePeerStorageUpdate();
}

RedundancyStateInfo RedundancyStateController::_CurrentStateInfo() const {
  RedundancyStateInfo info;
  if (_config) {
    if (_config->OperationMode == ServerRunningMode::Standalone) {
      // A Standalone server reports Active services whatever its running state, and the peer's
      // services state keeps its default.
      info.selfState = ServicesControl::Active;
    } else if (_config->OperationMode == ServerRunningMode::Redundancy) {
      info.selfState = _self->GetServicesControlStateInRedundancyMode();
      info.peerState = _peer.GetServicesControlStateInRedundancyMode();
    }
  }
  info.selfRunningState = _self->RunningState;
  info.peerRunningState = _peer.RunningState;
  // Being ahead counts as synchronized: 8 against the peer's 7 gives true, 7 against 8 gives
  // false. The data set ids play no part.
  info.synchronizedFlag = _self->Generation >= _peer.Generation;
  info.failureFlag = _self->RunningState == ServerRunningState::Failure;
  return info;
}

void RedundancyStateController::_CheckControlStateAndNotifyServer() {
  const RedundancyStateInfo now = _CurrentStateInfo();
  // Callers may call this after any step, since an unchanged state posts nothing. The event
  // carries both the new and the previous state, so _lastNotified is replaced only after the event
  // has been built.
  if (now == _lastNotified) return;
  if (_log) {
    const auto& was = _lastNotified;
    _log->LogRecord(wstring_format(
        L"%ls### CNTRL ### self state \"%ls(%ls)\" --> \"%ls(%ls)\"; peer state \"%ls(%ls)\" --> \"%ls(%ls)\"; "
        L"storage synchronized %ls -> %ls;",
        _prefix.c_str(), ServicesControl2Str(was.selfState).c_str(), ServerOpState2Str(was.selfRunningState).c_str(),
        ServicesControl2Str(now.selfState).c_str(), ServerOpState2Str(now.selfRunningState).c_str(),
        ServicesControl2Str(was.peerState).c_str(), ServerOpState2Str(was.peerRunningState).c_str(),
        ServicesControl2Str(now.peerState).c_str(), ServerOpState2Str(now.peerRunningState).c_str(),
        BoolText(was.synchronizedFlag), BoolText(now.synchronizedFlag)));
  }
  _brain.FireAsyncEvent(std::make_shared<ServerOperationStateChangedEvent>(now, _lastNotified));
  _lastNotified = now;
}

// ---- helpers ----

bool RedundancyStateController::_IsRedundancyMode() const {
  return _config && _config->OperationMode == ServerRunningMode::Redundancy;
}

bool RedundancyStateController::_PeerGoneOrFailed() const {
  return _peer.RunningState == ServerRunningState::Stopped || _peer.RunningState == ServerRunningState::Failure;
}

// The prefix is a cached copy of the role, so this must be called again whenever _config is
// replaced.
void RedundancyStateController::_ResetLogPrefix() {
  if (!_config) {
    _prefix = L"RedundancyStateController: ";
  } else {
    _prefix = L"RedundancyStateController " + RedundancyRole2Str(_config->Role) + L": ";
  }
}

void RedundancyStateController::_LogLine(const std::wstring& text) const {
  if (_log) _log->LogRecord(_prefix + text);
}

std::wstring RedundancyStateController::_GenerationText(uint64_t generation) const {
  // The cast makes the argument match %llX on platforms where uint64_t is a different type. The
  // text is hexadecimal: generation 26 is logged as 1A.
  return wstring_format(L"%llX", static_cast<unsigned long long>(generation));
}

void RedundancyStateController::_LogStateGenerationGuid(const wchar_t* text, bool detailOnly) const {
  // _LogAt also establishes that _log is set, which the next statement relies on. By default the
  // line needs the detail switch as well as level 4.
  if ((detailOnly && !_detail) || !_LogAt(4)) return;
  _log->LogRecord(wstring_format(L"%ls%ls: State=\"%ls\" Generation=%ls Guid=%ls", _prefix.c_str(), text,
                                 ServerOpState2Str(_self->RunningState).c_str(),
                                 _GenerationText(_self->Generation).c_str(), GuidText(_self->ConfigGUID).c_str()));
}

}  // namespace Redundancy
