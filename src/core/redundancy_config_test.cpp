/*
 * Checks how the pair configuration, the running state and the state report are read from JSON,
 * written back and compared, then how the brain's accessors store and derive them. The plain tests
 * work on values alone. The accessor tests share a fixture that makes a brain over an empty
 * temporary store and collects the operation name of each stored change, so a test can tell a real
 * write from a call that changed nothing. Only the control-command test initialises and starts the
 * brain, because an event needs the brain thread to deliver it.
 */
#include "core/redundancy_config.h"

#include <gtest/gtest.h>

#include "core/testing/brain_fixture.h"

namespace {

using core_test::BrainTest;
using namespace Redundancy;

// Reads into a freshly built configuration, so a member the JSON leaves out shows either the
// builder's value or the reader's own fallback. It uses EXPECT because ASSERT macros cannot be
// used in a function that returns a value.
ServerRedundancyConfig ReadConfig(const wchar_t* text) {
  JSON::Value in;
  EXPECT_TRUE(JSON::Value::Parse(text, in)) << text;
  ServerRedundancyConfig c;
  EXPECT_TRUE(c.SetFromJson(in));
  return c;
}

TEST(RedundancyConfigTest, ReadsEachMemberOnItsOwn) {
  // A missing member does not simply keep its default. Addresses become empty, and NoPeerBehavior
  // turns from the built GoActive into GoFailure, while the port and RedundancySecureTCP still
  // hold 15355 and true.
  const auto c = ReadConfig(L"{\"OperationMode\":\"Redundancy\"}");
  EXPECT_EQ(c.RedundancyIpAddrA0, L"");
  EXPECT_EQ(c.RedundancyIpAddrB1, L"");
  EXPECT_EQ(c.RedundancyServerPort, 15355u);
  EXPECT_TRUE(c.RedundancySecureTCP);  // the builder's value stays
  EXPECT_EQ(c.Role, RedundancyRole::A);
  EXPECT_EQ(c.OperationMode, ServerRunningMode::Redundancy);
  EXPECT_EQ(c.NoPeerBehavior, ServerNoPeerBehavior::GoFailure);

  struct Case {
    const wchar_t* text;
    uint32_t port;
    RedundancyRole role;
    ServerRunningMode mode;
    bool secure;
  };
  // The port must be an integer that fits: text, 16000.0 and 4294967296 (2 to the 32nd) all give
  // 15355, yet -1 wraps to 0xFFFFFFFF. For the secure flag null and 0 read as false, but the text
  // "no" leaves it true. Names are case-sensitive, so "redundancy" falls back to Offline.
  const Case cases[] = {
      {L"{\"RedundancyServerPort\":\"16000\"}", 15355, RedundancyRole::A, ServerRunningMode::Offline, true},
      {L"{\"RedundancyServerPort\":16000.0}", 15355, RedundancyRole::A, ServerRunningMode::Offline, true},
      {L"{\"RedundancyServerPort\":16000,\"RedundancySecureTCP\":false}", 16000, RedundancyRole::A,
       ServerRunningMode::Offline, false},
      {L"{\"RedundancyServerPort\":-1,\"RedundancySecureTCP\":null}", 0xFFFFFFFFu, RedundancyRole::A,
       ServerRunningMode::Offline, false},
      {L"{\"RedundancyServerPort\":4294967296,\"RedundancySecureTCP\":\"no\"}", 15355, RedundancyRole::A,
       ServerRunningMode::Offline, true},
      {L"{\"RedundancyRole\":\"b\",\"OperationMode\":\"redundancy\"}", 15355, RedundancyRole::A,
       ServerRunningMode::Offline, true},
      {L"{\"RedundancyRole\":\"B\",\"OperationMode\":\"Standalone\",\"RedundancySecureTCP\":0}", 15355,
       RedundancyRole::B, ServerRunningMode::Standalone, false},
  };
  for (const auto& k : cases) {
    const auto r = ReadConfig(k.text);
    EXPECT_EQ(r.RedundancyServerPort, k.port) << k.text;
    EXPECT_EQ(r.Role, k.role) << k.text;
    EXPECT_EQ(r.OperationMode, k.mode) << k.text;
    EXPECT_EQ(r.RedundancySecureTCP, k.secure) << k.text;
  }
}

TEST(RedundancyConfigTest, RoundTripAndEqualityIgnoresSecureTcp) {
  ServerRedundancyConfig a;
  a.Role = RedundancyRole::B;
  a.OperationMode = ServerRunningMode::Redundancy;
  JSON::Value json;
  a.GetToJson(json);
  // Comparing the whole text also fixes the key order, which is alphabetical and not the order of
  // the members. Enumerations are written by name, the port and the flag as plain JSON values.
  EXPECT_EQ(json.GetString(),
            L"{\"NoPeerBehavior\":\"GoActive\",\"OperationMode\":\"Redundancy\",\"RedundancyIpAddrA0\":\"127.0.0.1\","
            L"\"RedundancyIpAddrA1\":\"127.0.0.3\",\"RedundancyIpAddrB0\":\"127.0.0.2\",\"RedundancyIpAddrB1\":"
            L"\"127.0.0.4\",\"RedundancyRole\":\"B\",\"RedundancySecureTCP\":true,\"RedundancyServerPort\":15355}");
  // Starts with Role A and Standalone, so the equality below holds only if both changed members
  // came through the JSON.
  ServerRedundancyConfig b;
  b.SetFromJson(json);
  EXPECT_TRUE(a == b);
  b.RedundancySecureTCP = false;
  EXPECT_TRUE(a == b);
  b.RedundancyServerPort = 1;
  EXPECT_FALSE(a == b);
}

TEST(RedundancyConfigTest, EnumNames) {
  // Values just past the end of an enumeration must not index outside its name table. The fallback
  // differs by type: running state and mode give "Invalid", the connection state
  // "UnknownConnState".
  EXPECT_EQ(ServerOpState2Str(static_cast<ServerRunningState>(5)), L"Invalid");
  EXPECT_EQ(ServerOpState2Str(ServerRunningState::Selection), L"Selection");
  // An unknown running state reads as Failure, not as the zero value Stopped.
  EXPECT_EQ(Str2ServerOpState(L""), ServerRunningState::Failure);
  EXPECT_EQ(Str2ServerOpState(L"Standby"), ServerRunningState::Standby);
  EXPECT_EQ(ServerOpMode2Str(static_cast<ServerRunningMode>(3)), L"Invalid");
  EXPECT_EQ(ServicesControl2Str(ServicesControl::Standby), L"Standby");
  EXPECT_EQ(Str2ServicesControl(L"active"), ServicesControl::Inactive);
  EXPECT_EQ(RedundancyConnState2Str(static_cast<RedundancyConnectionState>(4)), L"UnknownConnState");
  EXPECT_EQ(Str2RedundancyConnState(L"WaitConnect"), RedundancyConnectionState::WaitConnect);
  // Role and no-peer behaviour have no name for a bad value: 7 gives the name of value 0, so the
  // text alone cannot reveal it.
  EXPECT_EQ(RedundancyRole2Str(static_cast<RedundancyRole>(7)), L"A");
  EXPECT_EQ(ServerNoPeerBehavior2Str(static_cast<ServerNoPeerBehavior>(7)), L"GoFailure");
  // The optional form is the one that tells an unknown role from a real A.
  EXPECT_EQ(Str2RedundancyRoleOpt(L"B"), RedundancyRole::B);
  EXPECT_FALSE(Str2RedundancyRoleOpt(L"C").has_value());
  EXPECT_EQ(GetRedundancyConfigStorageKey(), L"ServerRedundancyConfig");
  EXPECT_EQ(GetServerOperationStateStorageKey(), L"ServerOperationState");
}

TEST(ServerOperationStateTest, ReadsAndClears) {
  JSON::Value in;
  // ConfigGUID is left out on purpose. It stays zero, and with a zero GUID even a running state of
  // Active yields Inactive services below.
  ASSERT_TRUE(JSON::Value::Parse(L"{\"RunningState\":\"Active\",\"Generation\":7}", in));
  ServerOperationState s;
  s.SetFromJson(in);
  EXPECT_EQ(s.RunningState, ServerRunningState::Active);
  EXPECT_EQ(s.Generation, 7u);
  EXPECT_TRUE(s.ConfigGUID == Random::UUIDdata());
  EXPECT_EQ(s.GetServicesControlStateInRedundancyMode(), ServicesControl::Inactive);
  // Gives the state a configuration GUID without touching RunningState, which is all that turns
  // the services from Inactive to Active.
  s.InitConfigKeepState();
  EXPECT_EQ(s.GetServicesControlStateInRedundancyMode(), ServicesControl::Active);
  JSON::Value json;
  s.GetToJson(json);
  ServerOperationState back;
  back.SetFromJson(json);
  EXPECT_TRUE(back == s);
  // Drops the GUID and sets the generation from 7 back to 0, while the running state stays Active.
  s.ClearConfigKeepState();
  EXPECT_EQ(s.RunningState, ServerRunningState::Active);
  EXPECT_EQ(s.Generation, 0u);
  EXPECT_TRUE(s.ConfigGUID == Random::UUIDdata());
}

// ---- the brain's accessors, on an empty store ----

class RedundancyAccessorsTest : public BrainTest {
 protected:
  void SetUp() override {
    BrainTest::SetUp();
    Make();
    // Subscribes before a test touches the store, so the creation of defaults is recorded too.
    // Tests read the list right after a call without waiting, and so depend on the notification
    // arriving before that call returns.
    brain->GetStorage()->SubscribeAnyValueChanged([this](const std::vector<Storage::NotifyStruct>& changes) {
      // A change that carries no operation is recorded as an empty name, so it still counts as a
      // write.
      for (const auto& c : changes) operations.push_back(c.operation ? c.operation->operationName : L"");
    });
  }
  std::vector<std::wstring> operations;
};

TEST_F(RedundancyAccessorsTest, GetRedundancyConfigStoresTheDefaultsOnce) {
  auto c = brain->GetRedundancyConfig();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->RedundancyIpAddrA0, L"127.0.0.1");
  EXPECT_EQ(c->RedundancyIpAddrA1, L"127.0.0.3");
  EXPECT_EQ(c->RedundancyIpAddrB0, L"127.0.0.2");
  EXPECT_EQ(c->RedundancyIpAddrB1, L"127.0.0.4");
  EXPECT_EQ(c->RedundancyServerPort, 15355u);
  EXPECT_TRUE(c->RedundancySecureTCP);
  EXPECT_EQ(c->Role, RedundancyRole::A);
  EXPECT_EQ(c->OperationMode, ServerRunningMode::Standalone);
  EXPECT_EQ(c->NoPeerBehavior, ServerNoPeerBehavior::GoActive);
  // The second call must hand back the same stored object; together with the single recorded
  // operation this shows that reading again does not write again.
  EXPECT_EQ(brain->GetRedundancyConfig(), c);
  EXPECT_EQ(operations, std::vector<std::wstring>{L"Set.GetConfig.Server.Redundancy.Config"});
}

