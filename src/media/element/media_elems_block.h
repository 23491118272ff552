// media_elems_block.h
//
// An element block: the unit in which a broadcast schedule places media elements. An ordered
// list of elements under one block type with a behaviour, planned and real timing,
// retransmission settings, block commands, remote-control commands and an opaque stored value.
// Editors and players exchange it as JSON; the database service stores that text as a schedule
// block's content ({"root": block}) and reads "ELEM", "DDB_Owner" and "DDB_ID" from it.
//
//   media::MediaElemsBlock block;
//   if (!block.SetFromJson(json)) { ... }          // partly read: the fields before the fault
//   JSON::Value out;
//   block.GetToJson(out);
//
// A block has no lock: one thread at a time. Flags, times and identities are carried as they
// are; the block checks only that its type is not 0 after reading.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json_value.h"
#include "diag/usage_counters.h"
#include "media/element/block_cmd.h"
#include "media/element/media_elem.h"
#include "media/element/rmt_elem.h"
#include "media/library_init.h"

namespace media {

class MediaElemsBlock;

// Where FindMediaElemByInBlockId found an element; no element and index = count on a miss.
struct BlockElemPosition {
  const MediaElemsBlock* block = nullptr;
  std::shared_ptr<MediaElem> elem;
  size_t index = 0;
};

class MediaElemsBlock : private impl::LibraryInitTerm {
 public:
  MediaElemsBlock() = default;
  virtual ~MediaElemsBlock() = default;

  void Clear();

  uint32_t GetDbId() const { return _dbId; }
  void SetDbId(uint32_t id) { _dbId = id; }
  const std::wstring& GetName() const { return _name; }
  const std::wstring& GetFileName() const { return _fileName; }
  void SetFileName(const std::wstring& name) { _fileName = name; }
  MediaElemBlockType GetBlockType() const { return _type; }
  void SetBlockType(MediaElemBlockType type) { _type = type; }
  MediaElemBlockBehaviour GetBlockBehaviour() const { return _behaviour; }
  void SetBlockBehaviour(MediaElemBlockBehaviour behaviour) { _behaviour = behaviour; }
  MediaElemBlockFlags GetBlockFlags() const { return _flags; }
  void SetBlockFlags(MediaElemBlockFlags flags) { _flags = flags; }
  // Every bit of f set / no bit of f set.
  bool BlockFlagIsSet(MediaElemBlockFlags f) const { return (_flags & f) == f; }
  bool BlockFlagIsClr(MediaElemBlockFlags f) const { return (_flags & f) == 0; }
  // Shared with the caller, not copied.
  std::shared_ptr<JSON::Value> GetValStorage() const { return _valStorage; }
  void SetValStorage(std::shared_ptr<JSON::Value> store) { _valStorage = std::move(store); }

  double GetPlannedBlockBeginSec() const { return _plannedBegin; }
  void SetPlannedBlockBeginSec(double s) { _plannedBegin = s; }
  double GetPlannedBlockDurationSec() const { return _plannedDuration; }
  void SetPlannedBlockDurationSec(double s) { _plannedDuration = s; }
  double GetRealBlockSizeSec() const { return _realSize; }
  void SetRealBlockSizeSec(double s) { _realSize = s; }
  double GetDeltaTimeMinSec() const { return _deltaMin; }
  void SetDeltaTimeMinSec(double s) { _deltaMin = s; }
  double GetDeltaTimeMaxSec() const { return _deltaMax; }
  void SetDeltaTimeMaxSec(double s) { _deltaMax = s; }
  uint64_t GetDateTime() const { return _dateTime; }
  void SetDateTime(uint64_t value) { _dateTime = value; }
  uint32_t GetRetrChanNum() const { return _retrChanNum; }
  void SetRetrChanNum(uint32_t value) { _retrChanNum = value; }
  BlockRetrFlags GetBlockRetrFlags() const { return _retrFlags; }
  void SetBlockRetrFlags(BlockRetrFlags flags) { _retrFlags = flags; }
  uint64_t GetDbTimestamp() const { return _dbTimestamp; }
  void SetDbTimestamp(uint64_t value) { _dbTimestamp = value; }
  uint32_t GetScheduleID() const { return _scheduleId; }
  void SetScheduleID(uint32_t id) { _scheduleId = id; }

  // Entries may be empty: they are counted, moved and removed, never written or found.
  size_t GetMediaElemsSize() const { return _elems.size(); }
  std::shared_ptr<MediaElem> GetMediaElem(size_t index) const;
  BlockElemPosition FindMediaElemByInBlockId(uint32_t id) const;
  void AddMediaElem(const std::shared_ptr<MediaElem>& elem) { _elems.push_back(elem); }
  // Before the entry at index; past the end appends.
  void InsertMediaElem(uint32_t index, const std::shared_ptr<MediaElem>& elem);
  void RemoveMediaElem(uint32_t index);
  void RemoveAll(std::function<bool(const std::shared_ptr<MediaElem>&)> pred);
  void ClearMediaElems() { _elems.clear(); }

  // `out` is replaced. Times are written as whole milliseconds.
  void GetToJson(JSON::Value& out) const;
  // Clears, then reads everything it can. False for a non-object, an "ELEM" that is neither
  // object nor array, an element that fails, a "CmdArr"/"BlkCmd"/"RMT" of the wrong kind, or a
  // block type of 0; the fields read before stay.
  bool SetFromJson(const JSON::Value& in);

 private:
  // Fields only the JSON form reaches.
  struct Carried {
    uint32_t BlockVersion = 0, CurId = 0, PListType = 1, JnglBtn = 0, DdbFileId = 0, DdbId = 0,
             RepeatIntervalBegin = 0;
    uint64_t LastSendTime = 0, CassetteLength = 0, CassetteStart = 0;
    std::wstring LastOperId, DdbOwner, Media, Template, Comment, Description,
        RepeatScheduleName;
  };

  bool _ReadElems(const JSON::Value& in);
  void _ReadScalars(const JSON::Value& in);
  bool _ReadCommands(const JSON::Value& in);
  void _WriteLists(JSON::Value& out) const;

  cmn::UsageCounter<MediaElemsBlock> _usage{"MediaElemsBlock"};
  uint32_t _dbId = 0;
  std::wstring _name;
  std::wstring _fileName;
  MediaElemBlockType _type = MediaElemBlockTypeInvalid;
  std::vector<std::shared_ptr<MediaElem>> _elems;
  std::vector<std::shared_ptr<BlockCmd>> _commands;
  RmtList _rmt;
  MediaElemBlockFlags _flags = 0;
  std::shared_ptr<JSON::Value> _valStorage;
  double _plannedBegin = 0;
  double _plannedDuration = 0;
  double _realSize = 0;
  double _deltaMin = 0;
  double _deltaMax = 0;
  uint64_t _dateTime = 0;
  uint32_t _retrChanNum = 0;
  BlockRetrFlags _retrFlags = 0;
  uint64_t _dbTimestamp = 0;
  uint32_t _scheduleId = 0;
  MediaElemBlockBehaviour _behaviour = MediaElemBlockBehaviourUnknown;
  Carried _carried;
};

}  // namespace media
