#include "redundancy/redundancy_storage_sync.h"

#include <iterator>
#include <memory_resource>
#include <string_view>
#include <unordered_set>

#include "base/string_format.h"
#include "core/redundancy_config.h"
#include "diag/environment.h"
#include "redundancy/redundancy_state_controller.h"

namespace Redundancy {

namespace {

// Each server keeps its own pair configuration, running state and brain configuration.
// Asked for every item of a copy: the names' lengths are measured once.
bool IsFixedKey(std::wstring_view text) {
  static const std::wstring_view fixed[] = {ServerRedundancyConfigTypeId, ServerOperationStateTypeId,
                                            Core::BaseBrainConfigTypeId};
  for (const auto name : fixed) {
    if (text == name) return true;
  }
  return false;
}

// The verdict of the last type id asked: a copy holds long runs of one type.
class TypeVerdict {
 public:
  explicit TypeVerdict(const RedundancyStorageSynchroController& sync) : _sync(sync) {}
  bool operator()(const std::wstring& typeId) {
    if (!_asked || typeId != _last) {
      _asked = true;
      _last = typeId;
      _copied = _sync._FilterStorageItem(typeId);
    }
    return _copied;
  }

 private:
  const RedundancyStorageSynchroController& _sync;
  std::wstring _last;
  bool _asked = false;
  bool _copied = false;
};

}  // namespace

RedundancyStorageSynchroController::RedundancyStorageSynchroController(Core::BaseBrain& brain,
                                                                       RedundancyStateController& controller)
    : _brain(brain), _log(Environment()->DebugLog()), _controller(controller) {
  _brain.AddEventHandler(Sync::EvBrainStarted, [this](const Sync::Event&) { _Init(); });
  _Log(1, L"Created");
}

RedundancyStorageSynchroController::~RedundancyStorageSynchroController() {
  // The store outlives the controllers: a later change must not reach a destroyed object.
  if (_subscribed) _brain.GetStorage()->UnsubscribeValueChanged(_subscription);
  _Log(1, L"Destroyed");
}

void RedundancyStorageSynchroController::_Log(int level, const std::wstring& text) const {
  if (_log && _log->GetLogLevel() >= level) _log->LogRecord(_prefix + text);
}

void RedundancyStorageSynchroController::_Init() {
  _Log(2, L"Init");
  if (_subscribed) return;
  _subscribed = true;
  _subscription = _brain.GetStorage()->SubscribeAnyValueChanged(
      [this](const std::vector<Storage::NotifyStruct>& changes) { _HandleAnySelfStorageValueChanged(changes); });
}

bool RedundancyStorageSynchroController::_FilterStorageItem(const std::wstring& typeId) const {
  return !IsFixedKey(typeId) && _controller.GetExcludedTypeIds().count(typeId) == 0;
}

void RedundancyStorageSynchroController::_HandleAnySelfStorageValueChanged(const std::vector<Storage::NotifyStruct>& changes) {
  if (_applying) return;  // our own writes of a received copy
  std::vector<Storage::NotifyStruct> copy;
  for (const auto& change : changes) {
    if (!_FilterStorageItem(change.typeId)) continue;
    Storage::NotifyStruct item;
    item.typeId = change.typeId;
    item.key = change.key;
    item.newValue = change.newValue;
    copy.push_back(std::move(item));
  }
  if (!copy.empty()) _controller._NotifySelfStoragesChanged(copy);
}

void RedundancyStorageSynchroController::_SendWholePeerStorageUpdate() {
  std::vector<Storage::NotifyStruct> list;
  list.reserve(1000);
  _brain.GetStorage()->ForEach([&](const std::wstring& key, std::shared_ptr<const Storage::ValueBase> value) {
    if (value && _FilterStorageItem(value->GetTypeId())) {
      Storage::NotifyStruct item;
      item.typeId = value->GetTypeId();
      item.key = key;
      item.newValue = std::move(value);
      list.push_back(std::move(item));
    }
    return true;
  });
  // Sent even when empty: the copy carries the data set identity a new Standby needs.
  _controller._SendStorageUpdateToPeer(list, true);
}

bool RedundancyStorageSynchroController::_MayApply(const Storage::NotifyStruct& item, bool copiedType,
                                                  const std::unordered_set<std::wstring>& keptHere) const {
  return !item.key.empty() && copiedType && !IsFixedKey(item.key) && keptHere.count(item.key) == 0;
}

void RedundancyStorageSynchroController::_SaveChangedPeerStorageItems(const std::vector<Storage::NotifyStruct>& items,
                                                                      bool whole,
                                                                      const std::set<std::wstring>& unreadableKeys) {
  std::unordered_set<std::wstring> keptHere;
  std::vector<Storage::SetValuesArgItem> leftOver;
  auto& store = *_brain.GetStorage();
  TypeVerdict copied(*this);
  if (whole) {
    // Freed at once: a copy names thousands of keys.
    std::pmr::monotonic_buffer_resource arena;
    std::pmr::unordered_set<std::wstring_view> named(&arena);
    named.reserve(items.size());
    for (const auto& item : items) named.insert(item.key);
    // One pass over the own values instead of a look-up per item: a copy holds thousands.
    store.ForEach([&](const std::wstring& key, std::shared_ptr<const Storage::ValueBase> value) {
      if (!value) return true;
      if (!copied(value->GetTypeId())) {
        keptHere.insert(key);
      } else if (named.count(key) == 0) {
        // A named key is never deleted as left over, even when its item is not applied: a value
        // that did not read must not count as absent.
        leftOver.push_back({key, nullptr});
      }
      return true;
    });
  } else {
    // A change names few keys: a look-up each, not a walk over every value held.
    for (const auto& item : items) {
      const auto value = store.GetAnyTypeValue(item.key);
      if (value && !copied(value->GetTypeId())) keptHere.insert(item.key);
    }
  }
  std::vector<Storage::SetValuesArgItem> writes;
  writes.reserve(items.size() + leftOver.size());
  size_t skipped = 0;
  size_t unreadable = 0;
  for (const auto& item : items) {
    if (unreadableKeys.count(item.key) != 0) {
      ++unreadable;
    } else if (_MayApply(item, copied(item.typeId), keptHere)) {
      writes.push_back({item.key, item.newValue});
    } else {
      ++skipped;
    }
  }
  std::move(leftOver.begin(), leftOver.end(), std::back_inserter(writes));
  if (unreadable != 0)
    _Log(0, wstring_format(L"%zu unreadable item(s) from peer: their keys are left as they are", unreadable));
  if (skipped != 0)
    _Log(0, wstring_format(L"%zu item(s) from peer skipped: not copied values, or kept by this server", skipped));
  _applying = true;
  store.SetValues(std::move(writes),
                  Storage::OperationInfo::CreateSystem(whole ? L"Standby reset" : L"Standby update"));
  _applying = false;
}

}  // namespace Redundancy
