// media_elem.h
//
// One entry of a playlist block: a sound, pause or video element with the file it plays, its
// catalogue and planning data, marking, metadata, remote-control commands, rotation and zone
// rules, user attributes and JSON stores kept verbatim. Players and editors exchange it as the
// element entry of the block JSON ("FONO_INFO" and the rest); the database keeps it as
// columns read through the caller's loader and written as a column map.
//
//   auto elem = media::CreateMediaElemObject(block, 2);   // entry 2 of block["ELEM"]
//   JSON::Value entry;
//   elem->GetToJson(entry);
//   media::DbValuesMap columns = elem->GetValuesMap();    // with "nc_root" and its MD5
//
// An element is used by one thread at a time; its shared parts are not locked.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_value.h"
#include "diag/usage_counters.h"
#include "media/element/db_elem_loader.h"
#include "media/element/elem_marking.h"
#include "media/element/elem_types.h"
#include "media/element/media_metadata.h"
#include "media/element/rmt_elem.h"
#include "media/element/rotation_rules.h"
#include "media/element/user_attribute.h"
#include "media/library_init.h"

namespace media {
class IMediaFile;
class IMediaSourceWithMarking;
struct MediaElemPlayParams;
}  // namespace media

namespace media {

using UserAttributeMap = std::map<std::wstring, std::shared_ptr<UserAttribute>>;

struct MediaElemCarried {
  std::wstring SourceComp, BeatPerMinute, AvailableMeasure, OwnerName, CDId, LcCode, Publisher,
      Rds, ID_Number, DecroId, SubjText, DDB_Owner, BackupTapeName;
  uint32_t Runtime = 0, PlanStartTime = 0, StartTime = 0, StopTime = 0, PrimaryCat = 0,
           State = 0, CDTrackId = 0, RuntimePriority = 0, Version = 0, ProtyagFirst = 0,
           ProtyagLast = 0, CasseteStartFPS = 0, CasseteLengthFPS = 0, DDB_ID = 0,
           TextSizeMs = 0, CRC32 = 0, BackupTimeCode = 0, BackupLength = 0;
  int32_t JnglBtn = 0, RadioID = 0, RemoteCmd = 0, KeyFrame = 0, LeftRightCh = 0;
  uint64_t LastAirStartTime = 0, DdbTmStamp = 0;
  bool VersionIsNull = false, Deleted = false;
};

namespace impl {
// Every scalar field of the element, read and written in the JSON entry and the stored row by
// one table (media_elem_fields.cpp). The element inherits them as its private members.
struct MediaElemFields : MediaElemCarried {
  MediaElemType _elemType = MediaElemTypeInvalid;
  MediaElemCmd _cmd = 0;
  MediaElemCmd2 _cmd2 = 0;
  uint32_t _size = 0;
  uint32_t _inBlockId = 0;
  std::wstring _sourceFile;
  uint64_t _dbModifyDt = 0;
  uint64_t _maxTmStamp = 0;
  std::wstring _filePath;
  PhonoElemType _phonoType = PhonoElemTypeUndefined;
  uint32_t _dbId = 0;
};
}  // namespace impl

class MediaElem : private impl::LibraryInitTerm, private impl::MediaElemFields {
 public:
  MediaElem() { Clear(); }
  explicit MediaElem(const std::wstring& filePath) { _filePath = filePath; }
  MediaElem(const MediaElem&) = delete;
  MediaElem& operator=(const MediaElem&) = delete;
  virtual ~MediaElem() = default;

