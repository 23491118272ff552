/*
 * Checks the in-memory store through its public interface: which changes reach which subscribers
 * and in what order, which operation a change is stamped with, and how subscription ids are handed
 * out. Each test builds its own store and records deliveries in local variables captured by
 * reference, so an assertion right after a call relies on delivery finishing before that call
 * returns. The closing test runs random changes against a plain map and compares contents, type
 * index and delivery count.
 */
#include "storage/key_storage.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "storage/testing/test_values.h"

namespace {

using namespace storage_test;
using Storage::NotifyStruct;
using Batch = std::vector<NotifyStruct>;

// Keeps the keys in the order the store visits them, unsorted, because the deletion test asserts
// that order. The visitor returns true so that the walk goes on to the next entry.
std::vector<std::wstring> Keys(const Storage::IKeyStorage& store) {
  std::vector<std::wstring> keys;
  store.ForEach([&](const std::wstring& key, std::shared_ptr<const Storage::ValueBase>) {
    keys.push_back(key);
    return true;
  });
  return keys;
}

TEST(KeyStorageTest, ForEachOrderAfterDeletion) {
  auto store = Storage::CreateKeyStorage();
  for (const wchar_t* k : {L"K1", L"K2", L"K3"}) store->SetAnyTypeValue(k, MakeValue(k), nullptr);
  // A null value deletes the key. K3 then shows up in the first place, ahead of K2, so insertion
  // order does not survive a deletion.
  store->SetAnyTypeValue(L"K1", nullptr, nullptr);
  EXPECT_EQ(Keys(*store), (std::vector<std::wstring>{L"K3", L"K2"}));
  std::vector<std::shared_ptr<const Storage::ValueBase>> values;
  // The lookup by type must drop the deleted entry too: three values went in, two remain.
  EXPECT_TRUE(store->GetAnyTypeValuesByTypeId(values, L"TestConfig"));
  EXPECT_EQ(values.size(), 2u);
}

TEST(KeyStorageTest, DeliveryOrderKeyThenTypeThenAny) {
  auto store = Storage::CreateKeyStorage();
  std::vector<std::string> calls;
  EXPECT_EQ(store->SubscribeAnyValueChanged([&](const Batch& b) { calls.push_back("any" + std::to_string(b.size())); }), 0u);
  EXPECT_EQ(store->SubscribeValueChangedByType(L"TestConfig", [&](const Batch& b) { calls.push_back("type" + std::to_string(b.size())); }), 1u);
  // The ids fit a pattern of kind plus four times slot: 0 for any, 1 for the first type
  // subscriber, 5 for the second, 3 for a key.
  EXPECT_EQ(store->SubscribeValueChangedByType(L"OtherConfig", [&](const Batch& b) { calls.push_back("other" + std::to_string(b.size())); }), 5u);
  EXPECT_EQ(store->SubscribeValueChangedByKey(L"K", [&](const Batch& b) { calls.push_back("key" + std::to_string(b.size())); }), 3u);
  store->SetAnyTypeValue(L"K", MakeValue(L"a"), nullptr);
  EXPECT_EQ(calls, (std::vector<std::string>{"key1", "type1", "any1"}));

  // Mixed type ids: each type subscriber gets its own changes, in type-id order.
  calls.clear();
  // OtherConfig is called before TestConfig although it subscribed later, since type ids are
  // delivered in sorted order. The three changes split into one for OtherConfig and two for
  // TestConfig, while the any subscriber gets all three in one batch.
  store->SetValues({{L"T", MakeValue<OtherValue>(L"o")}, {L"K", MakeValue(L"b")}, {L"U", MakeValue(L"c")}}, nullptr);
  EXPECT_EQ(calls, (std::vector<std::string>{"key1", "other1", "type2", "any3"}));
}

TEST(KeyStorageTest, ChangesCarryOldAndNewValues) {
  auto store = Storage::CreateKeyStorage();
  Batch last;
  store->SubscribeAnyValueChanged([&](const Batch& b) { last = b; });
  auto first = MakeValue(L"same");
  store->SetAnyTypeValue(L"K", first, nullptr);
  auto second = MakeValue(L"same");
  store->SetAnyTypeValue(L"K", second, nullptr);  // equal content is still a change
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].oldValue, first);
  EXPECT_EQ(last[0].newValue, second);

  auto a = MakeValue(L"a"), b = MakeValue(L"b");
  // Items of a batch apply one after another, so a repeated key yields two changes and the second
  // one's old value is the first one's new value, a.
  store->SetValues({{L"X", a}, {L"X", b}}, nullptr);
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last[1].oldValue, a);

  last.clear();
  // Deleting absent keys is no change, so no batch arrives and the cleared vector stays empty.
  store->SetValues({{L"absent1", nullptr}, {L"absent2", nullptr}}, nullptr);
  store->SetAnyTypeValue(L"absent", nullptr, nullptr);
  EXPECT_TRUE(last.empty());

  // Another type under K: reads by the old type no longer find it.
  store->SetAnyTypeValue(L"K", MakeValue<OtherValue>(L"o"), nullptr);
  EXPECT_EQ(last[0].typeId, L"OtherConfig");
  EXPECT_EQ(store->GetValue<ConfigValue>(L"K"), nullptr);
  ASSERT_NE(store->GetValue<OtherValue>(L"K"), nullptr);
  // The type index must move K along with its value; a stale entry would still list it under
  // TestConfig.
  std::vector<Storage::SetValuesArgItem> items;
  store->GetValuesByTypeId(items, L"TestConfig");
  for (const auto& item : items) EXPECT_NE(item.key, L"K");
  store->SetAnyTypeValueWithoutNotification(L"K", nullptr);  // never deletes
  EXPECT_NE(store->GetAnyTypeValue(L"K"), nullptr);
}

