#include "redundancy/redundancy_storage_sync.h"

#include <gtest/gtest.h>

#include "redundancy/testing/redundancy_test_support.h"
#include "storage/testing/test_values.h"

namespace {

using redundancy_test::Node;
using Redundancy::RedundancyRole;
using State = Redundancy::ServerRunningState;

// Stand-ins for the service's own configuration values, which the pair never copies.
inline const wchar_t ServiceConfigTypeId[] = L"ServiceConfig";
inline const wchar_t CacheConfigTypeId[] = L"CacheConfig";
using ServiceConfigValue = Storage::Value<storage_test::TestConfig, ServiceConfigTypeId, true>;
using CacheConfigValue = Storage::Value<storage_test::TestConfig, CacheConfigTypeId, true>;
ServiceConfigValue::AutoRegister serviceReg;
CacheConfigValue::AutoRegister cacheReg;

class StorageSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log->Clear();
    store = node.brain->GetStorage();
    store->SubscribeAnyValueChanged([this](const std::vector<Storage::NotifyStruct>& batch) {
      for (const auto& n : batch) changed.push_back(n.key);
      if (!batch.empty() && batch[0].operation) operations.push_back(batch[0].operation->operationName);
    });
  }
  void Put(const std::wstring& key, std::shared_ptr<const Storage::ValueBase> value) {
    store->SetAnyTypeValue(key, std::move(value), nullptr);
  }
  bool Has(const std::wstring& key) { return store->GetAnyTypeValue(key) != nullptr; }
  long Count(const std::wstring& key) {
    auto v = std::dynamic_pointer_cast<const storage_test::TestConfig>(store->GetAnyTypeValue(key));
    return v ? v->count : -1;
  }
  void BeStandby() {
    auto& c = *node.controller;
    c._self->RunningState = State::Standby;
    c._self->ConfigGUID = Random::UUIDdata();
    c._connected = true;
    changed.clear();
    operations.clear();
    node.stub->Clear();
  }
  // A received "storage" message, read from its JSON text, applied as the controller does.
  void Receive(const std::wstring& items, bool whole, int generation = 9) {
    Network::RedundancyMsg::JsonMsgStorage msg;
    JSON::Value v;
    const std::wstring text = L"{\"msg\":\"storage\",\"msg_id\":1,\"storage-generation\":" + std::to_wstring(generation) +
                              L",\"whole-storage-flag\":" +
                              std::wstring(whole ? L"true" : L"false") + L",\"storage-data\":[" + items + L"]}";
    ASSERT_TRUE(JSON::Value::Parse(std::string(text.begin(), text.end()), v));
    ASSERT_TRUE(msg.Deserialize(v).IsOk());
    ASSERT_TRUE(node.controller->_HandleMessage(msg));
  }
  static std::wstring Item(const wchar_t* type, const wchar_t* key, long count) {
    return std::wstring(L"{\"type\":\"") + type + L"\",\"key\":\"" + key + L"\",\"value\":{\"name\":\"p\",\"count\":" +
           std::to_wstring(count) + L"}}";
  }

  std::shared_ptr<testing_log::RecordingDebugLog> log = redundancy_test::ProcessLog();
  cmn::SimpleTimerManager timers{&redundancy_test::TestClock, 1, 2};
  Node node{RedundancyRole::B, timers};
  std::shared_ptr<Storage::IKeyStorage> store;
  std::vector<std::wstring> changed;
  std::vector<std::wstring> operations;  // of the batches that carried one
};

TEST_F(StorageSyncTest, OwnChangesOfCopiedTypesOnly) {
  auto& c = *node.controller;
  c._self->RunningState = State::Active;
  c._peer.RunningState = State::Standby;
  c._connected = true;
  node.stub->Clear();
  Put(L"svc", std::make_shared<ServiceConfigValue>());
  Put(L"cache", std::make_shared<CacheConfigValue>());
  Put(Core::BaseBrainConfigTypeId, std::make_shared<Core::BaseBrainConfigValue>());
  node.brain->SetServerRunningMode(Redundancy::ServerRunningMode::Redundancy);  // unchanged: no write
  EXPECT_TRUE(node.stub->storage.empty());
  Put(L"x", storage_test::MakeValue(L"x", 1));
  Put(L"x", nullptr);
  ASSERT_EQ(2u, node.stub->storage.size());
  EXPECT_EQ(L"x", node.stub->storage[0].items.at(0).key);
  EXPECT_NE(nullptr, node.stub->storage[0].items.at(0).newValue);
  EXPECT_EQ(L"TestConfig", node.stub->storage[1].items.at(0).typeId);  // a deletion keeps its type
  EXPECT_EQ(nullptr, node.stub->storage[1].items.at(0).newValue);
}