  MediaElemType GetElemType() const { return _elemType; }
  void SetElemType(MediaElemType type) { _elemType = type; }
  MediaElemCmd GetCmd() const { return _cmd; }
  void SetCmd(MediaElemCmd cmd) { _cmd = cmd; }
  MediaElemCmd2 GetCmd2() const { return _cmd2; }
  void SetCmd2(MediaElemCmd2 cmd) { _cmd2 = cmd; }
  bool IsRetrElem() const { return (_cmd2 & kMediaElemCmd2Retranslation) != 0; }
  // Planned duration in ms ("Size"); both pairs read and write the one field.
  uint32_t GetSize() const { return _size; }
  void SetSize(uint32_t ms) { _size = ms; }
  uint32_t GetPlanDuration() const { return _size; }
  void SetPlanDuration(uint32_t ms) { _size = ms; }
  uint32_t GetInBlockId() const { return _inBlockId; }
  void SetInBlockId(uint32_t id) { _inBlockId = id; }
  const std::wstring& GetSourceFilePath() const { return _sourceFile; }
  void SetSourceFilePath(const std::wstring& path) { _sourceFile = path; }
  uint64_t GetDbModifyDt() const { return _dbModifyDt; }
  void SetDbModifyDt(uint64_t value) { _dbModifyDt = value; }
  uint64_t GetMaxTmStamp() const { return _maxTmStamp; }
  void SetMaxTmStamp(uint64_t value) { _maxTmStamp = value; }
  const std::wstring& GetFilePath() const { return _filePath; }
  void SetFilePath(const std::wstring& path) { _filePath = path; }
  PhonoElemType GetPhonoType() const { return _phonoType; }
  void SetPhonoType(PhonoElemType type) { _phonoType = type; }
  uint32_t GetDbId() const { return _dbId; }
  void SetDbId(uint32_t id) { _dbId = id; }

  std::shared_ptr<IMediaMetadata> GetMetadata() const { return _metadata; }
  void SetMetadata(std::shared_ptr<IMediaMetadata> metadata) { _metadata = std::move(metadata); }
  std::shared_ptr<IMediaElemMarking> GetMarking() const { return _marking; }
  void SetMarking(std::shared_ptr<IMediaElemMarking> marking) { _marking = std::move(marking); }
  std::shared_ptr<JSON::Value> GetValStorage() const { return _valStorage; }
  void SetValStorage(std::shared_ptr<JSON::Value> store) { _valStorage = std::move(store); }
  std::shared_ptr<PhonoRotatorInfo> GetRotatorInfo() const { return _rotator; }
  void SetRotatorInfo(std::shared_ptr<PhonoRotatorInfo> info) { _rotator = std::move(info); }
  std::shared_ptr<MediaZoneInfo> GetZoneInfo() const { return _zones; }
  void SetZoneInfo(std::shared_ptr<MediaZoneInfo> info) { _zones = std::move(info); }
  const RmtList& GetRmtList() const { return _rmt; }
  void SetRmtList(const RmtList& list) { _rmt = list; }
  const UserAttributeMap& GetUserAttributes() const { return _userAttributes; }
  void SetUserAttributes(const UserAttributeMap& attributes) { _userAttributes = attributes; }
  // Replaces an attribute of the same name.
  void AddUserAttribute(std::shared_ptr<UserAttribute> attribute);

  // Fields the library only carries, reached by their JSON or column names.
  using Carried = MediaElemCarried;
  Carried& Fields() { return *this; }
  const Carried& Fields() const { return *this; }

  // The stores kept verbatim under their own keys: "ValStorage" has its accessors above.
  enum class Store { ExtendedFields, AudioFormat, VideoFormat, AudioQualityResults };
  std::shared_ptr<JSON::Value> GetStore(Store which) const;
  void SetStore(Store which, std::shared_ptr<JSON::Value> store);

  // ---- The element's media file: facts read by LoadFileInfo, opening for playback.
  double GetSourceDuration() const { return _sourceDuration; }
  uint64_t GetSourceByteSize() const { return _sourceByteSize; }
  uint64_t GetSourceLastWrite() const { return _sourceLastWrite; }
  std::vector<std::wstring> GetSourceAudioFmtString() const { return _sourceAudioFmt; }
  std::vector<std::wstring> GetSourceVideoFmtString() const { return _sourceVideoFmt; }
  // False, with nothing changed, when no reader accepts the file.
  bool LoadFileInfo();
  std::shared_ptr<IMediaFile> OpenOriginalMediaFile() const;
  // The marked range of the file as a source; empty on failure.
  std::shared_ptr<IMediaSourceWithMarking> OpenMediaElemForPlayback(const MediaElemPlayParams& params) const;

