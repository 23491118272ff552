#include <gtest/gtest.h>

#include "redundancy/testing/redundancy_test_support.h"
#include "storage/testing/test_values.h"

namespace {

using redundancy_test::Node;
using Redundancy::RedundancyRole;
using Redundancy::ServerNoPeerBehavior;
using State = Redundancy::ServerRunningState;
using Ctl = Redundancy::RedundancyStateController;

class MachineTest : public ::testing::Test {
 protected:
  // A node whose machine sits in `self` with generation g, its peer in `peer` with p, both
  // with one identity and the channel up.
  void Place(Node& node, State self, uint64_t g, State peer, uint64_t p, State previousPeer = State::Stopped) {
    auto& c = *node.controller;
    c._self->RunningState = self;
    c._self->ConfigGUID = guid;
    c._self->Generation = g;
    c._peer.RunningState = peer;
    c._peer.ConfigGUID = guid;
    c._peer.Generation = p;
    c._prevPeer.RunningState = previousPeer;
    c._connected = true;
    node.stub->Clear();
  }
  Network::RedundancyMsg::JsonMsgRedundancy StateMsg(State state, uint64_t generation) {
    Network::RedundancyMsg::JsonMsgRedundancy msg;
    msg.SetServerState(Redundancy::ServerOpState2Str(state));
    msg.SetStorageGUID(guid);
    msg.SetStorageGeneration(generation);
    return msg;
  }

  size_t CountRecords(const std::wstring& text) const {
    size_t n = 0;
    for (const auto& r : log->Records()) n += r.find(text) != std::wstring::npos;
    return n;
  }

