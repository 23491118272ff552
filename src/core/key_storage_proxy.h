// key_storage_proxy.h
//
// The key store as any thread may use it: every call runs on the brain thread through
// Core::BaseBrain::DoVoidFuncSync, and the caller waits for it. A call made on the brain thread
// (or, before Start and after Stop, on the brain's controlling thread) runs at once.
//
//   auto proxy = Storage::CreateKeyStorageProxy(brain.GetStorage(), brain);
//   auto value = proxy->GetAnyTypeValue(L"BaseBrainConfig");   // from a worker thread
//
// A call that did not complete (given up, refused or dropped) returns its "given up" result
// (empty pointer, false, 0, true for IsEmpty) and leaves output vectors as they were. The call's
// closure owns copies of its arguments, so a call that runs after its caller gave up touches
// nothing of the caller's, and a visitor runs only while its caller waits. Visitors and
// callbacks run on the brain thread; a visitor must not wait for its calling thread. The
// setters return false and a subscription kNoSubscription when the call did not complete.
// The context operations do nothing here.
#pragma once

#include <memory>

#include "storage/key_storage.h"

namespace Core {
class BaseBrain;
}

namespace Storage {

class KeyStorageProxy : public IKeyStorage {
 public:
  KeyStorageProxy(std::shared_ptr<IKeyStorage> storage, Core::BaseBrain& brain);

  ContextAutoRemover SetScopedContext(std::shared_ptr<OperationInfo> operation) override;
  std::shared_ptr<OperationInfo> GetContext() const override;
  bool SetContext(std::shared_ptr<OperationInfo> operation) override;
  void RemoveContext() override;
  std::shared_ptr<const ValueBase> GetAnyTypeValue(const std::wstring& key) const override;
  bool GetAnyTypeValuesByTypeId(std::vector<std::shared_ptr<const ValueBase>>& values,
                                const std::wstring& typeId) const override;
  bool GetValuesByTypeId(std::vector<SetValuesArgItem>& items, const std::wstring& typeId) override;
  bool SetAnyTypeValue(const std::wstring& key, std::shared_ptr<const ValueBase> value,
                       std::shared_ptr<OperationInfo> operation) override;
  bool SetValues(std::vector<SetValuesArgItem> items, std::shared_ptr<OperationInfo> operation) override;
  bool SetAnyTypeValueWithoutNotification(const std::wstring& key, std::shared_ptr<const ValueBase> value) override;
  uint64_t SubscribeValueChangedByKey(const std::wstring& key, ValueChangedCallback callback) override;
  uint64_t SubscribeValueChangedByType(const std::wstring& typeId, ValueChangedCallback callback) override;
  uint64_t SubscribeAnyValueChanged(ValueChangedCallback callback) override;
  bool UnsubscribeValueChanged(uint64_t id) override;
  uint64_t GetSize() const override;
  bool IsEmpty() const override;
  void DeleteEverything() override;
  void DeleteAllValues() override;
  void ForEach(ValueVisitor visitor) const override;
  void ForEachWithType(const std::wstring& typeId, ValueVisitor visitor) const override;

 private:
  // Runs op(store) on the brain thread; the given-up result when the call did not complete.
  template <class R, class Op>
  R _Call(R givenUp, Op op) const;

  Core::BaseBrain& _brain;
  std::shared_ptr<IKeyStorage> _storage;
};

std::shared_ptr<IKeyStorage> CreateKeyStorageProxy(std::shared_ptr<IKeyStorage> storage, Core::BaseBrain& brain);

}  // namespace Storage