TEST(KeyStorageTest, ContextRules) {
  auto store = Storage::CreateKeyStorage();
  Batch last;
  store->SubscribeAnyValueChanged([&](const Batch& b) { last = b; });
  auto outer = Storage::OperationInfo::Create();
  auto inner = Storage::OperationInfo::Create();
  {
    auto guard = store->SetScopedContext(outer);
    // A context already in place is not replaced: the call returns false and outer stays.
    EXPECT_FALSE(store->SetContext(inner));
    { auto nested = store->SetScopedContext(inner); }  // leaves the outer context
    EXPECT_EQ(store->GetContext(), outer);
    // The context in force wins over the operation passed with the call, so the change carries
    // outer.
    store->SetAnyTypeValue(L"K", MakeValue(L"a"), inner);
    EXPECT_EQ(last[0].operation, outer);
    store->SetAnyTypeValue(L"absent", nullptr, nullptr);
    EXPECT_EQ(store->GetContext(), outer);
  }
  EXPECT_EQ(store->GetContext(), nullptr);
  // With no context set, the passed operation stamps this one change and is gone afterwards.
  store->SetAnyTypeValue(L"K", MakeValue(L"b"), inner);
  EXPECT_EQ(last[0].operation, inner);
  EXPECT_EQ(store->GetContext(), nullptr);

  store->SetContext(inner);
  // The deletion reports its own System operation even though inner is set, and puts inner back
  // when done.
  store->DeleteAllValues();
  EXPECT_EQ(last[0].operation->userName, L"System");
  EXPECT_EQ(last[0].operation->operationName, L"KeyStorage::DeleteAllValues");
  EXPECT_EQ(store->GetContext(), inner);
  last.clear();
  store->DeleteAllValues();  // empty store: nobody is called
  EXPECT_TRUE(last.empty());
  store->SetAnyTypeValue(L"K", MakeValue(L"c"), nullptr);
  EXPECT_EQ(last.size(), 1u);  // subscribers stayed
  // Unlike DeleteAllValues, this drops the subscribers as well, so the next change reaches nobody.
  store->DeleteEverything();
  last.clear();
  store->SetAnyTypeValue(L"K", MakeValue(L"d"), nullptr);
  EXPECT_TRUE(last.empty());
}