  // The marking's duration in seconds, else the planned "Size" in seconds.
  double GetRealOrPlannedDuration() const;

  // Everything back to 0, false, empty; every shared part released.
  void Clear();

  // The element entry of the block JSON; `out` is replaced.
  void GetToJson(JSON::Value& out) const;
  // Clears, then reads doc["ELEM"] (an object) or doc["ELEM"][index] (an array). True for a
  // doc without "ELEM"; false for a bad entry, a member of the wrong kind (what was read
  // stays) or an element type of 0.
  bool SetFromJson(const JSON::Value& doc, unsigned long index);
  // The step of SetFromJson that reads the element's own fields from one entry.
  bool _SetOurFieldsFromJsonVAskBlock(const JSON::Value& entry);

  // Adds the row's columns; fields without a column keep their values.
  void SetFromDb(std::shared_ptr<IDbMediaElemLoader> loader);
  // The columns to store, with "nc_root" (the stores and envelope) and "nc_root_md5". A part
  // the element lacks (metadata, marking, rotation rules) adds no columns.
  DbValuesMap GetValuesMap() const;

 private:
  bool _ReadEntry(const JSON::Value& entry);
  bool _ReadStores(const JSON::Value& entry);
  bool _ReadUserAttributes(const JSON::Value& entry);
  bool _ReadRules(const JSON::Value& fono);
  void _WriteStores(JSON::Value& out) const;
  // The scalar fields and "FONO_INFO" with its rules.
  void _WriteFields(JSON::Value& out) const;
  void _ReadRootDocument(IDbMediaElemLoader& row);
  JSON::Value _RootDocument() const;
  // The stores kept verbatim, by key, in reading order.
  template <class Self>
  static auto _Stores(Self& self) {
    using Slot = decltype(&self._valStorage);
    auto at = [&self](Store which) { return &self._stores[static_cast<size_t>(which)]; };
    return std::array<std::pair<const wchar_t*, Slot>, 5>{{
        {L"ValStorage", &self._valStorage},
        {L"ExtendedFields", at(Store::ExtendedFields)},
        {L"AudioFormat", at(Store::AudioFormat)},
        {L"VideoFormat", at(Store::VideoFormat)},
        {L"AudioQualityResults", at(Store::AudioQualityResults)},
    }};
  }

  cmn::UsageCounter<MediaElem> _usage{"MediaElem"};

  double _sourceDuration = 0;
  uint64_t _sourceByteSize = 0;
  uint64_t _sourceLastWrite = 0;
  std::vector<std::wstring> _sourceAudioFmt, _sourceVideoFmt;

  std::shared_ptr<IMediaMetadata> _metadata;
  std::shared_ptr<IMediaElemMarking> _marking;
  std::shared_ptr<JSON::Value> _valStorage;
  std::shared_ptr<JSON::Value> _stores[4];
  std::shared_ptr<PhonoRotatorInfo> _rotator;
  std::shared_ptr<MediaZoneInfo> _zones;
  RmtList _rmt;
  UserAttributeMap _userAttributes;
};

std::shared_ptr<MediaElem> CreateMediaElemObject();
// Empty when SetFromJson(doc, index) fails.
std::shared_ptr<MediaElem> CreateMediaElemObject(const JSON::Value& doc, unsigned long index);

// Sets json[key] to value unless it equals the default.
template <class T>
void TryAddValue(JSON::Value& json, std::wstring_view key, const T& value, T dflt) {
  if (value != dflt) json[key] = value;
}

}  // namespace media
