// xchange_link_node.h
//
// One redundancy exchange on a started brain, as the exchange tests bring links up: the
// record of its link events and messages, and a way into its links for tests that cut one.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/testing/wait_until.h"
#include "net/net_factory.h"
#include "redundancy/redundancy_message_xchange.h"
#include "redundancy/redundancy_msg.h"
#include "redundancy/testing/redundancy_test_support.h"

namespace Redundancy {

// The links' connections, for tests that cut one of them.
struct XchangeTestAccess {
  // The cast is unchecked, so x has to be a RedundancyMessageXchange and index a valid position in
  // _links. The returned pointer shares ownership, so the connection object lives at least as long
  // as the test holds it.
  static std::shared_ptr<Network::IJsonTcpConnect> Link(IRedundancyMessageXchange& x, int index) {
    return static_cast<RedundancyMessageXchange&>(x)._links[index].connection;
  }
  // Another pair's data set came over the link (read on the brain thread).
  static bool Foreign(IRedundancyMessageXchange& x, Core::BaseBrain& brain, int index) {
    bool foreign = false;
    // DoVoidFuncSync returns after the lambda has run, which is why it may write to a local by
    // reference.
    brain.DoVoidFuncSync([&] { foreign = static_cast<RedundancyMessageXchange&>(x)._links[index].foreign; });
    return foreign;
  }
  static size_t TwinsTaken(IRedundancyMessageXchange& x) {
    return static_cast<RedundancyMessageXchange&>(x)._twins.TakenCount();
  }
};

}  // namespace Redundancy

namespace redundancy_test {

using testing_wait::WaitUntil;

// One server with its exchange on a started brain, recording 110013 and 110014.
struct LinkNode {
  // Brings the node up without dialling; Up or BothLinksUp starts the links. The default textCap
  // is 256 * 2^20 = 268435456 bytes.
  LinkNode(Redundancy::RedundancyRole role, uint32_t port, bool secure = false, uint64_t textCap = 256ull << 20,
           std::shared_ptr<Network::INetManager> shared = nullptr,
           std::shared_ptr<const Network::TlsSettings> tls = nullptr, std::function<uint64_t()> clockMs = {}) {
    Core::BaseBrainInfo info;
    info.storageRootPath = std::wstring(tmp.Root().begin(), tmp.Root().end());
    brain = std::make_unique<Core::BaseBrain>(info);
    EXPECT_TRUE(brain->Init().IsOk());
    auto config = redundancy_test::PairConfig(role);
    config.RedundancyServerPort = port;
    config.RedundancySecureTCP = secure;
    brain->SetWholeRedundancyStruct(config);
    // A manager passed in shared can serve several nodes; without one the node creates its own.
    net = shared ? shared : std::shared_ptr<Network::INetManager>(Network::NetFactory::CreateNetManager(L"Redundancy-Link", true, 1, false));
    Redundancy::RedundancyTune tune;
    tune.peerTextCapBytes = textCap;
    tune.tls = std::move(tls);
    tune.clockMs = std::move(clockMs);
    xchange = Redundancy::CreateRedundancyMessageXchange(*brain, net, tune);
    // The handler writes under the mutex because the test thread reads the same vector through
    // LinkEvents. The cast relies on this event id being posted with this event type.
    brain->AddEventHandler(Sync::EvRedundancyLinkState, [this](const Sync::Event& e) {
      const auto& link = static_cast<const Redundancy::RedundancyTcpConnectionStateEvent&>(e);
      std::lock_guard<std::mutex> lock(mutex);
      linkEvents.push_back(link.connected);
    });
    brain->AddEventHandler(Sync::EvRedundancyMessage, [this](const Sync::Event& e) {
      std::lock_guard<std::mutex> lock(mutex);
      messages.push_back(static_cast<const Redundancy::RedundancyTcpMessageEvent&>(e).msg);
    });
    // Started last, so both handlers are registered before the brain handles its first event.
    EXPECT_TRUE(brain->Start().IsOk());
  }
  // StopCleanup needs the running brain to execute it, so it precedes Stop. The exchange was
  // created with a reference to the brain and is released while the brain still exists.
  ~LinkNode() {
    brain->DoVoidFuncSync([this] { xchange->StopCleanup(); });
    brain->Stop();
    xchange.reset();
    brain->Deinit();
  }
  // The initial result is a placeholder that the call overwrites before DoVoidFuncSync returns.
  ErrInfo OnBrain(const std::function<ErrInfo()>& call) {
    ErrInfo result(__func__, __FILE__, __LINE__);
    brain->DoVoidFuncSync([&] { result = call(); });
    return result;
  }
  // Returns a copy, so the caller can inspect it while further events are recorded.
  std::vector<bool> LinkEvents() {
    std::lock_guard<std::mutex> lock(mutex);
    return linkEvents;
  }
  size_t MessageCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return messages.size();
  }
  Redundancy::RedundancyConnectionState Reserve() {
    auto state = Redundancy::RedundancyConnectionState::StateDisconnected;
    brain->DoVoidFuncSync([&] { state = xchange->GetReserveLinkState(); });
    return state;
  }
  unsigned Links() {
    unsigned n = 0;
    brain->DoVoidFuncSync([&] { n = xchange->GetNumActConnections(); });
    return n;
  }

  // Declared before the brain, hence destroyed after it: the storage folder outlives its user.
  testing_fs::TempFolder tmp;
  std::unique_ptr<Core::BaseBrain> brain;
  std::shared_ptr<Network::INetManager> net;
  std::shared_ptr<Redundancy::IRedundancyMessageXchange> xchange;
  // Guards linkEvents and messages.
  std::mutex mutex;
  std::vector<bool> linkEvents;
  std::vector<std::shared_ptr<Network::JsonMsg>> messages;
};

// Connect is tried only if InitStart succeeded; an ErrInfo that tests false is returned as the
// failure.
inline ErrInfo Up(LinkNode& node) {
  return node.OnBrain([&] {
    ErrInfo err = node.xchange->InitStart();
    if (!err) return err;
    return node.xchange->Connect();
  });
}

// Both sides dial until both links are up, as the controller's reconnect timer does.
inline bool BothLinksUp(LinkNode& a, LinkNode& b) {
  // Each poll dials again on both nodes and drops the results, since only the link counts decide:
  // both must be 2 in the same poll.
  return WaitUntil([&] {
    a.OnBrain([&] { return a.xchange->Connect(); }).Silent();
    b.OnBrain([&] { return b.xchange->Connect(); }).Silent();
    return a.Links() == 2 && b.Links() == 2;
  });
}

// Counts records, not occurrences: a record holding the text twice adds 1. The log belongs to the
// whole process, so the lines of both nodes are counted together.
inline size_t LogLines(const wchar_t* text) {
  size_t n = 0;
  for (const auto& r : ProcessLog()->Records()) n += r.find(text) != std::wstring::npos;
  return n;
}

}  // namespace redundancy_test