TEST_F(RedundancyAccessorsTest, SettersStoreOnlyChanges) {
  // A setter returns true only when it had to create the configuration. False therefore covers
  // both "nothing changed" and "changed and stored", and the operation list tells the two apart.
  EXPECT_TRUE(brain->SetServerRunningMode(ServerRunningMode::Redundancy));  // empty store: created
  EXPECT_FALSE(brain->SetServerRunningMode(ServerRunningMode::Redundancy));  // same mode: nothing
  EXPECT_FALSE(brain->SetServerRunningMode(ServerRunningMode::Offline));     // stored, but not created
  EXPECT_EQ(brain->GetRedundancyConfig()->OperationMode, ServerRunningMode::Offline);
  // Null addresses and port 0 mean "leave as it is", so this call stores nothing, and the next one
  // replaces A1 alone.
  EXPECT_FALSE(brain->SetRedundancyPeerLink(nullptr, nullptr, nullptr, nullptr, 0));
  EXPECT_FALSE(brain->SetRedundancyPeerLink(nullptr, L"10.0.0.1", nullptr, nullptr, 0));
  EXPECT_EQ(brain->GetRedundancyConfig()->RedundancyIpAddrA1, L"10.0.0.1");
  EXPECT_EQ(brain->GetRedundancyConfig()->RedundancyIpAddrA0, L"127.0.0.1");
  EXPECT_FALSE(brain->SetServerRedundancyRole(RedundancyRole::B));
  EXPECT_FALSE(brain->SetNoRedundancyPeerBehavior(ServerNoPeerBehavior::GoFailure));
  ServerRedundancyConfig whole = *brain->GetRedundancyConfig();
  whole.RedundancySecureTCP = false;  // takes no part in the comparison
  EXPECT_FALSE(brain->SetWholeRedundancyStruct(whole));
  // Eight setter calls leave five writes. The repeated mode, the empty peer link and the structure
  // that differs only in RedundancySecureTCP add no entry.
  EXPECT_EQ(operations,
            (std::vector<std::wstring>{L"Set.Mode.Server.Redundancy.Config", L"Set.Mode.Server.Redundancy.Config",
                                       L"Set.IPaddrPort.Server.Redundancy.Config",
                                       L"Set.Role.Server.Redundancy.Config",
                                       L"Set.NoPeerBehav.Server.Redundancy.Config"}));
}

