#include "media/element/media_elem.h"

#include <utility>

#include "media/internal/json_read.h"
#include "media/element/internal/rmt_list.h"

namespace media {

namespace {

using impl::ReadLow32;
using impl::ReadText;

const std::wstring kEmpty;

// A member that must be an object when present: null when missing, false when of another kind.
bool FindObject(const JSON::Value& json, std::wstring_view key, const JSON::Value*& found) {
  found = json.Find(key);
  return found == nullptr || found->Type() == JSON::Object;
}

// The metadata's further texts live in "ValStorage"/"MediaMetadata". The metadata skips them
// in an entry without "FONO_STRING_INFO", but the writer always writes that member, so texts it
// cannot read would make the written entry unreadable: they are refused on the first read.
bool FurtherTextsReadable(const JSON::Value& valStorage) {
  const JSON::Value* texts = valStorage.Find(L"MediaMetadata");
  if (texts == nullptr) return true;
  if (texts->Type() != JSON::Object) return false;
  bool allTexts = true;
  texts->EnumSubObjects([&allTexts](const std::wstring&, const JSON::Value& v) {
    allTexts = allTexts && v.Type() == JSON::String;
  });
  return allTexts;
}

}  // namespace

void MediaElem::AddUserAttribute(std::shared_ptr<UserAttribute> attribute) {
  if (!attribute) return;
  const std::wstring name = attribute->GetName();
  _userAttributes[name] = std::move(attribute);
}

std::shared_ptr<JSON::Value> MediaElem::GetStore(Store which) const {
  return _stores[static_cast<size_t>(which)];
}

void MediaElem::SetStore(Store which, std::shared_ptr<JSON::Value> store) {
  _stores[static_cast<size_t>(which)] = std::move(store);
}

double MediaElem::GetRealOrPlannedDuration() const {
  return _marking ? _marking->GetDuration() : _size * 0.001;
}

void MediaElem::Clear() {
  _elemType = MediaElemTypeInvalid;
  _cmd = 0;
  _cmd2 = 0;
  _size = 0;
  _inBlockId = 0;
  _sourceFile.clear();
  _dbModifyDt = 0;
  _maxTmStamp = 0;
  _filePath.clear();
  _sourceDuration = 0;
  _sourceByteSize = 0;
  _sourceLastWrite = 0;
  _sourceAudioFmt.clear();
  _sourceVideoFmt.clear();
  _phonoType = PhonoElemTypeUndefined;
  _dbId = 0;
  _carried = Carried();
  _metadata.reset();
  _marking.reset();
  _valStorage.reset();
  for (auto& store : _stores) store.reset();
  _rotator.reset();
  _zones.reset();
  _rmt.clear();
  _userAttributes.clear();
}

void MediaElem::GetToJson(JSON::Value& out) const {
  const Carried& c = _carried;
  out.Clear();
  out.SetTypeObject();
  out[L"PhonoType"] = static_cast<unsigned>(_elemType);
  out[L"Cmd"] = _cmd;
  out[L"Cmd2"] = _cmd2;
  out[L"Size"] = _size;
  out[L"ID"] = _inBlockId;
  out[L"SourceFile"] = _sourceFile;
  out[L"SourceComp"] = c.SourceComp;
  out[L"BeatPerMinute"] = c.BeatPerMinute;
  out[L"Runtime"] = c.Runtime;
  out[L"PlanStartTime"] = c.PlanStartTime;
  out[L"StartTime"] = c.StartTime;
  out[L"StopTime"] = c.StopTime;
  out[L"State"] = c.State;
  out[L"AvailableMeasure"] = c.AvailableMeasure;
  out[L"LastAirStartTime"] = static_cast<unsigned long>(c.LastAirStartTime);
  TryAddValue<unsigned long>(out, L"DB_ModifyDT", _dbModifyDt, 0);
  TryAddValue(out, L"JnglBtn", c.JnglBtn, 0);
  TryAddValue(out, L"OwnerName", c.OwnerName, kEmpty);
  TryAddValue(out, L"PrimaryCat", c.PrimaryCat, 0u);
  TryAddValue(out, L"CDId", c.CDId, kEmpty);
  TryAddValue(out, L"CDTrackId", c.CDTrackId, 0u);
  TryAddValue(out, L"LcCode", c.LcCode, kEmpty);
  TryAddValue(out, L"Publisher", c.Publisher, kEmpty);
  TryAddValue(out, L"Rds", c.Rds, kEmpty);
  _WriteFonoInfo(out[L"FONO_INFO"]);
  if (_marking) _marking->GetToJson(out);
  // The stores go first, so the metadata's further texts merge into the copied "ValStorage"
  // instead of being overwritten by it.
  _WriteStores(out);
  if (_metadata) {
    const bool madeStorage = out.Find(L"ValStorage") == nullptr;
    if (madeStorage) out[L"ValStorage"].SetTypeObject();
    _metadata->GetToJson(out);
    if (madeStorage && out[L"ValStorage"].ObjectSize() == 0) out.Delete(L"ValStorage");
  }
  if (!_rmt.empty()) RmtListToJson(out, _rmt);
  if (!_userAttributes.empty()) {
    JSON::Value& list = out[L"UserAttribs"][L"ELEM"];
    size_t i = 0;
    for (const auto& [name, attribute] : _userAttributes) {
      JSON::Value& item = _userAttributes.size() == 1 ? list : list[i++];
      item.SetTypeObject();
      if (attribute) attribute->GetToJson(item);
    }
  }
}

void MediaElem::_WriteFonoInfo(JSON::Value& fono) const {
  const Carried& c = _carried;
  fono.SetTypeObject();
  fono[L"Type"] = static_cast<unsigned>(_phonoType);
  fono[L"RuntimePriority"] = c.RuntimePriority;
  TryAddValue(fono, L"FileName", _filePath, kEmpty);
  TryAddValue(fono, L"dbID", _dbId, 0u);
  TryAddValue(fono, L"ID_Number", c.ID_Number, kEmpty);
  TryAddValue(fono, L"Version", c.Version, 0u);
  if (c.VersionIsNull) fono[L"VersionIsNull"] = 1u;
  TryAddValue(fono, L"DecroId", c.DecroId, kEmpty);
  TryAddValue(fono, L"RadioID", c.RadioID, 0);
  TryAddValue(fono, L"RemoteCmd", c.RemoteCmd, 0);
  TryAddValue(fono, L"KeyFrame", c.KeyFrame, 0);
  TryAddValue(fono, L"ProtyagFirst", c.ProtyagFirst, 0u);
  TryAddValue(fono, L"ProtyagLast", c.ProtyagLast, 0u);
  TryAddValue(fono, L"LeftRightCh", c.LeftRightCh, 0);
  TryAddValue(fono, L"CasseteStartFPS", c.CasseteStartFPS, 0u);
  TryAddValue(fono, L"CasseteLengthFPS", c.CasseteLengthFPS, 0u);
  if (_rotator) _rotator->GetToJson(fono[L"FONO_ROTATOR_INFO"]);
  if (_zones) _zones->GetToJson(fono[L"CN_ZoneInfo2"]);
}

void MediaElem::_WriteStores(JSON::Value& out) const {
  const std::pair<const wchar_t*, const std::shared_ptr<JSON::Value>*> stores[] = {
      {L"AudioFormat", &_stores[static_cast<size_t>(Store::AudioFormat)]},
      {L"VideoFormat", &_stores[static_cast<size_t>(Store::VideoFormat)]},
      {L"AudioQualityResults", &_stores[static_cast<size_t>(Store::AudioQualityResults)]},
      {L"ValStorage", &_valStorage},
      {L"ExtendedFields", &_stores[static_cast<size_t>(Store::ExtendedFields)]},
  };
  for (const auto& [key, store] : stores)
    if (*store) out[key] = **store;
}

bool MediaElem::SetFromJson(const JSON::Value& doc, unsigned long index) {
  Clear();
  if (doc.Type() != JSON::Object) return false;
  const JSON::Value* list = doc.Find(L"ELEM");
  if (list == nullptr) return true;
  if (list->Type() == JSON::Array && index >= list->ArraySize()) return false;
  const JSON::Value& entry = list->Type() == JSON::Array ? (*list)[index] : *list;
  if (entry.Type() != JSON::Object) return false;
  // Members of an unexpected kind deep inside the parts end the read, never the caller.
  try {
    return _ReadEntry(entry);
  } catch (const JSON::Exception&) {
    return false;
  }
}

bool MediaElem::_ReadEntry(const JSON::Value& entry) {
  _metadata = CreateMediaMetadataObject();
  if (!_metadata->SetFromJson(entry)) return false;
  _marking = CreateMediaElemMarkingObjectFromJsonVAskBlock(entry);
  return _SetOurFieldsFromJsonVAskBlock(entry);
}

bool MediaElem::_SetOurFieldsFromJsonVAskBlock(const JSON::Value& entry) {
  if (entry.Type() != JSON::Object) return false;
  const JSON::Value* fono = entry.Find(L"FONO_INFO");
  if (fono == nullptr || fono->Type() != JSON::Object) return false;
  Carried& c = _carried;
  _elemType = static_cast<MediaElemType>(entry.TryGet<uint32_t>(L"PhonoType", 0u));
  _cmd = entry.TryGet<uint32_t>(L"Cmd", 0u);
  _cmd2 = entry.TryGet<uint32_t>(L"Cmd2", 0u);
  _size = ReadLow32(entry, L"Size");
  _inBlockId = ReadLow32(entry, L"ID");
  _sourceFile = ReadText(entry, L"SourceFile");
  c.SourceComp = ReadText(entry, L"SourceComp");
  c.BeatPerMinute = ReadText(entry, L"BeatPerMinute");
  c.Runtime = ReadLow32(entry, L"Runtime");
  c.PlanStartTime = ReadLow32(entry, L"PlanStartTime");
  c.StartTime = ReadLow32(entry, L"StartTime");
  c.StopTime = ReadLow32(entry, L"StopTime");
  c.State = ReadLow32(entry, L"State");
  c.LastAirStartTime = entry.TryGet<unsigned long>(L"LastAirStartTime", 0UL);
  c.AvailableMeasure = ReadText(entry, L"AvailableMeasure");
  _dbModifyDt = entry.TryGet<unsigned long>(L"DB_ModifyDT", 0UL);
  c.JnglBtn = entry.TryGet<int32_t>(L"JnglBtn", 0);
  c.OwnerName = ReadText(entry, L"OwnerName");
  c.PrimaryCat = entry.TryGet<uint32_t>(L"PrimaryCat", 0u);
  c.CDId = ReadText(entry, L"CDId");
  c.CDTrackId = entry.TryGet<uint32_t>(L"CDTrackId", 0u);
  c.LcCode = ReadText(entry, L"LcCode");
  c.Publisher = ReadText(entry, L"Publisher");
  c.Rds = ReadText(entry, L"Rds");

  _filePath = ReadText(*fono, L"FileName");
  _dbId = ReadLow32(*fono, L"dbID");
  _phonoType = static_cast<PhonoElemType>(ReadLow32(*fono, L"Type"));
  c.RuntimePriority = ReadLow32(*fono, L"RuntimePriority");
  c.RadioID = fono->TryGet<int32_t>(L"RadioID", 0);
  c.RemoteCmd = fono->TryGet<int32_t>(L"RemoteCmd", 0);
  c.ID_Number = ReadText(*fono, L"ID_Number");
  c.DecroId = ReadText(*fono, L"DecroId");
  c.Version = fono->TryGet<uint32_t>(L"Version", 0u);
  c.VersionIsNull = fono->TryGet<int32_t>(L"VersionIsNull", 0) != 0;
  c.KeyFrame = fono->TryGet<int32_t>(L"KeyFrame", 0);
  c.ProtyagFirst = fono->TryGet<uint32_t>(L"ProtyagFirst", 0u);
  c.ProtyagLast = fono->TryGet<uint32_t>(L"ProtyagLast", 0u);
  c.LeftRightCh = fono->TryGet<int32_t>(L"LeftRightCh", 0);
  c.CasseteStartFPS = fono->TryGet<uint32_t>(L"CasseteStartFPS", 0u);
  c.CasseteLengthFPS = fono->TryGet<uint32_t>(L"CasseteLengthFPS", 0u);

  if (!_ReadStores(entry) || !_ReadUserAttributes(entry) || !_ReadRules(*fono)) return false;
  if (!impl::ReadRmtList(entry, _rmt)) return false;
  return _elemType != MediaElemTypeInvalid;
}

bool MediaElem::_ReadStores(const JSON::Value& entry) {
  std::shared_ptr<JSON::Value>* const targets[] = {
      &_valStorage,
      &_stores[static_cast<size_t>(Store::ExtendedFields)],
      &_stores[static_cast<size_t>(Store::AudioFormat)],
      &_stores[static_cast<size_t>(Store::VideoFormat)],
      &_stores[static_cast<size_t>(Store::AudioQualityResults)],
  };
  const wchar_t* const keys[] = {L"ValStorage", L"ExtendedFields", L"AudioFormat", L"VideoFormat",
                                 L"AudioQualityResults"};
  for (size_t i = 0; i < std::size(keys); ++i) {
    const JSON::Value* store = nullptr;
    if (!FindObject(entry, keys[i], store)) return false;
    if (store) *targets[i] = std::make_shared<JSON::Value>(*store);
  }
  return !_valStorage || FurtherTextsReadable(*_valStorage);
}

bool MediaElem::_ReadUserAttributes(const JSON::Value& entry) {
  const JSON::Value* attribs = nullptr;
  if (!FindObject(entry, L"UserAttribs", attribs)) return false;
  const JSON::Value* list = attribs ? attribs->Find(L"ELEM") : nullptr;
  if (list == nullptr) return true;
  auto add = [this](const JSON::Value& item) {
    const std::wstring name =
        item.Type() == JSON::Object ? ReadText(item, L"Name") : std::wstring();
    if (name.empty()) return false;
    if (auto it = _userAttributes.find(name); it != _userAttributes.end() && it->second)
      it->second->AddValue(item);
    else if (auto attribute = CreateUserAttribute(item))
      _userAttributes[name] = std::move(attribute);
    return true;
  };
  if (list->Type() == JSON::Object) return add(*list);
  if (list->Type() == JSON::Array)
    for (size_t i = 0; i < list->ArraySize(); ++i) add((*list)[i]);  // unnamed items skipped
  return true;
}

bool MediaElem::_ReadRules(const JSON::Value& fono) {
  const JSON::Value* rotator = nullptr;
  if (!FindObject(fono, L"FONO_ROTATOR_INFO", rotator)) return false;
  if (rotator) {
    _rotator = std::make_shared<PhonoRotatorInfo>();
    _rotator->SetFromJson(*rotator);
  }
  const JSON::Value* zones = nullptr;
  if (!FindObject(fono, L"CN_ZoneInfo2", zones)) return false;
  if (zones) {
    _zones = std::make_shared<MediaZoneInfo>();
    _zones->SetFromJson(*zones);
  }
  return true;
}

std::shared_ptr<MediaElem> CreateMediaElemObject() { return std::make_shared<MediaElem>(); }

std::shared_ptr<MediaElem> CreateMediaElemObject(const JSON::Value& doc, unsigned long index) {
  auto elem = std::make_shared<MediaElem>();
  if (!elem->SetFromJson(doc, index)) return nullptr;
  return elem;
}

}  // namespace media
