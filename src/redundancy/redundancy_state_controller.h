// redundancy_state_controller.h
//
// The brain controller that runs the active/standby protocol of a server pair: it follows the
// stored "ServerRedundancyConfig", opens the peer links, turns link events, peer messages,
// timer expiries and control commands into events of the state machine, keeps this server's
// "ServerOperationState" in the key store and posts 110012 whenever this server's or the
// peer's services state changes. It owns the storage synchroniser.
//
//   auto xchange = Redundancy::CreateRedundancyMessageXchange(brain, linkNet, tune);
//   brain.AddController(new Redundancy::RedundancyStateController(brain, 1, xchange, tune));
//
// Everything runs on the brain thread; the timers only post 110015 there.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/debug_log.h"
#include "base/simple_timer.h"
#include "core/base_brain.h"
#include "core/controller.h"
#include "core/redundancy_config.h"
#include "redundancy/redundancy_events.h"
#include "redundancy/redundancy_msg.h"
#include "redundancy/redundancy_storage_sync.h"

namespace Redundancy {

class RedundancyStateController : public Core::Controller<Core::BaseBrain, unsigned int> {
 public:
  enum RedundancyMachineEvent : uint32_t {
    NonExistentEvent = 0,
    StopRedundancy = 1,
    StartRedundancy = 2,
    PeerConnected = 3,
    PeerStateChanged = 4,
    PeerGuidMismatch = 5,
    PeerStorageChanged = 6,
    PeerDisconnected = 7,
    SelfStorageChanged = 8,
    CmdClearStorage = 9,
    CmdSetupStorage = 10,
    CmdGoActive = 11,
    CmdGoStandby = 12,
    TmoutRecvKeepAlive = 13,
    TmoutSendKeepAlive = 14,
    TmoutXchgReconnect = 15,
  };
  static const wchar_t* GetEventName(uint32_t event);

  RedundancyStateController(Core::BaseBrain& brain, unsigned int id,
                            std::shared_ptr<IRedundancyMessageXchange> xchange, const RedundancyTune& tune);
  ~RedundancyStateController() override;

  // Calls of the storage synchroniser.
  void _NotifySelfStoragesChanged(const std::vector<Storage::NotifyStruct>& items);
  void _SendStorageUpdateToPeer(const std::vector<Storage::NotifyStruct>& items, bool whole);
  const std::set<std::wstring>& GetExcludedTypeIds() const { return _tune.excludedTypeIds; }

 protected:
  void _Setup() override;

  // Set-up, configuration and the brain events.
  void _Init();
  void _InitSubscribe();
  void _ReadOrInitRedundancyState();
  void _HandleRedundancyConfigChanged(const std::shared_ptr<const Storage::ValueBase>& value);
  void _ReconfigureRedundancyOperation(std::shared_ptr<const ServerRedundancyConfigValue> config);
  void _HandleControlCmdEvent(RedundancyControlCmd cmd);
  void _HandleConnectEvent();
  void _HandleDisconnectEvent(const std::wstring& reason);
  void _HandleMessageEvent(const std::shared_ptr<Network::JsonMsg>& msg);
  bool _HandleMessage(const Network::JsonMsg& msg);
  void _HandleTimeoutEvent(const cmn::BrainTimerEvent& event);

  // The machine.
  void _RedundancyMachineHandleEvent(RedundancyMachineEvent event);
  void _SetMachineState(ServerRunningState state, const wchar_t* reason);
  bool _MustIbeTheBoss() const;
  bool _MustYieldToActivePeer() const;
  bool _HandleMessageRedundancy(const Network::RedundancyMsg::JsonMsgRedundancy& msg);
  bool _HandleMessageStorage(const Network::RedundancyMsg::JsonMsgStorage& msg);
  void _HandleMessageGoStandby();
  void _OnStopped(RedundancyMachineEvent event);
  void _OnRunning(RedundancyMachineEvent event);  // the rows Selection, Standby and Active share
  void _OnSelection(RedundancyMachineEvent event);
  void _OnStandby(RedundancyMachineEvent event);
  void _OnActive(RedundancyMachineEvent event);
  void _OnFailure(RedundancyMachineEvent event);
  void _UnexpectedEvent(RedundancyMachineEvent event);

  // Actions shared by the rows of the machine.
  void _StopAll();
  bool _CountT1Expiry();  // true when the row's further action follows
  bool _ForgetSilentPeer();
  void _FailOnGuidMismatch();
  void _Retry();
  void _Reconnect();
  void _ForgetPeer();  // _OnPeerDisconnected
  void _StepDownToStandby(const wchar_t* reason);
  void _RestartElection(const wchar_t* reason);
  void _SetGuidGenerationState(bool setup);
  void _IncrementMyDataGeneration(uint64_t n);
  bool _ConnectXchange();
  void _DisconnectXchange();
  void _SendRedundancyStateToPeer();
  void _SendGoStandbyToPeer();
  void _SaveCurrentSelfStateToStorage();
  void _CheckStateStorageAndCopyAll();
  void _ResendLostWholeCopy();
  bool _PeerBehind() const;
  void _CheckControlStateAndNotifyServer();
  RedundancyStateInfo _CurrentStateInfo() const;

  // Timers T1 (receive), T2 (send period), T3 (reconnect).
  void _StartTimer(cmn::BrainTimer& timer, bool restart);
  bool _StoodStillSinceT1();
  void _CancelTimer(cmn::BrainTimer& timer);

  bool _IsRedundancyMode() const;
  bool _IsMyStorageFresherOrSame() const { return _self->Generation >= _peer.Generation; }
  bool _IsMyStorageStrongFresher() const { return _self->Generation > _peer.Generation; }
  bool _IsMyStorageTheSameAsPeer() const { return _self->Generation == _peer.Generation; }
  bool _IsRoleB() const { return _config && _config->Role == RedundancyRole::B; }
  bool _PeerGoneOrFailed() const;
  void _ResetLogPrefix();
  bool _LogAt(int level) const { return _log && _log->GetLogLevel() >= level; }
  // The receive time-out on the timer clock, whose ticks are nanoseconds.
  uint64_t _T1Ticks() const { return uint64_t(_tune.t1RecvTimeoutMs) * 1'000'000; }
  void _LogLine(const std::wstring& text) const;
  void _LogStateGenerationGuid(const wchar_t* text, bool detailOnly = true) const;
  std::wstring _GenerationText(uint64_t generation) const;

  std::shared_ptr<IDebugLog> _log;
  std::wstring _prefix = L"RedundancyStateController: ";
  bool _detail = false;
  std::shared_ptr<IRedundancyMessageXchange> _xchange;
  RedundancyStorageSynchroController _sync;
  std::shared_ptr<const ServerRedundancyConfigValue> _config;
  std::shared_ptr<ServerOperationStateValue> _self;
  ServerRunningState _prevSelfRunning = ServerRunningState::Stopped;
  ServerOperationState _peer;
  ServerOperationState _prevPeer;
  RedundancyTune _tune;
  cmn::BrainTimer _t1;
  cmn::BrainTimer _t2;
  cmn::BrainTimer _t3;
  uint32_t _t1Count = 0;
  uint64_t _t1ArmedAt = 0;        // the timer clock when T1 was last armed
  bool _t1StallForgiven = false;  // since the last message
  uint64_t _storageSentAt = 0;    // the timer clock when stored values last went to the peer
  uint32_t _resends = 0;          // whole copies sent again since the Standby last caught up
  bool _peerTakingOver = false;   // Standby at the peer's request; it has not yet said Active
  RedundancyStateInfo _lastNotified;
  bool _connected = false;
};

}  // namespace Redundancy