TEST_F(RedundancyAccessorsTest, ServicesControlState) {
  EXPECT_EQ(brain->GetServicesControlState(), ServicesControl::Inactive);
  EXPECT_TRUE(brain->GetStorage()->IsEmpty());  // never creates a value
  brain->SetServerRunningMode(ServerRunningMode::Standalone);
  EXPECT_EQ(brain->GetServicesControlState(), ServicesControl::Active);
  brain->SetServerRunningMode(ServerRunningMode::Redundancy);
  EXPECT_EQ(brain->GetServicesControlState(), ServicesControl::Inactive);  // no running state
  // Unlike GetServicesControlState, this getter stores a default when none exists, as the recorded
  // operation shows.
  auto state = brain->GetServerOperationState();
  EXPECT_EQ(state->RunningState, ServerRunningState::Stopped);
  EXPECT_EQ(operations.back(), L"CreateDefaultServerOperationState");
  auto active = std::make_shared<ServerOperationStateValue>();
  active->RunningState = ServerRunningState::Active;  // zero GUID
  brain->GetStorage()->SetAnyTypeValue(GetServerOperationStateStorageKey(), active, nullptr);
  EXPECT_EQ(brain->GetServicesControlState(), ServicesControl::Inactive);
  // A new object is built from the copy instead of editing the one already handed to the store.
  // Only the GUID differs, so the change from Inactive to Active is due to it alone.
  auto identified = std::make_shared<ServerOperationStateValue>(*active);
  identified->InitConfigKeepState();
  brain->GetStorage()->SetAnyTypeValue(GetServerOperationStateStorageKey(), identified, nullptr);
  EXPECT_EQ(brain->GetServicesControlState(), ServicesControl::Active);
  // Offline the machine does not run: the last stored running state holds, as at login.
  brain->SetServerRunningMode(ServerRunningMode::Offline);
  EXPECT_EQ(brain->GetServicesControlState(), ServicesControl::Active);
}

