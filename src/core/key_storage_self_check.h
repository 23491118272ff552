// key_storage_self_check.h
//
// The key store the brain works with directly: a plain store wrapped with a check that every
// call comes from the allowed thread (the brain queue thread). A call from another thread
// writes one ASSERT record to the debug log and is carried out all the same: the check finds
// misuse, it does not prevent it.
//
//   auto store = Storage::CreateKeyStorageSelfCheck();
//   std::dynamic_pointer_cast<Storage::KeyStorageSelfCheck>(store)->SetStorageQueueThreadId(id);
//
// The allowed thread is empty (every thread passes) until set, and again after it is cleared.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "storage/key_storage.h"

namespace Storage {

class KeyStorageSelfCheck : public IKeyStorage {
 public:
  KeyStorageSelfCheck();

  void SetStorageQueueThreadId(std::thread::id id) { _storageQueueThreadId.store(id); }
  void SelfCheck() const;

  ContextAutoRemover SetScopedContext(std::shared_ptr<OperationInfo> operation) override;
  std::shared_ptr<OperationInfo> GetContext() const override;
  bool SetContext(std::shared_ptr<OperationInfo> operation) override;
  void RemoveContext() override;
  std::shared_ptr<const ValueBase> GetAnyTypeValue(const std::wstring& key) const override;
  bool GetAnyTypeValuesByTypeId(std::vector<std::shared_ptr<const ValueBase>>& values,
                                const std::wstring& typeId) const override;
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
  std::shared_ptr<IKeyStorage> _storage;
  std::atomic<std::thread::id> _storageQueueThreadId{};
};

std::shared_ptr<IKeyStorage> CreateKeyStorageSelfCheck();

}  // namespace Storage
