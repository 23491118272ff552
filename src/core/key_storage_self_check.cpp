/*
 * Puts a thread check in front of a plain key store. The store operations call SelfCheck first and
 * then forward to the inner store, whatever the check found. The state added is the allowed thread
 * id, an atomic, so it can be changed while other threads call in; the wrapper takes no lock
 * around the store.
 */
#include "core/key_storage_self_check.h"

#include "core/internal/assert_log.h"
#include "diag/environment.h"

namespace Storage {

KeyStorageSelfCheck::KeyStorageSelfCheck() : _storage(CreateKeyStorage()) {}

std::shared_ptr<IKeyStorage> CreateKeyStorageSelfCheck() { return std::make_shared<KeyStorageSelfCheck>(); }

void KeyStorageSelfCheck::SelfCheck() const {
  // Read once, so that both comparisons see the same id even if another thread changes it in
  // between.
  const std::thread::id allowed = _storageQueueThreadId.load();
  // A default-constructed id belongs to no running thread and stands for no restriction.
  if (allowed == std::thread::id() || allowed == std::this_thread::get_id()) return;
  // The place recorded is this call, not the caller's, so records caused by different store
  // methods look alike. The tests match the condition and method texts, so change them together.
  Core::LogAssert(Environment()->DebugLog(), "_storageQueueThreadId == cur_thread_id", "SelfCheck", __FILE__,
                  __LINE__);
}

ContextAutoRemover KeyStorageSelfCheck::SetScopedContext(std::shared_ptr<OperationInfo> operation) {
  SelfCheck();
  return _storage->SetScopedContext(std::move(operation));
}
std::shared_ptr<OperationInfo> KeyStorageSelfCheck::GetContext() const {
  SelfCheck();
  return _storage->GetContext();
}
bool KeyStorageSelfCheck::SetContext(std::shared_ptr<OperationInfo> operation) {
  SelfCheck();
  return _storage->SetContext(std::move(operation));
}
void KeyStorageSelfCheck::RemoveContext() {
  SelfCheck();
  _storage->RemoveContext();
}
std::shared_ptr<const ValueBase> KeyStorageSelfCheck::GetAnyTypeValue(const std::wstring& key) const {
  SelfCheck();
  return _storage->GetAnyTypeValue(key);
}
// The caller's vector goes straight to the inner store: unlike in the proxy there is no copy, and
// it is filled on the calling thread.
bool KeyStorageSelfCheck::GetAnyTypeValuesByTypeId(std::vector<std::shared_ptr<const ValueBase>>& values,
                                                   const std::wstring& typeId) const {
  SelfCheck();
  return _storage->GetAnyTypeValuesByTypeId(values, typeId);
}
bool KeyStorageSelfCheck::SetAnyTypeValue(const std::wstring& key, std::shared_ptr<const ValueBase> value,
                                          std::shared_ptr<OperationInfo> operation) {
  SelfCheck();
  return _storage->SetAnyTypeValue(key, std::move(value), std::move(operation));
}
bool KeyStorageSelfCheck::SetValues(std::vector<SetValuesArgItem> items, std::shared_ptr<OperationInfo> operation) {
  SelfCheck();
  return _storage->SetValues(std::move(items), std::move(operation));
}
bool KeyStorageSelfCheck::SetAnyTypeValueWithoutNotification(const std::wstring& key,
                                                             std::shared_ptr<const ValueBase> value) {
  SelfCheck();
  return _storage->SetAnyTypeValueWithoutNotification(key, std::move(value));
}
uint64_t KeyStorageSelfCheck::SubscribeValueChangedByKey(const std::wstring& key, ValueChangedCallback callback) {
  SelfCheck();
  return _storage->SubscribeValueChangedByKey(key, std::move(callback));
}
uint64_t KeyStorageSelfCheck::SubscribeValueChangedByType(const std::wstring& typeId,
                                                          ValueChangedCallback callback) {
  SelfCheck();
  return _storage->SubscribeValueChangedByType(typeId, std::move(callback));
}
// The callback is passed on unwrapped: the check covers the thread that subscribes, not the one on
// which the callback later runs.
uint64_t KeyStorageSelfCheck::SubscribeAnyValueChanged(ValueChangedCallback callback) {
  SelfCheck();
  return _storage->SubscribeAnyValueChanged(std::move(callback));
}
bool KeyStorageSelfCheck::UnsubscribeValueChanged(uint64_t id) {
  SelfCheck();
  return _storage->UnsubscribeValueChanged(id);
}
uint64_t KeyStorageSelfCheck::GetSize() const {
  SelfCheck();
  return _storage->GetSize();
}
bool KeyStorageSelfCheck::IsEmpty() const {
  SelfCheck();
  return _storage->IsEmpty();
}
void KeyStorageSelfCheck::DeleteEverything() {
  SelfCheck();
  _storage->DeleteEverything();
}
void KeyStorageSelfCheck::DeleteAllValues() {
  SelfCheck();
  _storage->DeleteAllValues();
}
// Checked once for the whole walk, not per value; a visitor that calls this wrapper again is
// checked for that call too.
void KeyStorageSelfCheck::ForEach(ValueVisitor visitor) const {
  SelfCheck();
  _storage->ForEach(std::move(visitor));
}
// GetValuesByTypeId, inherited from IKeyStorage, gets its thread check through this method.
void KeyStorageSelfCheck::ForEachWithType(const std::wstring& typeId, ValueVisitor visitor) const {
  SelfCheck();
  _storage->ForEachWithType(typeId, std::move(visitor));
}

}  // namespace Storage