TEST_F(RedundancyAccessorsTest, ServicesControlStateWithoutAConfigurationFollowsTheRunningState) {
  auto standby = std::make_shared<ServerOperationStateValue>();
  standby->RunningState = ServerRunningState::Standby;
  standby->InitConfigKeepState();
  brain->GetStorage()->SetAnyTypeValue(GetServerOperationStateStorageKey(), standby, nullptr);
  EXPECT_EQ(brain->GetServicesControlState(), ServicesControl::Standby);
  // Asks the store directly, because brain->GetRedundancyConfig() would create the very value
  // whose absence is checked.
  EXPECT_FALSE(brain->GetStorage()->GetValue<ServerRedundancyConfigValue>(GetRedundancyConfigStorageKey()));
}

TEST_F(RedundancyAccessorsTest, LinkStatesAndControlCommand) {
  EXPECT_EQ(brain->GetRedundancyMainLinkState(), RedundancyConnectionState::StateDisconnected);
  EXPECT_EQ(brain->GetRedundancyReserveLinkState(), RedundancyConnectionState::StateDisconnected);
  ASSERT_TRUE(brain->Init().IsOk());
  // Starts with a command other than the one sent, so GoActive can only have come from the
  // handler.
  RedundancyControlCmd seen = RedundancyControlCmd::GoStandby;
  brain->AddEventHandler(Sync::EvRedundancyControl, [&](const Sync::Event& e) {
    // The cast relies on this event id being carried by ServerControlOperationStateEvent, whose
    // constructor sets it.
    seen = static_cast<const ServerControlOperationStateEvent&>(e).cmd;
  });
  StartBrain();
  brain->SendRedundancyControlCommand(RedundancyControlCmd::GoActive);
  // Serves as a barrier: the empty function runs on the brain thread after the queued command, so
  // the handler is done before seen is read here.
  brain->DoVoidFuncSync([] {});
  EXPECT_EQ(seen, RedundancyControlCmd::GoActive);
}

}  // namespace

