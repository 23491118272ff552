// key_storage.h
//
// The typed key/value store that holds the service's configuration and running state: keys map
// to shared, immutable values, indexed by key and by type id. Every change is delivered at once,
// on the calling thread, to subscribers by key, then by type id, then of any change.
//
//   auto store = Storage::CreateKeyStorage();
//   store->SubscribeValueChangedByType(L"CacheConfig", [](const auto& changes) { ... });
//   store->SetAnyTypeValue(L"CacheConfig", value, Storage::OperationInfo::CreateSystem(L"Init"));
//   auto config = store->GetValue<CacheConfigValue>(L"CacheConfig");
//
// The store has no lock: all calls come from one thread (the brain thread); other threads use a
// proxy that runs each call there. Callbacks may read and change the store, and may subscribe or
// unsubscribe: delivery walks a copy of the subscription lists.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "storage/stored_value.h"

namespace Storage {

using ValueChangedCallback = std::function<void(const std::vector<NotifyStruct>&)>;
using ValueVisitor = std::function<bool(const std::wstring&, std::shared_ptr<const ValueBase>)>;

class IKeyStorageContext {
 public:
  virtual ~IKeyStorageContext() = default;
  virtual ContextAutoRemover SetScopedContext(std::shared_ptr<OperationInfo> operation) = 0;
  virtual std::shared_ptr<OperationInfo> GetContext() const = 0;
  virtual bool SetContext(std::shared_ptr<OperationInfo> operation) = 0;
  virtual void RemoveContext() = 0;
};

class IKeyStorage : public IKeyStorageContext {
 public:
  virtual std::shared_ptr<const ValueBase> GetAnyTypeValue(const std::wstring& key) const = 0;
  // Appends; false when the type id has no value.
  virtual bool GetAnyTypeValuesByTypeId(std::vector<std::shared_ptr<const ValueBase>>& values,
                                        const std::wstring& typeId) const = 0;
  virtual bool GetValuesByTypeId(std::vector<SetValuesArgItem>& items, const std::wstring& typeId);
  // The setters return false when the change was not made: a proxy whose call the brain refused,
  // dropped or gave up on. The store itself always makes it.
  virtual bool SetAnyTypeValue(const std::wstring& key, std::shared_ptr<const ValueBase> value,
                               std::shared_ptr<OperationInfo> operation) = 0;
  virtual bool SetValues(std::vector<SetValuesArgItem> items, std::shared_ptr<OperationInfo> operation) = 0;
  // Stores without delivery; a null value does nothing.
  virtual bool SetAnyTypeValueWithoutNotification(const std::wstring& key,
                                                  std::shared_ptr<const ValueBase> value) = 0;
  // Ids: slot * 4 + 3 by key, + 1 by type id, + 0 any change; kNoSubscription when none was made.
  virtual uint64_t SubscribeValueChangedByKey(const std::wstring& key, ValueChangedCallback callback) = 0;
  virtual uint64_t SubscribeValueChangedByType(const std::wstring& typeId, ValueChangedCallback callback) = 0;
  virtual uint64_t SubscribeAnyValueChanged(ValueChangedCallback callback) = 0;
  virtual bool UnsubscribeValueChanged(uint64_t id) = 0;
  virtual uint64_t GetSize() const = 0;
  virtual bool IsEmpty() const = 0;
  // Drops entries and subscriptions without delivery; the context stays.
  virtual void DeleteEverything() = 0;
  // Delivers the deletion of every entry as one batch, then drops them.
  virtual void DeleteAllValues() = 0;
  virtual void ForEach(ValueVisitor visitor) const = 0;
  virtual void ForEachWithType(const std::wstring& typeId, ValueVisitor visitor) const = 0;

