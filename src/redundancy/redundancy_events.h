// redundancy_events.h
//
// The brain events of redundancy and the tune the state controller is built with.
//
//   brain.AddEventHandler(Sync::EvRedundancyStateChanged, [](const Sync::Event& e) {
//     auto& changed = static_cast<const Redundancy::ServerOperationStateChangedEvent&>(e);
//     if (changed.current.selfState == Redundancy::ServicesControl::Active) ...
//   });
//
// Events are built on one thread and read-only once fired.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "base/brain_events.h"
#include "base/simple_timer.h"
#include "core/redundancy_config.h"
#include "jsonmsg/json_msg.h"
#include "net/tls_context.h"

namespace Redundancy {

// Construction parameters of the state controller and the peer exchange.
struct RedundancyTune {
  uint32_t fireStorageHooks = 0;  // non-zero: 110017..110020 around storage copies
  std::set<std::wstring> excludedTypeIds;  // never copied, beside the fixed three
  uint32_t t1RecvTimeoutMs = 1000;
  uint32_t t2SendPeriodMs = 500;
  uint32_t t3ReconnectMs = 50;
  uint32_t idlePeriodMs = 500;  // the exchange's idle tick
  // Largest message text on the peer links: a whole copy is far larger than a client request.
  uint64_t peerTextCapBytes = 256ull << 20;
  // The pair's certificate folder, CA and pass phrase for TLS links; null: the process-wide
  // settings. The links always require the peer's certificate and check its address.
  std::shared_ptr<const Network::TlsSettings> tls;
  // Timer thread of the controller's and the exchange's timers; null: the process manager.
  cmn::SimpleTimerManager* timerManager = nullptr;
  // Where the controller's timers post 110015; null: the brain. Tests that drive the machine
  // from their own thread collect the expiries here.
  Sync::IEventSender* timerEvents = nullptr;
  // Milliseconds of a monotonic clock for the peer links' redial back-off and their rate-limited
  // lines; empty: the steady clock. Tests drive it.
  std::function<uint64_t()> clockMs;

  cmn::SimpleTimerManager& Timers() const { return timerManager ? *timerManager : cmn::TimerManager; }
};

// 110012: the record of this server and its peer changed.
class ServerOperationStateChangedEvent : public Sync::Event {
 public:
  ServerOperationStateChangedEvent(const RedundancyStateInfo& now, const RedundancyStateInfo& before)
      : Sync::Event(Sync::EvRedundancyStateChanged), current(now), previous(before) {}

  RedundancyStateInfo current;
  RedundancyStateInfo previous;
};

// 110013: the first link came up (true) or the last connected one went (false).
class RedundancyTcpConnectionStateEvent : public Sync::Event {
 public:
  RedundancyTcpConnectionStateEvent(bool isConnected, std::wstring why)
      : Sync::Event(Sync::EvRedundancyLinkState), connected(isConnected), reason(std::move(why)) {}

  bool connected;
  std::wstring reason;  // empty when none
};

// 110014: one message from the peer.
class RedundancyTcpMessageEvent : public Sync::Event {
 public:
  explicit RedundancyTcpMessageEvent(std::shared_ptr<Network::JsonMsg> received)
      : Sync::Event(Sync::EvRedundancyMessage), msg(std::move(received)) {}

  std::shared_ptr<Network::JsonMsg> msg;
};

}  // namespace Redundancy
