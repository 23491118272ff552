/*
 * Keeps typed values by key in memory and tells subscribers about changes. The entries lie densely
 * in _mainStorage, while _keyIndex and _typeIdIndex hold positions into it, so whatever adds,
 * moves or removes an entry must update all three. SetAnyTypeValue and SetValues change entries
 * through _UpdateValueEntry, turn the old values it returns into NotifyStruct items and hand them
 * to _Deliver, which calls key, then type, then general subscribers. Nothing here takes a lock and
 * callbacks run inside the writing call, so callers must serialise access themselves.
 */
#include "storage/key_storage.h"

#include <utility>

namespace Storage {
namespace {

// These overloads let the _Subscribe and _Unsubscribe templates reach the name of either slot
// type.
std::wstring& _NameOf(KeyStorage::KeySubscription& slot) { return slot.key; }
std::wstring& _NameOf(KeyStorage::TypeIdSubscription& slot) { return slot.typeId; }

// At least one pointer must be set; callers drop the case where both are null. A value that
// changes from type A to type B is reported under B, so subscribers of A get no call for it.
const std::wstring& _TypeOfChange(const std::shared_ptr<const ValueBase>& value,
                                  const std::shared_ptr<const ValueBase>& old) {
  return value ? value->GetTypeId() : old->GetTypeId();
}

}  // namespace

// Appends to items without clearing it, so the result is also true when the caller passed a list
// that already had entries.
bool IKeyStorage::GetValuesByTypeId(std::vector<SetValuesArgItem>& items, const std::wstring& typeId) {
  ForEachWithType(typeId, [&items](const std::wstring& key, std::shared_ptr<const ValueBase> value) {
    items.push_back({key, std::move(value)});
    return true;
  });
  return !items.empty();
}

std::shared_ptr<IKeyStorage> CreateKeyStorage() { return std::make_shared<KeyStorage>(); }

ContextAutoRemover KeyStorage::SetScopedContext(std::shared_ptr<OperationInfo> operation) {
  // The flag tells the remover whether this call installed the context; it is false when an outer
  // operation already holds it.
  return ContextAutoRemover(*this, SetContext(std::move(operation)));
}

bool KeyStorage::SetContext(std::shared_ptr<OperationInfo> operation) {
  // The first operation wins: a write made from a callback runs under the context of the write
  // that triggered it.
  if (_context || !operation) return false;
  _context = std::move(operation);
  return true;
}

std::shared_ptr<const ValueBase> KeyStorage::GetAnyTypeValue(const std::wstring& key) const {
  const auto it = _keyIndex.find(key);
  // A position past the end counts as a missing key; this const lookup leaves the repair to
  // _UpdateValueEntry.
  if (it == _keyIndex.end() || it->second >= _mainStorage.size()) return nullptr;
  return _mainStorage[it->second].value;
}

bool KeyStorage::GetAnyTypeValuesByTypeId(std::vector<std::shared_ptr<const ValueBase>>& values,
                                          const std::wstring& typeId) const {
  const auto it = _typeIdIndex.find(typeId);
  if (it == _typeIdIndex.end() || it->second.empty()) return false;
  for (uint64_t position : it->second) {
    if (position < _mainStorage.size()) values.push_back(_mainStorage[position].value);
  }
  return !values.empty();
}

// A null value deletes the key, and deleting an absent key succeeds without a notification. Values
// are not compared, so storing an equal one still notifies. The entry is changed before delivery,
// so callbacks read the new state.
bool KeyStorage::SetAnyTypeValue(const std::wstring& key, std::shared_ptr<const ValueBase> value,
                                 std::shared_ptr<OperationInfo> operation) {
  auto old = _UpdateValueEntry(key, value);
  if (!value && !old) return true;
  ContextAutoRemover guard = SetScopedContext(std::move(operation));
  std::vector<NotifyStruct> batch(1);
  // Braced initialisers are evaluated left to right, so the type is read before old and value are
  // moved away.
  batch[0] = {_TypeOfChange(value, old), key, std::move(old), std::move(value), GetContext()};
  _Deliver(batch);
  return true;
}

// Applies every item before the single delivery, so callbacks see the finished batch. A repeated
// key gives one change per item: for an absent k, the items k=A and k=B report null to A, then A
// to B.
bool KeyStorage::SetValues(std::vector<SetValuesArgItem> items, std::shared_ptr<OperationInfo> operation) {
  ContextAutoRemover guard = SetScopedContext(std::move(operation));
  std::vector<NotifyStruct> batch;
  batch.reserve(items.size());
  const auto context = GetContext();
  for (auto& item : items) {
    auto old = _UpdateValueEntry(item.key, item.value);
    if (!item.value && !old) continue;
    // The items are ours: their keys move into the notification.
    const std::wstring& typeId = _TypeOfChange(item.value, old);
    batch.push_back({typeId, std::move(item.key), std::move(old), std::move(item.value), context});
  }
  if (!batch.empty()) _Deliver(batch);
  return true;
}

bool KeyStorage::SetAnyTypeValueWithoutNotification(const std::wstring& key,
                                                     std::shared_ptr<const ValueBase> value) {
  // Null is ignored here and does not delete, unlike in SetAnyTypeValue.
  if (value) _UpdateValueEntry(key, std::move(value));
  return true;
}

// Drops the subscriptions too, without notifying anyone. Slot numbers restart at 0, so ids handed
// out earlier must not be used afterwards.
void KeyStorage::DeleteEverything() {
  _mainStorage.clear();
  _keyIndex.clear();
  _typeIdIndex.clear();
  _keySubscriptions.clear();
  _keySubscriptionIndex.clear();
  _typeIdSubscriptions.clear();
  _typeIdSubscriptionIndex.clear();
  _anySubscriptions.clear();
}

void KeyStorage::DeleteAllValues() {
  if (_mainStorage.empty()) return;
  const auto operation = OperationInfo::CreateSystem(L"KeyStorage::DeleteAllValues");
  std::vector<NotifyStruct> batch;
  batch.reserve(_mainStorage.size());
  for (const auto& entry : _mainStorage) {
    batch.push_back({entry.value->GetTypeId(), entry.key, entry.value, nullptr, operation});
  }
  // Delivered before the clearing, so callbacks can still read the values being deleted.
  _Deliver(batch);
  _mainStorage.clear();
  _keyIndex.clear();
  _typeIdIndex.clear();
}

// Walks the live vector, so the visitor must not add or remove entries; returning false ends the
// walk.
void KeyStorage::ForEach(ValueVisitor visitor) const {
  for (const auto& entry : _mainStorage) {
    if (!visitor(entry.key, entry.value)) return;
  }
}

void KeyStorage::ForEachWithType(const std::wstring& typeId, ValueVisitor visitor) const {
  const auto it = _typeIdIndex.find(typeId);
  if (it == _typeIdIndex.end()) return;
  for (uint64_t position : it->second) {
    if (position < _mainStorage.size() &&
        !visitor(_mainStorage[position].key, _mainStorage[position].value))
      return;
  }
}

// Finds the entry of key; repairs the indices when they disagree with the entries.
bool KeyStorage::_FindPosition(const std::wstring& key, uint64_t& position) {
  auto it = _keyIndex.find(key);
  if (it == _keyIndex.end()) return false;
  position = it->second;
  // True with a position out of range means a stale index entry, which _UpdateValueEntry then
  // erases.
  if (position >= _mainStorage.size()) return true;  // the caller gives it up
  if (_mainStorage[position].key == key) return true;
  // The position belongs to another key, so the indices are rebuilt from the entries and the key
  // is looked up again.
  _RebuildIndices();
  it = _keyIndex.find(key);
  if (it == _keyIndex.end()) return false;
  position = it->second;
  return true;
}

// Inserts, replaces or, for a null newValue, removes the entry, and returns the previous value or
// null if there was none.
std::shared_ptr<const ValueBase> KeyStorage::_UpdateValueEntry(const std::wstring& key,
                                                               std::shared_ptr<const ValueBase> newValue) {
  uint64_t position = 0;
  const bool found = _FindPosition(key, position);
  if (found && position >= _mainStorage.size()) {
    // After dropping the stale index entry, a new value falls through to the append below.
    _keyIndex.erase(key);
    if (!newValue) return nullptr;
  } else if (found) {
    auto old = _mainStorage[position].value;
    if (!newValue) {
      _RemoveMainElem(position);
    } else if (old->GetTypeId() == newValue->GetTypeId()) {
      _mainStorage[position].value = std::move(newValue);
    } else {
      // The entry keeps its position; only its membership in the type sets changes.
      _typeIdIndex[old->GetTypeId()].erase(position);  // the set may stay behind empty
      _typeIdIndex[newValue->GetTypeId()].insert(position);
      _mainStorage[position].value = std::move(newValue);
    }
    return old;
  }
  if (!newValue) return nullptr;
  // The current size becomes the position of the appended entry: with three entries, the new one
  // gets 3.
  const uint64_t end = _mainStorage.size();
  _typeIdIndex[newValue->GetTypeId()].insert(end);
  _mainStorage.push_back({key, std::move(newValue)});
  _keyIndex[key] = end;
  return nullptr;
}

// Fills the gap with the last entry, so removal shifts nothing but does not keep the order.
// Removing position 1 of A, B, C, D unindexes B and D, moves D to 1, indexes it there and pops the
// tail. Both must be unindexed before the move, because unindex reads key and type from the entry.
void KeyStorage::_RemoveMainElem(uint64_t position) {
  auto unindex = [this](uint64_t p) {
    const auto& entry = _mainStorage[p];
    _keyIndex.erase(entry.key);
    auto set = _typeIdIndex.find(entry.value->GetTypeId());
    if (set == _typeIdIndex.end()) return;
    set->second.erase(p);
    if (set->second.empty()) _typeIdIndex.erase(set);
  };
  unindex(position);
  const uint64_t last = _mainStorage.size() - 1;
  if (position != last) {
    unindex(last);
    _mainStorage[position] = std::move(_mainStorage[last]);
    _keyIndex[_mainStorage[position].key] = position;
    _typeIdIndex[_mainStorage[position].value->GetTypeId()].insert(position);
  }
  _mainStorage.pop_back();
}

void KeyStorage::_RebuildIndices() {
  _keyIndex.clear();
  _typeIdIndex.clear();
  for (uint64_t p = 0; p < _mainStorage.size(); ++p) {
    _keyIndex[_mainStorage[p].key] = p;
    _typeIdIndex[_mainStorage[p].value->GetTypeId()].insert(p);
  }
}

// Callbacks may change the store and its subscriptions, so each walk takes copies first.
void KeyStorage::_Deliver(const std::vector<NotifyStruct>& batch) {
  // Key subscribers get one call per change, each with a batch of one, however large the original
  // batch is.
  std::vector<NotifyStruct> single(1);
  for (const auto& change : batch) {
    const auto it = _keySubscriptionIndex.find(change.key);
    if (it == _keySubscriptionIndex.end()) continue;
    const std::vector<uint64_t> slots = it->second;
    for (uint64_t slot : slots) {
      // An earlier callback may have unsubscribed this slot, which leaves its callback empty.
      if (slot >= _keySubscriptions.size() || !_keySubscriptions[slot].callback) continue;
      // The copy keeps the function alive if it unsubscribes itself or a new subscription
      // reallocates the slots.
      const ValueChangedCallback callback = _keySubscriptions[slot].callback;
      single[0] = change;
      callback(single);
    }
  }
  // The set gives each type one round: for changes of types X, Y, X, a subscriber of X gets a
  // single call with two changes.
  std::set<std::wstring> typeIds;
  for (const auto& change : batch) typeIds.insert(change.typeId);
  for (const auto& typeId : typeIds) {
    const auto it = _typeIdSubscriptionIndex.find(typeId);
    if (it == _typeIdSubscriptionIndex.end()) continue;
    const std::vector<uint64_t> slots = it->second;
    std::vector<NotifyStruct> part;
    // With a single type the whole batch already is the part, so nothing is copied.
    if (typeIds.size() > 1) {
      for (const auto& change : batch)
        if (change.typeId == typeId) part.push_back(change);
    }
    for (uint64_t slot : slots) {
      if (slot >= _typeIdSubscriptions.size() || !_typeIdSubscriptions[slot].callback) continue;
      const ValueChangedCallback callback = _typeIdSubscriptions[slot].callback;
      callback(typeIds.size() > 1 ? part : batch);
    }
  }
  const std::vector<ValueChangedCallback> any = _anySubscriptions;
  for (const auto& callback : any) {
    if (callback) callback(batch);
  }
}

template <class Slot>
uint64_t KeyStorage::_Subscribe(std::vector<Slot>& slots, SlotIndex& index, const std::wstring& name,
                                ValueChangedCallback callback) {
  // Takes the lowest free slot, and an empty callback is what marks a slot as free. The callback
  // passed in must therefore not be empty, or the next subscriber would be given the same slot.
  uint64_t slot = 0;
  while (slot < slots.size() && slots[slot].callback) ++slot;
  if (slot == slots.size()) slots.emplace_back();
  slots[slot].callback = std::move(callback);
  _NameOf(slots[slot]) = name;
  index[name].push_back(slot);
  return slot;
}

template <class Slot>
bool KeyStorage::_Unsubscribe(std::vector<Slot>& slots, SlotIndex& index, uint64_t slot) {
  // The slot is emptied but not erased, because ids contain slot numbers and the others must stay
  // valid.
  if (slot >= slots.size()) return false;
  slots[slot].callback = nullptr;
  const std::wstring name = std::move(_NameOf(slots[slot]));
  _NameOf(slots[slot]).clear();
  const auto it = index.find(name);
  if (it == index.end()) return false;
  auto& list = it->second;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i] != slot) continue;
    // Removal by swapping changes the call order: taking 0 out of 0, 2, 5 leaves 5, 2.
    list[i] = list.back();
    list.pop_back();
    if (list.empty()) index.erase(it);
    return true;
  }
  return false;
}