namespace {

TEST(RedundancyStateInfoTest, JsonFormAndLenientReading) {
  Redundancy::RedundancyStateInfo info;
  info.selfState = Redundancy::ServicesControl::Active;
  info.peerState = static_cast<Redundancy::ServicesControl>(3);  // no name: written "Invalid"
  info.selfRunningState = Redundancy::ServerRunningState::Active;
  info.peerRunningState = Redundancy::ServerRunningState::Standby;
  info.synchronizedFlag = true;
  JSON::Value out;
  ASSERT_TRUE(info.Serialize(out).IsOk());
  EXPECT_EQ(out.GetString(),
            L"{\"failure_flag\":false,\"peer_running_state\":\"Standby\",\"peer_state\":\"Invalid\","
            L"\"self_running_state\":\"Active\",\"self_state\":\"Active\",\"synchronized_flag\":true}");

  struct Case { const wchar_t* text; Redundancy::RedundancyStateInfo want; };
  using SC = Redundancy::ServicesControl;
  using RS = Redundancy::ServerRunningState;
  // Expected members stand in declaration order, with synchronizedFlag before failureFlag. A
  // running state of the wrong type gives Stopped, but an unknown name such as "x" gives Failure.
  // For flags the number 1 reads as true, while the text "true" reads as false.
  const Case cases[] = {
      {L"{}", {}},
      {L"3", {}},
      {L"{\"peer_state\":\"Invalid\",\"peer_running_state\":\"x\"}", {SC::Inactive, SC::Inactive, RS::Stopped, RS::Failure}},
      {L"{\"self_state\":5,\"self_running_state\":1,\"failure_flag\":\"true\",\"synchronized_flag\":1}",
       {SC::Inactive, SC::Inactive, RS::Stopped, RS::Stopped, true, false}},
      {L"{\"self_state\":\"Standby\",\"self_running_state\":\"Failure\",\"failure_flag\":true}",
       {SC::Standby, SC::Inactive, RS::Failure, RS::Stopped, false, true}},
  };
  for (const auto& c : cases) {
    JSON::Value in;
    ASSERT_TRUE(JSON::Value::Parse(std::wstring(c.text), in)) << c.text;
    // Reading starts from the filled info, not from an empty one, so a key that is missing must
    // actively reset its member; a leftover Active or true would fail the comparison.
    Redundancy::RedundancyStateInfo read = info;
    EXPECT_TRUE(read.Deserialize(in).IsOk()) << c.text;
    EXPECT_TRUE(read == c.want) << c.text;
  }
}

}  // namespace
