// locked_storage.h
//
// Test stand-in for the brain's proxy: forwards every call to another store under one
// recursive lock, so the filer's worker and the test thread may both use the store.
//
//   auto store = Storage::CreateKeyStorage();
//   auto proxy = std::make_shared<storage_test::LockedStorage>(store);
//   filer->AddKeyStorage(store, dir, backup, edit, proxy);
//   proxy->SetAnyTypeValue(L"K", value, nullptr);       // from the test thread
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "storage/key_storage.h"

namespace storage_test {

class LockedStorage : public Storage::IKeyStorage {
  // Runs `f` under the lock and hands back its result; the trailing return type lets the same
  // helper serve calls that return void. The lock is released only after the result has been
  // built.
  template <class F>
  auto Do(F f) const -> decltype(f()) {
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    return f();
  }

 public:
  // Shares ownership of the inner store. Calls made directly on that store bypass the lock, so
  // threads running at the same time should all go through the proxy.
  explicit LockedStorage(std::shared_ptr<Storage::IKeyStorage> inner) : _inner(std::move(inner)) {}

  // Set to make SetAnyTypeValue report failure, as a proxy does when the brain refuses the call.
  std::function<bool()> refuseSet;

  // The remover is bound to this proxy, not to the inner store. The lock covers only the
  // SetContext call, not the life of the remover, so other threads can use the store while the
  // context is set.
  Storage::ContextAutoRemover SetScopedContext(std::shared_ptr<Storage::OperationInfo> op) override {
    return Storage::ContextAutoRemover(*this, SetContext(std::move(op)));
  }
  std::shared_ptr<Storage::OperationInfo> GetContext() const override { return Do([&] { return _inner->GetContext(); }); }
  bool SetContext(std::shared_ptr<Storage::OperationInfo> op) override { return Do([&] { return _inner->SetContext(op); }); }
  void RemoveContext() override { Do([&] { _inner->RemoveContext(); }); }
  std::shared_ptr<const Storage::ValueBase> GetAnyTypeValue(const std::wstring& key) const override {
    return Do([&] { return _inner->GetAnyTypeValue(key); });
  }
  bool GetAnyTypeValuesByTypeId(std::vector<std::shared_ptr<const Storage::ValueBase>>& values,
                                const std::wstring& typeId) const override {
    return Do([&] { return _inner->GetAnyTypeValuesByTypeId(values, typeId); });
  }
  bool SetAnyTypeValue(const std::wstring& key, std::shared_ptr<const Storage::ValueBase> value,
                       std::shared_ptr<Storage::OperationInfo> op) override {
    // Asked before the lock is taken and before the store is touched, so a refusal leaves the old
    // value in place. Only this method asks: SetValues and SetAnyTypeValueWithoutNotification
    // still go through. The function object is read without the lock, so assign it before other
    // threads call in.
    if (refuseSet && refuseSet()) return false;
    return Do([&] { return _inner->SetAnyTypeValue(key, value, op); });
  }
  // The whole batch runs under one hold of the lock, so no other caller of the proxy gets in
  // between two items.
  bool SetValues(std::vector<Storage::SetValuesArgItem> items, std::shared_ptr<Storage::OperationInfo> op) override {
    return Do([&] { return _inner->SetValues(items, op); });
  }
  bool SetAnyTypeValueWithoutNotification(const std::wstring& key,
                                          std::shared_ptr<const Storage::ValueBase> value) override {
    return Do([&] { return _inner->SetAnyTypeValueWithoutNotification(key, value); });
  }
  // The id comes from the inner store unchanged, which is why UnsubscribeValueChanged can pass it
  // straight back.
  uint64_t SubscribeValueChangedByKey(const std::wstring& key, Storage::ValueChangedCallback cb) override {
    return Do([&] { return _inner->SubscribeValueChangedByKey(key, cb); });
  }
  uint64_t SubscribeValueChangedByType(const std::wstring& typeId, Storage::ValueChangedCallback cb) override {
    return Do([&] { return _inner->SubscribeValueChangedByType(typeId, cb); });
  }
  uint64_t SubscribeAnyValueChanged(Storage::ValueChangedCallback cb) override {
    return Do([&] { return _inner->SubscribeAnyValueChanged(cb); });
  }
  bool UnsubscribeValueChanged(uint64_t id) override { return Do([&] { return _inner->UnsubscribeValueChanged(id); }); }
  // The lock ends with the call, so another thread may change the size before the caller acts on
  // it.
  uint64_t GetSize() const override { return Do([&] { return _inner->GetSize(); }); }
  bool IsEmpty() const override { return Do([&] { return _inner->IsEmpty(); }); }
  void DeleteEverything() override { Do([&] { _inner->DeleteEverything(); }); }
  void DeleteAllValues() override { Do([&] { _inner->DeleteAllValues(); }); }
  // The lock is held for the whole walk. A visitor may call the proxy again on its own thread, but
  // one that waits for another thread needing the proxy would deadlock.
  void ForEach(Storage::ValueVisitor visitor) const override { Do([&] { _inner->ForEach(visitor); }); }
  void ForEachWithType(const std::wstring& typeId, Storage::ValueVisitor visitor) const override {
    Do([&] { _inner->ForEachWithType(typeId, visitor); });
  }

 private:
  std::shared_ptr<Storage::IKeyStorage> _inner;
  // Mutable because the const readers lock too; recursive so that code run inside a forwarded call
  // can re-enter the proxy on the same thread.
  mutable std::recursive_mutex _mutex;
};

}  // namespace storage_test