uint64_t KeyStorage::SubscribeValueChangedByKey(const std::wstring& key, ValueChangedCallback callback) {
  // The remainder by 4 encodes the kind of subscription and the quotient the slot: key slot 2
  // gives 11, and 11 / 4 = 2 with remainder 3 leads back to it.
  return _Subscribe(_keySubscriptions, _keySubscriptionIndex, key, std::move(callback)) * 4 + 3;
}

uint64_t KeyStorage::SubscribeValueChangedByType(const std::wstring& typeId, ValueChangedCallback callback) {
  return _Subscribe(_typeIdSubscriptions, _typeIdSubscriptionIndex, typeId, std::move(callback)) * 4 + 1;
}

uint64_t KeyStorage::SubscribeAnyValueChanged(ValueChangedCallback callback) {
  uint64_t slot = 0;
  while (slot < _anySubscriptions.size() && _anySubscriptions[slot]) ++slot;
  if (slot == _anySubscriptions.size()) _anySubscriptions.emplace_back();
  _anySubscriptions[slot] = std::move(callback);
  // General subscriptions have remainder 0, so the first one gets id 0, which is a valid id.
  return slot * 4;
}

bool KeyStorage::UnsubscribeValueChanged(uint64_t id) {
  const uint64_t slot = id / 4;
  switch (id % 4) {
    case 0:
      if (slot >= _anySubscriptions.size() || !_anySubscriptions[slot]) return false;
      // Only free slots at the end are dropped. With slots 0, 1, 2 in use, removing 1 leaves a
      // gap; removing 2 afterwards drops both, and slot 0 keeps its id.
      _anySubscriptions[slot] = nullptr;
      while (!_anySubscriptions.empty() && !_anySubscriptions.back()) _anySubscriptions.pop_back();
      return true;
    case 1:
      return _Unsubscribe(_typeIdSubscriptions, _typeIdSubscriptionIndex, slot);
    default:
      return _Unsubscribe(_keySubscriptions, _keySubscriptionIndex, slot);
  }
}

}  // namespace Storage