// With nothing to copy the whole copy still goes out, empty, so that the Standby learns the
// data set identity; received, it leaves the Standby no copied value and gives it the identity.
TEST_F(StorageSyncTest, WholeCopyWithNothingToCopyIsSentEmpty) {
  Put(L"svc", std::make_shared<ServiceConfigValue>());
  auto& c = *node.controller;
  c._self->RunningState = State::Active;
  Random::UUIDdata::MakeNewUuid(&c._self->ConfigGUID);
  c._self->Generation = 5;
  c._connected = true;
  node.stub->Clear();
  c._sync._SendWholePeerStorageUpdate();
  ASSERT_EQ(1u, node.stub->storage.size());
  const auto& sent = node.stub->storage[0];
  EXPECT_TRUE(sent.whole);
  EXPECT_TRUE(sent.items.empty());
  EXPECT_EQ(c._self->ConfigGUID, sent.guid);
  EXPECT_EQ(6u, sent.generation);

  Put(L"X", storage_test::MakeValue(L"x", 1));
  BeStandby();
  Receive(L"", true);
  EXPECT_FALSE(Has(L"X")) << "a copied value the Active does not hold was kept";
  EXPECT_TRUE(Has(L"svc"));
  EXPECT_EQ(9u, c._self->Generation);
}

TEST_F(StorageSyncTest, StandbyResetAndUpdate) {
  Put(L"X", storage_test::MakeValue(L"x", 1));
  Put(L"Z", storage_test::MakeValue(L"z", 1));
  BeStandby();
  Receive(Item(L"TestConfig", L"X", 2) + L"," + Item(L"TestConfig", L"Y", 3), true);
  EXPECT_EQ(2, Count(L"X"));
  EXPECT_EQ(3, Count(L"Y"));
  EXPECT_FALSE(Has(L"Z"));
  EXPECT_EQ(std::vector<std::wstring>{L"Standby reset"}, operations) << "one batch for the whole copy";
  // Changes: the deletion touches only its key. The generation must rise to be applied.
  operations.clear();
  node.controller->_self->Generation = 0;
  Receive(L"{\"type\":\"TestConfig\",\"key\":\"X\"}", false);
  EXPECT_FALSE(Has(L"X"));
  EXPECT_TRUE(Has(L"Y"));
  EXPECT_EQ(std::vector<std::wstring>{L"Standby update"}, operations);
  // The copy's own writes are not reported back as own changes (a Standby would log them as
  // unexpected, an Active would send them back).
  for (const auto& r : log->Records()) EXPECT_EQ(std::wstring::npos, r.find(L"SelfStorageChanged")) << r;
  EXPECT_TRUE(node.stub->storage.empty());
}

// A peer may not set what this server keeps for itself, nor delete a key it could not read.
TEST_F(StorageSyncTest, ReceivedItemsAreFiltered) {
  Put(L"cc", std::make_shared<CacheConfigValue>());
  Put(L"kept", storage_test::MakeValue(L"mine", 5));
  BeStandby();
  const auto stateBefore = *node.brain->GetServerOperationState();
  Receive(Item(L"ServiceConfig", L"svc", 1) + L"," + Item(L"TestConfig", L"ServerOperationState", 1) + L"," +
              Item(L"TestConfig", L"cc", 1) + L"," + Item(L"TestConfig", L"ServerRedundancyConfig", 1) + L"," +
              L"{\"type\":\"FromANewerPeer\",\"key\":\"kept\",\"value\":{}}," + Item(L"TestConfig", L"fine", 4),
          true);
  EXPECT_FALSE(Has(L"svc"));
  EXPECT_EQ(std::dynamic_pointer_cast<const CacheConfigValue>(store->GetAnyTypeValue(L"cc")) != nullptr, true);
  EXPECT_EQ(5, Count(L"kept")) << "an unreadable item deleted or changed the key";
  EXPECT_EQ(4, Count(L"fine"));
  EXPECT_NE(nullptr, node.brain->GetRedundancyConfig());
  EXPECT_EQ(Redundancy::ServerRunningMode::Redundancy, node.brain->GetRedundancyConfig()->OperationMode);
  EXPECT_EQ(State::Standby, node.brain->GetServerOperationState()->RunningState);
  EXPECT_EQ(stateBefore.ConfigGUID, node.brain->GetServerOperationState()->ConfigGUID);
  size_t skippedLines = 0;
  for (const auto& r : log->Records()) skippedLines += r.find(L"4 item(s) from peer skipped") != std::wstring::npos;
  EXPECT_EQ(1u, skippedLines);
  // A change is filtered as a whole copy is.
  Receive(Item(L"TestConfig", L"cc", 2) + L"," + Item(L"TestConfig", L"fine", 6), false, 10);
  EXPECT_NE(nullptr, std::dynamic_pointer_cast<const CacheConfigValue>(store->GetAnyTypeValue(L"cc")));
  EXPECT_EQ(6, Count(L"fine"));
}

}  // namespace