TEST(KeyStorageTest, SubscriptionIdsAndReuse) {
  auto store = Storage::CreateKeyStorage();
  auto noop = [](const Batch&) {};
  EXPECT_EQ(store->SubscribeValueChangedByKey(L"K", noop), 3u);
  EXPECT_TRUE(store->UnsubscribeValueChanged(3));
  EXPECT_FALSE(store->UnsubscribeValueChanged(3));
  // The freed id 3 goes to the next key subscriber, even for another key. An id kept after
  // unsubscribing may therefore name someone else's subscription.
  EXPECT_EQ(store->SubscribeValueChangedByKey(L"L", noop), 3u);
  EXPECT_EQ(store->SubscribeAnyValueChanged(noop), 0u);
  EXPECT_EQ(store->SubscribeAnyValueChanged(noop), 4u);
  EXPECT_TRUE(store->UnsubscribeValueChanged(0));
  EXPECT_EQ(store->SubscribeAnyValueChanged(noop), 0u);
  // An id that was never handed out is refused with false.
  EXPECT_FALSE(store->UnsubscribeValueChanged(400));
}

TEST(KeyStorageTest, CallbackMayUnsubscribeItselfAndChangeTheStore) {
  auto store = Storage::CreateKeyStorage();
  uint64_t id = 0;
  int calls = 0;
  // The lambda captures id by reference because the value is assigned only after subscribing
  // returns. It re-enters the store during delivery, both to remove itself and to set another key.
  id = store->SubscribeValueChangedByKey(L"K", [&](const Batch&) {
    ++calls;
    store->UnsubscribeValueChanged(id);
    store->SetAnyTypeValue(L"nested", MakeValue(L"n"), nullptr);
  });
  store->SetAnyTypeValue(L"K", MakeValue(L"a"), nullptr);
  store->SetAnyTypeValue(L"K", MakeValue(L"b"), nullptr);
  EXPECT_EQ(calls, 1);
  EXPECT_NE(store->GetAnyTypeValue(L"nested"), nullptr);
}

// Random operations against a std::map model: every read agrees and the type index holds.
TEST(KeyStorageTest, RandomOperationsMatchAModel) {
  auto store = Storage::CreateKeyStorage();
  std::map<std::wstring, std::shared_ptr<const Storage::ValueBase>> model;
  // The fixed seed makes a failing run repeatable.
  std::mt19937 rng(1234);
  size_t delivered = 0;
  store->SubscribeAnyValueChanged([&](const Batch& b) { delivered += b.size(); });
  size_t expected = 0;
  for (int i = 0; i < 100000; ++i) {
    const std::wstring key = L"k" + std::to_wstring(rng() % 64);
    const unsigned op = rng() % 4;
    // Stays null for op 0 and op 3, which makes those deletions.
    std::shared_ptr<const Storage::ValueBase> value;
    if (op == 1) value = MakeValue(key, i);
    if (op == 2) value = MakeValue<OtherValue>(key, i);
    if (op == 3 && rng() % 2) {
      // A two-item batch: a deletion, then a set. Both may draw the same key; if it exists, that
      // counts as two changes.
      std::vector<Storage::SetValuesArgItem> items{{key, value}, {L"k" + std::to_wstring(rng() % 64), MakeValue(L"x", i)}};
      for (const auto& item : items) {
        // Count before touching the model: a deletion is a change only if the key is still present
        // at that point in the batch.
        if (item.value || model.count(item.key)) ++expected;
        if (item.value) model[item.key] = item.value; else model.erase(item.key);
      }
      store->SetValues(items, nullptr);
      continue;
    }
    if (value || model.count(key)) ++expected;
    if (value) model[key] = value; else model.erase(key);
    store->SetAnyTypeValue(key, value, nullptr);
    // Batches leave the loop body earlier, so a multiple of 1000 that drew one goes unchecked.
    if (i % 1000 == 0) {
      ASSERT_EQ(store->GetSize(), model.size());
      for (const auto& [k, v] : model) ASSERT_EQ(store->GetAnyTypeValue(k), v);
      // Together the two types must cover the whole model, which exposes entries missing from the
      // index.
      size_t typed = 0;
      for (const wchar_t* type : {L"TestConfig", L"OtherConfig"}) {
        store->ForEachWithType(type, [&](const std::wstring& k, std::shared_ptr<const Storage::ValueBase> v) {
          EXPECT_EQ(v->GetTypeId(), type);
          EXPECT_EQ(model[k], v);
          ++typed;
          return true;
        });
      }
      ASSERT_EQ(typed, model.size());
    }
  }
  EXPECT_EQ(delivered, expected);
}

}  // namespace
