// redundancy_storage_sync.h
//
// Keeps the Standby's key store a copy of the Active's: reports own changes of copied values
// to the state controller, lists the whole copied set when the controller sends everything,
// and writes a received "storage" message into the own store in one batch.
//
//   RedundancyStorageSynchroController sync(brain, controller);   // a member of the controller
//   sync._SaveChangedPeerStorageItems(msg.GetStorageData(), msg.GetWholeStorageFlag(),
//                                     msg.GetUnreadableKeys());
//
// Brain thread only: the direct key store delivers its notifications there, synchronously.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/debug_log.h"
#include "core/base_brain.h"
#include "storage/stored_value.h"

namespace Redundancy {

class RedundancyStateController;

class RedundancyStorageSynchroController {
 public:
  RedundancyStorageSynchroController(Core::BaseBrain& brain, RedundancyStateController& controller);
  virtual ~RedundancyStorageSynchroController();
  RedundancyStorageSynchroController(const RedundancyStorageSynchroController&) = delete;
  RedundancyStorageSynchroController& operator=(const RedundancyStorageSynchroController&) = delete;

  // On brain start: subscribes to every change of the own store.
  void _Init();
  void _HandleAnySelfStorageValueChanged(const std::vector<Storage::NotifyStruct>& changes);
  void _SendWholePeerStorageUpdate();
  // Writes an accepted copy. Items the peer may not set here, and keys whose value did not
  // read, are neither written nor deleted.
  void _SaveChangedPeerStorageItems(const std::vector<Storage::NotifyStruct>& items, bool whole,
                                    const std::set<std::wstring>& unreadableKeys = {});
  // True for a value that takes part in the copy.
  bool _FilterStorageItem(const std::wstring& typeId) const;

 private:
  // A received item may be applied: its type takes part (`copiedType`), its key is none of the
  // fixed ones and is not among `keptHere`, the keys held here by values that take no part.
  bool _MayApply(const Storage::NotifyStruct& item, bool copiedType,
                 const std::unordered_set<std::wstring>& keptHere) const;
  void _Log(int level, const std::wstring& text) const;

  Core::BaseBrain& _brain;
  std::shared_ptr<IDebugLog> _log;
  std::wstring _prefix = L"RedundancyStorageSynchroController: ";
  RedundancyStateController& _controller;
  bool _applying = false;
  uint64_t _subscription = 0;
  bool _subscribed = false;
};

}  // namespace Redundancy
