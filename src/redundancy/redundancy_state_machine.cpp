// The state machine of the controller: dispatcher, state change, election and the table of
// states and events.
#include "base/string_format.h"
#include "redundancy/redundancy_state_controller.h"

namespace Redundancy {

namespace {

const Random::UUIDdata kNoGuid;
using State = ServerRunningState;

}  // namespace

void RedundancyStateController::_RedundancyMachineHandleEvent(RedundancyMachineEvent event) {
  if (!_self) return;
  if (!_IsRedundancyMode() && event != StopRedundancy) return;
  if (_detail && ((event <= CmdGoStandby && _LogAt(4)) || _LogAt(5))) {
    _log->LogRecord(wstring_format(
        L"%ls### EVENT ### \"%ls\" :: Self.State=\"%ls\" (Peer.State=\"%ls\"; Self.Generation=%ls; Conn.State=\"%ls\"; "
        L"T1.Exp.Count=%u)",
        _prefix.c_str(), GetEventName(event), ServerOpState2Str(_self->RunningState).c_str(),
        ServerOpState2Str(_peer.RunningState).c_str(), _GenerationText(_self->Generation).c_str(),
        _connected ? L"Connected" : L"Disconnected", _t1Count));
  }
  switch (_self->RunningState) {
    case State::Stopped: _OnStopped(event); break;
    case State::Selection: _OnSelection(event); break;
    case State::Standby: _OnStandby(event); break;
    case State::Active: _OnActive(event); break;
    case State::Failure: _OnFailure(event); break;
  }
  if (_IsRedundancyMode()) _CheckControlStateAndNotifyServer();
}

void RedundancyStateController::_SetMachineState(ServerRunningState state, const wchar_t* reason) {
  if (_self->RunningState == state) return;
  const State old = _self->RunningState;
  _prevSelfRunning = old;
  _self->RunningState = state;
  if (state != State::Standby) _peerTakingOver = false;  // that step-down is over
  // The pair's first Active makes its data set identity, which the Standby then takes with its
  // first copy; without one neither would ever serve. Role A only: two servers that first came up
  // apart must not make two.
  if (state == State::Active && _self->ConfigGUID == kNoGuid && !_IsRoleB() && _IsRedundancyMode()) {
    _self->InitConfigKeepState();
    _LogStateGenerationGuid(L"GUID/generation initialized; save and send to peer", false);
  }
  if (_LogAt(2)) {
    _log->LogRecord(wstring_format(
        L"%ls### STATE ### \"%ls\" --> \"%ls\" (Peer.State=\"%ls\" --> \"%ls\"; Self.Generation=%ls; "
        L"Peer.Generation=%ls; Reason=%ls; Conn.State=\"%ls\"; T1.Exp.Count=%u)",
        _prefix.c_str(), ServerOpState2Str(old).c_str(), ServerOpState2Str(state).c_str(),
        ServerOpState2Str(_prevPeer.RunningState).c_str(), ServerOpState2Str(_peer.RunningState).c_str(),
        _GenerationText(_self->Generation).c_str(), _GenerationText(_peer.Generation).c_str(), reason,
        _connected ? L"Connected" : L"Disconnected", _t1Count));
  }
  _LogStateGenerationGuid(L"Save new state and send to peer");
  _SaveCurrentSelfStateToStorage();
  if (_IsRedundancyMode()) {
    _SendRedundancyStateToPeer();
    if (state == State::Active && _peer.RunningState == State::Standby) _CheckStateStorageAndCopyAll();
  }
  _CheckControlStateAndNotifyServer();
}

void RedundancyStateController::_UnexpectedEvent(RedundancyMachineEvent event) {
  if (!_log) return;
  _log->LogRecord(wstring_format(L"%ls*** Unexpected event in this state *** state %ls; event %ls", _prefix.c_str(),
                                 ServerOpState2Str(_self->RunningState).c_str(), GetEventName(event)));
}

bool RedundancyStateController::_MustIbeTheBoss() const {
  if (!_self) return false;
  if (_peer.ConfigGUID == kNoGuid) return true;
  if (_self->ConfigGUID == kNoGuid) return false;
  if (_peer.RunningState == State::Active) return false;
  if (_peer.RunningState != State::Selection) return true;
  if (_IsMyStorageStrongFresher()) return true;
  return _IsMyStorageTheSameAsPeer() && !_IsRoleB();
}

// Both Active: a server holding an identified data set outranks one holding none (a Standby
// that took over before its first copy arrived); otherwise the fresher stays, and on equal
// generations role A.
bool RedundancyStateController::_MustYieldToActivePeer() const {
  const bool own = _self->ConfigGUID != kNoGuid;
  const bool peer = _peer.ConfigGUID != kNoGuid;
  if (own != peer) return peer;
  return !_IsMyStorageFresherOrSame() || (_IsMyStorageTheSameAsPeer() && _IsRoleB());
}

// ---- shared actions ----

void RedundancyStateController::_StopAll() {
  _SetMachineState(State::Stopped, L"StopRedundancy");
  _DisconnectXchange();
  _CancelTimer(_t1);
  _CancelTimer(_t2);
  _CancelTimer(_t3);
}

bool RedundancyStateController::_CountT1Expiry() {
  _Retry();
  if (++_t1Count <= 1) {
    _StartTimer(_t1, false);
    return false;
  }
  return true;
}

// A second T1 expiry: Failure unless the pair is set to go on without its peer; then the peer
// is forgotten and T1 runs again. True when the peer was forgotten.
bool RedundancyStateController::_ForgetSilentPeer() {
  if (!_CountT1Expiry()) return false;
  if (!_config || _config->NoPeerBehavior != ServerNoPeerBehavior::GoActive) {
    _SetMachineState(State::Failure, L"TmoutRecv");
    return false;
  }
  _ForgetPeer();
  _StartTimer(_t1, false);
  return true;
}

void RedundancyStateController::_FailOnGuidMismatch() {
  _SetMachineState(State::Failure, L"PeerGuidMismatch");
  _CancelTimer(_t2);
  _CancelTimer(_t3);
}

void RedundancyStateController::_Retry() {
  if (!_ConnectXchange()) _StartTimer(_t3, false);
}

void RedundancyStateController::_Reconnect() {
  _CancelTimer(_t2);
  _StartTimer(_t3, true);
}

void RedundancyStateController::_ForgetPeer() {
  if (_peer.RunningState == State::Stopped) return;
  _prevPeer = _peer;
  _peer.ClearConfig();
  _RedundancyMachineHandleEvent(PeerStateChanged);
}

// Leaving Active because the peer is Active too: generation 0 (identity kept) before the state
// is saved and sent, so that the Active peer's whole-copy check sends this server everything
// and no split data survives.
void RedundancyStateController::_StepDownToStandby(const wchar_t* reason) {
  _self->Generation = 0;
  _SetMachineState(State::Standby, reason);
}

void RedundancyStateController::_RestartElection(const wchar_t* reason) {
  _t1Count = 0;
  _StartTimer(_t1, true);
  _Retry();
  _SetMachineState(State::Selection, reason);
}

void RedundancyStateController::_SetGuidGenerationState(bool setup) {
  if (setup) {
    if (_self->ConfigGUID != kNoGuid) return;
    _self->InitConfigKeepState();
  } else {
    _self->ClearConfigKeepState();
  }
  // Written whatever the detail switch: an identity change matters.
  _LogStateGenerationGuid(setup ? L"GUID/generation initialized; save and send to peer"
                                : L"GUID/generation cleared; save and send to peer",
                          false);
  _SaveCurrentSelfStateToStorage();
  if (_IsRedundancyMode()) _SendRedundancyStateToPeer();
  _CheckControlStateAndNotifyServer();
}

// ---- messages ----

bool RedundancyStateController::_HandleMessageRedundancy(const Network::RedundancyMsg::JsonMsgRedundancy& msg) {
  bool result = true;
  if (msg.GetStorageGUID() != kNoGuid && _self->ConfigGUID != kNoGuid && msg.GetStorageGUID() != _self->ConfigGUID) {
    _RedundancyMachineHandleEvent(PeerGuidMismatch);
    result = false;
  }
  _prevPeer = _peer;
  bool changed = msg.GetStorageGUID() != _peer.ConfigGUID;
  _peer.ConfigGUID = msg.GetStorageGUID();
  if (msg.GetStorageGeneration() != _peer.Generation) {
    _peer.Generation = msg.GetStorageGeneration();
    changed = _peer.Generation != _self->Generation;
  }
  const State state = Str2ServerOpState(msg.GetServerState());
  if (state != State::Standby) _peerTakingOver = false;
  if (state != _peer.RunningState) {
    _peer.RunningState = state;
    _RedundancyMachineHandleEvent(PeerStateChanged);
    return result;
  }
  if (changed) {
    _RedundancyMachineHandleEvent(PeerStateChanged);
    return result;
  }
  if (result) _ResendLostWholeCopy();
  if (!result || _self->RunningState != _peer.RunningState) return result;
  // The peer repeats its state unchanged: it may not have read this server's yet (a server that
  // stood still speaks before it reads its backlog), so the election decides, not the role alone.
  if (_self->RunningState == State::Active && _MustYieldToActivePeer()) {
    _StepDownToStandby(L"Conflict");
  } else if (_self->RunningState == State::Standby && !_IsRoleB() && !_peerTakingOver) {
    _SetMachineState(State::Active, L"Conflict");
  }
  _CheckControlStateAndNotifyServer();
  return result;
}

bool RedundancyStateController::_HandleMessageStorage(const Network::RedundancyMsg::JsonMsgStorage& msg) {
  if (!_IsRedundancyMode() || _self->RunningState != State::Standby) return true;
  if (_peer.ConfigGUID != kNoGuid && _peer.ConfigGUID != msg.GetStorageGUID()) return false;
  if (_self->ConfigGUID != kNoGuid && _self->Generation >= msg.GetStorageGeneration()) return true;
  // Changes follow on from the generation held: one that skips a generation comes after a copy
  // that went missing, and taking it would hide the gap. The Active sends the whole again once
  // nothing more is on its way.
  const bool whole = msg.GetWholeStorageFlag();
  if (!whole && _self->ConfigGUID != kNoGuid && msg.GetStorageGeneration() != _self->Generation + 1) return true;
  _prevPeer.ConfigGUID = _peer.ConfigGUID;
  _prevPeer.Generation = _peer.Generation;
  _peer.ConfigGUID = msg.GetStorageGUID();
  _peer.Generation = msg.GetStorageGeneration();
  if (_tune.fireStorageHooks)
    _brain.FireSyncEvent(whole ? Sync::EvRedundancyBeforeApplyWhole : Sync::EvRedundancyBeforeApplyChanges);
  _sync._SaveChangedPeerStorageItems(msg.GetStorageData(), whole, msg.GetUnreadableKeys());
  _self->ConfigGUID = msg.GetStorageGUID();
  _self->Generation = msg.GetStorageGeneration();
  _LogStateGenerationGuid(whole ? L"Whole storage UPDATED from active peer"
                                : L"Data GUID and/or generation UPDATED from active peer");
  _SaveCurrentSelfStateToStorage();
  _RedundancyMachineHandleEvent(PeerStorageChanged);
  _CheckControlStateAndNotifyServer();
  return true;
}

// The peer takes over once it reads this server's Standby. What it sent before then still says
// Standby, and must not make this server Active again: the changes its clients make in the
// meantime would be lost to the whole copy that follows.
void RedundancyStateController::_HandleMessageGoStandby() {
  if (!_IsRedundancyMode() || _self->RunningState != State::Active) return;
  _peerTakingOver = true;
  _SetMachineState(State::Standby, L"MsgGoStandby");
}

// ---- states ----

void RedundancyStateController::_OnStopped(RedundancyMachineEvent event) {
  switch (event) {
    case StopRedundancy: break;
    case StartRedundancy: _RestartElection(L"StartRedundancy"); break;
    case PeerConnected: _DisconnectXchange(); break;
    case CmdClearStorage: _SetGuidGenerationState(false); break;
    case CmdSetupStorage: _SetGuidGenerationState(true); break;
    case PeerDisconnected:
    case SelfStorageChanged:
    case CmdGoActive:
    case CmdGoStandby:
    case TmoutXchgReconnect: break;
    default: _UnexpectedEvent(event);
  }
}

// The rows Selection, Standby and Active share: a state's own rows come first, the rest fall here.
void RedundancyStateController::_OnRunning(RedundancyMachineEvent event) {
  switch (event) {
    case StopRedundancy: _StopAll(); break;
    case PeerConnected:
    case TmoutSendKeepAlive: _SendRedundancyStateToPeer(); break;
    case PeerGuidMismatch:
      _DisconnectXchange();
      _FailOnGuidMismatch();
      break;
    case PeerDisconnected: _Reconnect(); break;
    case TmoutXchgReconnect: _Retry(); break;
    default: _UnexpectedEvent(event);
  }
}

void RedundancyStateController::_OnSelection(RedundancyMachineEvent event) {
  switch (event) {
    case PeerStateChanged:
      if (_PeerGoneOrFailed()) {
        _IncrementMyDataGeneration(20);  // raised before the state goes out
        _SetMachineState(State::Active, L"PeerStateChanged");
      } else if (_peer.RunningState == State::Standby) {
        _SetMachineState(_IsMyStorageFresherOrSame() ? State::Active : State::Standby, L"PeerStateChanged");
      } else {
        _SetMachineState(_MustIbeTheBoss() ? State::Active : State::Standby, L"PeerStateChanged");
      }
      break;
    case PeerGuidMismatch:
      _DisconnectXchange();
      if (_IsMyStorageStrongFresher()) {
        _SetMachineState(State::Active, L"PeerGuidMismatch");
      } else {
        _FailOnGuidMismatch();
      }
      break;
    case TmoutRecvKeepAlive:
      if (!_ForgetSilentPeer()) break;
      _IncrementMyDataGeneration(20);
      _SetMachineState(State::Active, L"TmoutRecv");
      _t1Count = 0;
      break;
    case StartRedundancy:
    case SelfStorageChanged:
    case CmdClearStorage:
    case CmdSetupStorage:
    case CmdGoActive:
    case CmdGoStandby: break;
    default: _OnRunning(event);
  }
}

void RedundancyStateController::_OnStandby(RedundancyMachineEvent event) {
  switch (event) {
    case PeerStateChanged:
      if (_PeerGoneOrFailed()) {
        _IncrementMyDataGeneration(10);
        _SetMachineState(State::Active, L"PeerStateChanged");
      } else if (_peer.RunningState == State::Selection) {
        if (_IsMyStorageFresherOrSame()) _SetMachineState(State::Active, L"PeerStateChanged");
      } else if (_peer.RunningState == State::Standby && !_peerTakingOver) {
        _SetMachineState(State::Active, L"PeerStateChanged");
      }
      break;
    case PeerStorageChanged:
      if (!_IsMyStorageFresherOrSame()) _SendRedundancyStateToPeer();
      break;
    case CmdGoActive: _SendGoStandbyToPeer(); break;
    case TmoutRecvKeepAlive:
      if (_ForgetSilentPeer()) _t1Count = 0;
      break;
    case StartRedundancy:
    case CmdClearStorage:
    case CmdSetupStorage:
    case CmdGoStandby: break;
    default: _OnRunning(event);
  }
}

void RedundancyStateController::_OnActive(RedundancyMachineEvent event) {
  switch (event) {
    case PeerStateChanged:
      if (_PeerGoneOrFailed()) {
        _IncrementMyDataGeneration(10);
      } else if (_peer.RunningState == State::Selection) {
        if (!_IsMyStorageFresherOrSame()) _SetMachineState(State::Standby, L"PeerStateChanged");
      } else if (_peer.RunningState == State::Standby) {
        if (_prevPeer.RunningState != State::Standby) _CheckStateStorageAndCopyAll();
      } else if (_MustYieldToActivePeer()) {
        _StepDownToStandby(L"PeerStateChanged");
      }
      break;
    case CmdSetupStorage: _SetGuidGenerationState(true); break;
    case CmdGoStandby:
      if (_peer.RunningState == State::Standby || _peer.RunningState == State::Active)
        _SetMachineState(State::Standby, L"CmdGoStandby");
      break;
    case TmoutRecvKeepAlive:
      if (!_CountT1Expiry()) break;
      _ForgetPeer();
      _t1Count = 0;
      _StartTimer(_t1, false);
      break;
    case StartRedundancy:
    case SelfStorageChanged:
    case CmdClearStorage:
    case CmdGoActive: break;
    default: _OnRunning(event);
  }
}

void RedundancyStateController::_OnFailure(RedundancyMachineEvent event) {
  switch (event) {
    case StopRedundancy: _StopAll(); break;
    case PeerConnected:
    case PeerStateChanged:
    case PeerGuidMismatch:
    case SelfStorageChanged:
    case TmoutRecvKeepAlive:
    case TmoutSendKeepAlive: _DisconnectXchange(); break;
    case PeerStorageChanged:
      _DisconnectXchange();
      _CancelTimer(_t1);
      break;
    case CmdClearStorage:
      _SetGuidGenerationState(false);
      _RestartElection(L"CmdClearStorage");
      break;
    case CmdSetupStorage:
      if (_self->ConfigGUID != kNoGuid) break;
      _SetGuidGenerationState(true);
      _RestartElection(L"CmdSetupStorage");
      break;
    case StartRedundancy:
    case PeerDisconnected:
    case CmdGoActive:
    case CmdGoStandby:
    case TmoutXchgReconnect: break;
    default: _UnexpectedEvent(event);
  }
}

}  // namespace Redundancy