  // The value of key as the value class V; null when absent or of another type id.
  template <class V>
  typename V::ConstPtr GetValue(const std::wstring& key) const {
    auto value = GetAnyTypeValue(key);
    if (!value || value->GetTypeId() != V::StaticTypeId()) return nullptr;
    return std::static_pointer_cast<const V>(value);
  }
};

// Never a subscription id: slot * 4 + 3 cannot reach it.
constexpr uint64_t kNoSubscription = ~uint64_t{0};

std::shared_ptr<IKeyStorage> CreateKeyStorage();

class KeyStorage : public IKeyStorage {
 public:
  struct MainStorageItem {
    std::wstring key;
    std::shared_ptr<const ValueBase> value;
  };
  struct KeySubscription {
    ValueChangedCallback callback;
    std::wstring key;
  };
  struct TypeIdSubscription {
    ValueChangedCallback callback;
    std::wstring typeId;
  };

  ContextAutoRemover SetScopedContext(std::shared_ptr<OperationInfo> operation) override;
  std::shared_ptr<OperationInfo> GetContext() const override { return _context; }
  bool SetContext(std::shared_ptr<OperationInfo> operation) override;
  void RemoveContext() override { _context.reset(); }

  std::shared_ptr<const ValueBase> GetAnyTypeValue(const std::wstring& key) const override;
  bool GetAnyTypeValuesByTypeId(std::vector<std::shared_ptr<const ValueBase>>& values,
                                const std::wstring& typeId) const override;
  bool SetAnyTypeValue(const std::wstring& key, std::shared_ptr<const ValueBase> value,
                       std::shared_ptr<OperationInfo> operation) override;
  bool SetValues(std::vector<SetValuesArgItem> items, std::shared_ptr<OperationInfo> operation) override;
  bool SetAnyTypeValueWithoutNotification(const std::wstring& key,
                                          std::shared_ptr<const ValueBase> value) override;
  uint64_t SubscribeValueChangedByKey(const std::wstring& key, ValueChangedCallback callback) override;
  uint64_t SubscribeValueChangedByType(const std::wstring& typeId, ValueChangedCallback callback) override;
  uint64_t SubscribeAnyValueChanged(ValueChangedCallback callback) override;
  bool UnsubscribeValueChanged(uint64_t id) override;
  uint64_t GetSize() const override { return _mainStorage.size(); }
  bool IsEmpty() const override { return _mainStorage.empty(); }
  void DeleteEverything() override;
  void DeleteAllValues() override;
  void ForEach(ValueVisitor visitor) const override;
  void ForEachWithType(const std::wstring& typeId, ValueVisitor visitor) const override;

 private:
  using SlotIndex = std::map<std::wstring, std::vector<uint64_t>>;

  std::shared_ptr<const ValueBase> _UpdateValueEntry(const std::wstring& key,
                                                     std::shared_ptr<const ValueBase> newValue);
  bool _FindPosition(const std::wstring& key, uint64_t& position);
  void _RemoveMainElem(uint64_t position);
  void _RebuildIndices();
  void _Deliver(const std::vector<NotifyStruct>& batch);
  template <class Slot>
  static uint64_t _Subscribe(std::vector<Slot>& slots, SlotIndex& index, const std::wstring& name,
                             ValueChangedCallback callback);
  template <class Slot>
  static bool _Unsubscribe(std::vector<Slot>& slots, SlotIndex& index, uint64_t slot);

  std::vector<MainStorageItem> _mainStorage;
  std::unordered_map<std::wstring, uint64_t> _keyIndex;  // looked up per write: a batch holds thousands
  std::map<std::wstring, std::set<uint64_t>> _typeIdIndex;
  std::vector<KeySubscription> _keySubscriptions;
  SlotIndex _keySubscriptionIndex;
  std::vector<TypeIdSubscription> _typeIdSubscriptions;
  SlotIndex _typeIdSubscriptionIndex;
  std::vector<ValueChangedCallback> _anySubscriptions;
  std::shared_ptr<OperationInfo> _context;
};

}  // namespace Storage