  std::shared_ptr<testing_log::RecordingDebugLog> log = redundancy_test::ProcessLog();
  cmn::SimpleTimerManager timers{&redundancy_test::TestClock, 1, 2};
  Random::UUIDdata guid = [] {
    Random::UUIDdata g;
    g.Generate();
    return g;
  }();
};

TEST_F(MachineTest, StartsInSelectionAndTriesTheLinks) {
  Node a(RedundancyRole::A, timers);
  EXPECT_EQ(State::Selection, a.controller->_self->RunningState);
  const auto calls = a.stub->Calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ("InitStart", calls[0]);
  EXPECT_EQ("Connect", calls[1]);
}

// The rows of the table driven by the peer's state; generations raised before the state goes
// out, and an Active server that meets an Active peer of equal generation stays only as role A.
TEST_F(MachineTest, PeerStateChangedRows) {
  struct Case {
    State self;
    State peer;
    uint64_t g, p;
    RedundancyRole role;
    State next;
    uint64_t nextG;
    State previousPeer = State::Stopped;
  };
  const Case cases[] = {
      {State::Selection, State::Stopped, 5, 0, RedundancyRole::A, State::Active, 25},
      {State::Selection, State::Failure, 5, 0, RedundancyRole::B, State::Active, 25},
      {State::Selection, State::Selection, 5, 5, RedundancyRole::A, State::Active, 5},
      {State::Selection, State::Selection, 5, 5, RedundancyRole::B, State::Standby, 5},
      {State::Selection, State::Selection, 6, 5, RedundancyRole::B, State::Active, 6},
      {State::Selection, State::Active, 9, 5, RedundancyRole::A, State::Standby, 9},
      {State::Selection, State::Standby, 5, 5, RedundancyRole::B, State::Active, 5},
      {State::Selection, State::Standby, 4, 5, RedundancyRole::A, State::Standby, 4},
      {State::Standby, State::Stopped, 5, 0, RedundancyRole::B, State::Active, 15},
      {State::Standby, State::Selection, 5, 5, RedundancyRole::B, State::Active, 5},
      {State::Standby, State::Selection, 4, 5, RedundancyRole::A, State::Standby, 4},
      {State::Standby, State::Standby, 4, 5, RedundancyRole::B, State::Active, 4},
      {State::Standby, State::Active, 9, 5, RedundancyRole::A, State::Standby, 9},
      {State::Active, State::Failure, 5, 0, RedundancyRole::A, State::Active, 15},
      {State::Active, State::Selection, 4, 5, RedundancyRole::A, State::Standby, 4},
      {State::Active, State::Selection, 5, 5, RedundancyRole::B, State::Active, 5},
      {State::Active, State::Active, 6, 5, RedundancyRole::B, State::Active, 6},
      {State::Active, State::Active, 5, 6, RedundancyRole::A, State::Standby, 0},  // steps down, asks for a whole copy
      {State::Active, State::Active, 5, 5, RedundancyRole::A, State::Active, 5},   // equal: role A stays
      {State::Active, State::Active, 5, 5, RedundancyRole::B, State::Standby, 0},
      {State::Active, State::Standby, 5, 5, RedundancyRole::A, State::Active, 5, State::Standby},
  };
  for (const auto& c : cases) {
    Node node(c.role, timers);
    Place(node, c.self, c.g, c.peer, c.p, c.previousPeer);
    node.controller->_RedundancyMachineHandleEvent(Ctl::PeerStateChanged);
    const auto trace = ::testing::Message() << "self "
                                            << static_cast<int>(c.self) << " peer " << static_cast<int>(c.peer)
                                            << " g " << c.g << " p " << c.p << " role "
                                            << static_cast<int>(c.role);
    EXPECT_EQ(c.next, node.controller->_self->RunningState) << trace;
    EXPECT_EQ(c.nextG, node.controller->_self->Generation) << trace;
    if (c.next != c.self) {
      // The STATE sent on the change carries the new generation.
      EXPECT_EQ(1u, node.stub->Count("redundancy " + std::string(Redundancy::ServerOpState2Str(c.next).begin(),
                                                                 Redundancy::ServerOpState2Str(c.next).end()) +
                                     " " + std::to_string(c.nextG)))
          << trace;
    }
  }
}

// The pair's first Active makes its data set identity, with generation 1, and stores it: without
// one it would tell its clients Inactive for ever. Role B never makes one (two servers that came
// up apart would make two), and an identity already held is kept.
TEST_F(MachineTest, FirstActiveOfRoleAMakesTheDataSetIdentity) {
  struct Case {
    RedundancyRole role;
    bool held;
    Redundancy::ServicesControl served;
  };
  const Case cases[] = {
      {RedundancyRole::A, false, Redundancy::ServicesControl::Active},
      {RedundancyRole::A, true, Redundancy::ServicesControl::Active},
      {RedundancyRole::B, false, Redundancy::ServicesControl::Inactive},
      {RedundancyRole::B, true, Redundancy::ServicesControl::Active},
  };
  for (const auto& c : cases) {
    const auto trace = ::testing::Message()
                       << "role " << static_cast<int>(c.role) << (c.held ? " with" : " without") << " an identity";
    Node node(c.role, timers);
    auto& ctl = *node.controller;
    if (c.held) ctl._self->ConfigGUID = guid;
    // Alone, GoActive: Active after two silent receive periods.
    ctl._RedundancyMachineHandleEvent(Ctl::TmoutRecvKeepAlive);
    ctl._RedundancyMachineHandleEvent(Ctl::TmoutRecvKeepAlive);
    ASSERT_EQ(State::Active, ctl._self->RunningState) << trace;
    const auto stored = node.brain->GetServerOperationState();
    ASSERT_NE(nullptr, stored);
    EXPECT_EQ(ctl._self->ConfigGUID, stored->ConfigGUID) << trace;
    if (c.held) {
      EXPECT_EQ(guid, ctl._self->ConfigGUID) << trace;
    } else if (c.role == RedundancyRole::A) {
      EXPECT_NE(Random::UUIDdata(), ctl._self->ConfigGUID) << trace;
      EXPECT_EQ(1u, ctl._self->Generation) << trace;
    } else {
      EXPECT_EQ(Random::UUIDdata(), ctl._self->ConfigGUID) << trace;
    }
    EXPECT_EQ(c.served, ctl._CurrentStateInfo().selfState) << trace;
  }
}

TEST_F(MachineTest, StandbyAfterActivePeerGetsTheWholeCopy) {
  Node a(RedundancyRole::A, timers);
  a.brain->GetStorage()->SetAnyTypeValue(L"Some", storage_test::MakeValue(L"x"), nullptr);
  Place(a, State::Active, 12, State::Active, 12);
  // The peer stepped down: Standby with generation 0 and the same identity.
  a.controller->_HandleMessage(StateMsg(State::Standby, 0));
  EXPECT_EQ(State::Active, a.controller->_self->RunningState);
  EXPECT_EQ(1u, a.stub->Count("storage whole 13")) << ::testing::PrintToString(a.stub->Calls());
}

// The whole copy went on one link and a message on the other overtook it, so the Standby dropped
// it: while the Standby's repeated state still shows it behind (no data set, or an older
// generation of this one), the copy comes again once nothing went to it for a receive time-out,
// then after twice that; a Standby that caught up gets none.
TEST_F(MachineTest, StandbyBehindTheDataSetGetsTheWholeCopyAgain) {
  struct Case {
    const char* name;
    bool peerIdentified;
    uint64_t peerGeneration;  // reported after the first copy went out at 13
    size_t copies;            // after 1 s, 2 s more and 2 s more
  };
  const Case cases[] = {
      {"no data set", false, 0, 3},
      {"an older generation", true, 7, 3},
      {"caught up", true, 13, 1},
  };
  for (const auto& c : cases) {
    Node a(RedundancyRole::A, timers);
    Place(a, State::Active, 12, State::Selection, 7, State::Selection);
    if (!c.peerIdentified) a.controller->_peer.ConfigGUID = Random::UUIDdata();
    auto standby = StateMsg(State::Standby, c.peerIdentified ? 7 : 0);
    if (!c.peerIdentified) standby.SetStorageGUID(Random::UUIDdata());
    const auto copies = [&] {
      size_t n = 0;
      for (const auto& call : a.stub->Calls()) n += call.rfind("storage whole", 0) == 0;
      return n;
    };
    a.controller->_HandleMessage(standby);
    ASSERT_EQ(1u, copies()) << c.name << ::testing::PrintToString(a.stub->Calls());
    auto repeated = StateMsg(State::Standby, c.peerGeneration);
    if (!c.peerIdentified) repeated.SetStorageGUID(Random::UUIDdata());
    a.controller->_HandleMessage(repeated);
    a.controller->_HandleMessage(repeated);  // the copy may still be on its way
    EXPECT_EQ(1u, copies()) << c.name;
    redundancy_test::AdvanceTimersMs(timers, 1000);
    a.controller->_HandleMessage(repeated);
    EXPECT_EQ(std::min<size_t>(c.copies, 2), copies()) << c.name << ": after one time-out";
    redundancy_test::AdvanceTimersMs(timers, 1000);
    a.controller->_HandleMessage(repeated);
    EXPECT_EQ(std::min<size_t>(c.copies, 2), copies()) << c.name << ": the second wait is twice as long";
    redundancy_test::AdvanceTimersMs(timers, 1000);
    a.controller->_HandleMessage(repeated);
    EXPECT_EQ(c.copies, copies()) << c.name << ": after two time-outs more";
    // The Standby went and came back: its first copy lost too is sent again after one wait.
    a.controller->_HandleMessage(StateMsg(State::Selection, 7));
    a.controller->_HandleMessage(standby);
    ASSERT_EQ(c.copies + 1, copies()) << c.name;
    redundancy_test::AdvanceTimersMs(timers, 1000);
    a.controller->_HandleMessage(repeated);
    EXPECT_EQ(c.copies + (c.copies > 1 ? 2 : 1), copies()) << c.name << ": after the first wait of a new Standby";
  }
}

// A Standby that took over before its first copy arrived has no identity: when the identified
// Active returns, the one without an identity steps down, whatever the generations, and gets
// the whole copy.
TEST_F(MachineTest, IdentifiedActiveOutranksActiveWithoutIdentity) {
  struct Case {
    bool ownGuid;
    uint64_t g, p;
    State next;
  };
  const Case cases[] = {
      {true, 3, 11, State::Active},   // the peer has none: stay, though it is fresher
      {false, 11, 3, State::Standby},  // this one has none: step down
  };
  for (const auto& c : cases) {
    Node node(RedundancyRole::A, timers);
    Place(node, State::Active, c.g, State::Active, c.p);
    if (c.ownGuid) {
      node.controller->_peer.ConfigGUID = Random::UUIDdata();
    } else {
      node.controller->_self->ConfigGUID = Random::UUIDdata();
    }
    node.controller->_RedundancyMachineHandleEvent(Ctl::PeerStateChanged);
    EXPECT_EQ(c.next, node.controller->_self->RunningState) << c.ownGuid;
  }
}

TEST_F(MachineTest, MustIBeTheBoss) {
  struct Case {
    bool selfGuid, peerGuid;
    State peer;
    uint64_t g, p;
    RedundancyRole role;
    bool boss;
  };
  const Case cases[] = {
      {true, false, State::Active, 0, 9, RedundancyRole::B, true},  // peer without identity
      {false, true, State::Selection, 9, 0, RedundancyRole::A, false},
      {true, true, State::Active, 9, 0, RedundancyRole::A, false},
      {true, true, State::Standby, 0, 9, RedundancyRole::B, true},
      {true, true, State::Selection, 6, 5, RedundancyRole::B, true},
      {true, true, State::Selection, 5, 5, RedundancyRole::A, true},
      {true, true, State::Selection, 5, 5, RedundancyRole::B, false},
      {true, true, State::Selection, 4, 5, RedundancyRole::A, false},
  };
  for (const auto& c : cases) {
    Node node(c.role, timers);
    Place(node, State::Selection, c.g, c.peer, c.p);
    if (!c.selfGuid) node.controller->_self->ConfigGUID = Random::UUIDdata();
    if (!c.peerGuid) node.controller->_peer.ConfigGUID = Random::UUIDdata();
    EXPECT_EQ(c.boss, node.controller->_MustIbeTheBoss())
        << c.selfGuid << c.peerGuid << static_cast<int>(c.peer) << " " << c.g << "/" << c.p;
  }
}

TEST_F(MachineTest, EqualStartMakesAActiveAndBStandby) {
  Node a(RedundancyRole::A, timers);
  Node b(RedundancyRole::B, timers);
  for (Node* n : {&a, &b}) Place(*n, State::Selection, 7, State::Stopped, 0);
  a.controller->_HandleMessage(StateMsg(State::Selection, 7));
  b.controller->_HandleMessage(StateMsg(State::Selection, 7));
  EXPECT_EQ(State::Active, a.controller->_self->RunningState);
  EXPECT_EQ(State::Standby, b.controller->_self->RunningState);
}

// Both report the same state again, unchanged. Two Actives: the one that yields by the election
// steps down (on equal generations role B), not role B whatever it holds: a peer that repeats an
// older state has not yet read this server's (a server resumed after a stall reads its backlog
// after it has spoken).
TEST_F(MachineTest, ConflictResolvesUnchangedReports) {
  struct Case {
    State both;
    RedundancyRole role;
    uint64_t g, p;
    State next;
    uint64_t nextG;
  };
  const Case cases[] = {
      {State::Active, RedundancyRole::B, 8, 8, State::Standby, 0},
      {State::Active, RedundancyRole::A, 8, 8, State::Active, 8},
      {State::Active, RedundancyRole::B, 13, 3, State::Active, 13},  // the fresher stays
      {State::Active, RedundancyRole::A, 3, 13, State::Standby, 0},
      {State::Standby, RedundancyRole::A, 8, 8, State::Active, 8},
      {State::Standby, RedundancyRole::B, 8, 8, State::Standby, 8},
  };
  for (const auto& c : cases) {
    Node node(c.role, timers);
    Place(node, c.both, c.g, c.both, c.p);
    EXPECT_TRUE(node.controller->_HandleMessage(StateMsg(c.both, c.p)));
    const auto trace = ::testing::Message() << static_cast<int>(c.both) << " role " << static_cast<int>(c.role) << " g "
                                            << c.g << " p " << c.p;
    EXPECT_EQ(c.next, node.controller->_self->RunningState) << trace;
    EXPECT_EQ(c.nextG, node.controller->_self->Generation) << trace;
  }
}

// Role A stepped down at its Standby peer's "go_standby". What the peer sent before it read
// this server's Standby still says Standby, unchanged or at another generation: this server
// waits for the peer to take over instead of taking the pair back. Once the peer has said
// Active, or is forgotten, the usual rules apply again.
TEST_F(MachineTest, SteppedDownAtThePeersRequestLeavesItTheTakeOver) {
  Node a(RedundancyRole::A, timers);
  Place(a, State::Active, 8, State::Standby, 8, State::Standby);
  auto& ctl = *a.controller;
  EXPECT_TRUE(ctl._HandleMessage(Network::RedundancyMsg::JsonMsgGoStandby()));
  ASSERT_EQ(State::Standby, ctl._self->RunningState);
  for (uint64_t generation : {8, 8, 7, 8}) {
    ctl._HandleMessage(StateMsg(State::Standby, generation));
    EXPECT_EQ(State::Standby, ctl._self->RunningState) << "a Standby report of generation " << generation;
  }
  ctl._HandleMessage(StateMsg(State::Active, 8));
  EXPECT_EQ(State::Standby, ctl._self->RunningState);
  // The peer stepped down in its turn: two Standbys again, and role A takes the pair.
  ctl._HandleMessage(StateMsg(State::Standby, 0));
  EXPECT_EQ(State::Active, ctl._self->RunningState);

  // A peer that fell silent before it took over is forgotten, and this server takes the pair.
  Node b(RedundancyRole::A, timers, ServerNoPeerBehavior::GoActive);
  Place(b, State::Active, 8, State::Standby, 8, State::Standby);
  b.controller->_HandleMessage(Network::RedundancyMsg::JsonMsgGoStandby());
  for (int expiry = 0; expiry < 2; ++expiry) b.controller->_RedundancyMachineHandleEvent(Ctl::TmoutRecvKeepAlive);
  EXPECT_EQ(State::Active, b.controller->_self->RunningState);
}

TEST_F(MachineTest, SilentPeerInSelection) {
  struct Case {
    bool peerKnown;
    ServerNoPeerBehavior noPeer;
    State next;
    uint64_t nextG;
  };
  const Case cases[] = {
      {false, ServerNoPeerBehavior::GoActive, State::Active, 25},
      {true, ServerNoPeerBehavior::GoActive, State::Active, 45},  // forgetting the peer adds its own 20
      {false, ServerNoPeerBehavior::GoFailure, State::Failure, 5},
  };
  for (const auto& c : cases) {
    Node node(RedundancyRole::A, timers, c.noPeer);
    Place(node, State::Selection, 5, c.peerKnown ? State::Selection : State::Stopped, 5);
    auto& ctl = *node.controller;
    ctl._RedundancyMachineHandleEvent(Ctl::TmoutRecvKeepAlive);
    EXPECT_EQ(State::Selection, ctl._self->RunningState);
    const uint64_t t1Serial = ctl._t1.GetArmingSerial();
    ctl._RedundancyMachineHandleEvent(Ctl::TmoutRecvKeepAlive);
    EXPECT_EQ(c.next, ctl._self->RunningState) << c.peerKnown;
    EXPECT_EQ(c.nextG, ctl._self->Generation) << c.peerKnown;
    if (c.next == State::Failure) {
      EXPECT_EQ(t1Serial, ctl._t1.GetArmingSerial()) << "T1 restarted in Failure";
      EXPECT_EQ(2u, ctl._t1Count);
    } else {
      EXPECT_EQ(0u, ctl._t1Count);
    }
  }
}

TEST_F(MachineTest, StandbyLosingTheChannelTakesOver) {
  Node b(RedundancyRole::B, timers);
  Place(b, State::Standby, 30, State::Active, 30);
  b.controller->_HandleDisconnectEvent(L"gone");
  EXPECT_EQ(State::Active, b.controller->_self->RunningState);
  EXPECT_EQ(40u, b.controller->_self->Generation);
  // A second disconnect while the flag is clear changes nothing.
  b.controller->_HandleDisconnectEvent(L"again");
  EXPECT_EQ(40u, b.controller->_self->Generation);
}

// An expiry already queued when a received message restarted T1 must not count: otherwise a
// peer could be dropped after one period of silence instead of two.
TEST_F(MachineTest, StaleT1ExpiryDoesNotCount) {
  Node b(RedundancyRole::B, timers);
  Place(b, State::Standby, 3, State::Active, 3);
  auto& ctl = *b.controller;
  ctl._t1.StartTimer(1000);
  redundancy_test::AdvanceTimersMs(timers, 1000);
  auto fired = b.timerEvents.Take();
  ASSERT_EQ(1u, fired.size());
  ctl._HandleMessage(StateMsg(State::Active, 3));
  ctl._t1Count = 0;
  ctl._t1.StartTimer(1000);  // what a received message does
  b.brain->FireSyncEvent(fired[0]);
  EXPECT_EQ(0u, ctl._t1Count) << "a stale expiry counted";
  redundancy_test::AdvanceTimersMs(timers, 1000);
  b.RunTimerEvents();
  EXPECT_EQ(1u, ctl._t1Count);
  EXPECT_EQ(State::Standby, ctl._self->RunningState);
}

// A receive time-out that fires after this server stood still for more than twice its period
// waits once more: what the peer sent meanwhile is still unread in the sockets, and acting on
// the silence first would undo it. It waits once only: a peer that went during the stall is
// noticed one period later. The test clock stands for the stall.
TEST_F(MachineTest, TimeOutAfterAStallWaitsOnceForWhatThePeerSent) {
  struct Case {
    const char* name;
    bool backlog;     // the peer's message read after the stall's expiry
    uint64_t nextMs;  // until the expiry after that
    State then;
  };
  const Case cases[] = {
      {"the backlog comes", true, 1000, State::Standby},
      {"silent one period more", false, 1000, State::Active},
      {"stands still again", false, 2500, State::Active},  // forgiven once only
  };
  for (const auto& c : cases) {
    Node b(RedundancyRole::B, timers);
    Place(b, State::Standby, 3, State::Active, 3);
    auto& ctl = *b.controller;
    const auto expire = [&](uint64_t ms) {
      redundancy_test::AdvanceTimersMs(timers, ms);
      b.RunTimerEvents();
    };
    const auto fromPeer = [&] {
      ctl._HandleMessageEvent(std::make_shared<Network::RedundancyMsg::JsonMsgRedundancy>(StateMsg(State::Active, 3)));
    };
    log->Clear();
    fromPeer();
    expire(1000);  // one silent period counts
    ASSERT_EQ(1u, ctl._t1Count) << c.name;
    expire(2500);  // the server stood still past two periods: the expiry comes late
    EXPECT_EQ(1u, ctl._t1Count) << c.name << ": the expiry after the stall counted";
    EXPECT_EQ(State::Standby, ctl._self->RunningState) << c.name << ": took over before reading the peer";
    EXPECT_EQ(1u, CountRecords(L"Receive time-out after this server stood still")) << c.name;
    if (c.backlog) fromPeer();
    expire(c.nextMs);
    EXPECT_EQ(c.then, ctl._self->RunningState) << c.name;
  }
}

TEST_F(MachineTest, FailureIsLeftOnlyByStorageCommands) {
  Node a(RedundancyRole::A, timers, ServerNoPeerBehavior::GoFailure);
  Place(a, State::Failure, 5, State::Stopped, 0);
  for (auto e : {Ctl::PeerConnected, Ctl::CmdGoActive, Ctl::TmoutRecvKeepAlive, Ctl::CmdSetupStorage})
    a.controller->_RedundancyMachineHandleEvent(e);
  EXPECT_EQ(State::Failure, a.controller->_self->RunningState);
  a.controller->_RedundancyMachineHandleEvent(Ctl::CmdClearStorage);
  EXPECT_EQ(State::Selection, a.controller->_self->RunningState);
  EXPECT_EQ(0u, a.controller->_self->Generation);
  EXPECT_EQ(Random::UUIDdata(), a.controller->_self->ConfigGUID);
}

TEST_F(MachineTest, GuidMismatchRejectsAndFails) {
  Node b(RedundancyRole::B, timers);
  Place(b, State::Standby, 5, State::Active, 5);
  auto msg = StateMsg(State::Active, 5);
  Random::UUIDdata other;
  other.Generate();
  msg.SetStorageGUID(other);
  EXPECT_FALSE(b.controller->_HandleMessage(msg));
  EXPECT_EQ(State::Failure, b.controller->_self->RunningState);
  EXPECT_EQ(1u, b.stub->Count("Disconnect"));
}

// Selection, Standby and Active take the link and stop events alike; none of them is
// unexpected there.
TEST_F(MachineTest, RowsSharedByTheRunningStates) {
  struct Row {
    Ctl::RedundancyMachineEvent event;
    const char* call;  // the exchange call the row makes, by prefix; null: none
    bool reconnectArmed;
  };
  const Row rows[] = {
      {Ctl::StopRedundancy, "Disconnect", false},
      {Ctl::PeerConnected, "redundancy ", false},
      {Ctl::TmoutSendKeepAlive, "redundancy ", false},
      {Ctl::PeerDisconnected, nullptr, true},
      {Ctl::TmoutXchgReconnect, "Connect", true},  // the links are down
      {Ctl::PeerGuidMismatch, "Disconnect", false},
  };
  for (State self : {State::Selection, State::Standby, State::Active}) {
    for (const auto& row : rows) {
      const std::string what = std::string(Redundancy::ServerOpState2Str(self).begin(),
                                           Redundancy::ServerOpState2Str(self).end()) +
                               " " + std::to_string(row.event);
      Node node(RedundancyRole::A, timers);
      Place(node, self, 5, State::Active, 5);
      auto& ctl = *node.controller;
      if (row.event == Ctl::TmoutXchgReconnect) node.stub->links = 0;
      ctl._t3.CancelTimer();
      const size_t unexpected = CountRecords(L"Unexpected event");
      ctl._RedundancyMachineHandleEvent(row.event);
      const State next = row.event == Ctl::StopRedundancy     ? State::Stopped
                         : row.event == Ctl::PeerGuidMismatch ? State::Failure
                                                              : self;
      EXPECT_EQ(next, ctl._self->RunningState) << what;
      if (row.call) {
        EXPECT_EQ(1u, node.stub->Count(row.call)) << what;
      } else {
        EXPECT_TRUE(node.stub->Calls().empty()) << what;
      }
      EXPECT_EQ(row.reconnectArmed, ctl._t3.TimerState() == cmn::SimpleTimer::Pending) << what;
      EXPECT_EQ(unexpected, CountRecords(L"Unexpected event")) << what;
    }
  }
  // Only a Selection holding the fresher data stays up on a data set mismatch.
  Node node(RedundancyRole::B, timers);
  Place(node, State::Selection, 6, State::Selection, 5);
  node.controller->_RedundancyMachineHandleEvent(Ctl::PeerGuidMismatch);
  EXPECT_EQ(State::Active, node.controller->_self->RunningState);
  EXPECT_EQ(1u, node.stub->Count("Disconnect"));
}

TEST_F(MachineTest, StorageAcceptance) {
  struct Case {
    bool ownGuid;
    uint64_t g, msgG;
    bool whole;
    bool applied;
  };
  const Case cases[] = {
      {true, 5, 6, false, true},  {true, 5, 5, false, false},  // equal generation: ignored
      {false, 0, 1, false, true},                              // no identity: any copy
      {true, 5, 7, false, false},  // changes after a copy that went missing: the whole comes again
      {true, 5, 7, true, true},   {true, 0, 9, false, false},  // stepped down: only the whole copy
  };
  for (const auto& c : cases) {
    Node b(RedundancyRole::B, timers);
    Place(b, State::Standby, c.g, State::Active, c.g);
    if (!c.ownGuid) b.controller->_self->ConfigGUID = Random::UUIDdata();
    Network::RedundancyMsg::JsonMsgStorage msg;
    msg.SetStorageGUID(guid);
    msg.SetStorageGeneration(c.msgG);
    msg.SetWholeStorageFlag(c.whole);
    EXPECT_TRUE(b.controller->_HandleMessage(msg));
    EXPECT_EQ(c.applied ? c.msgG : c.g, b.controller->_self->Generation);
    EXPECT_EQ(guid, b.controller->_self->ConfigGUID);
  }
}

}  // namespace
