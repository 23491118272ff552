/*
 * Edits a block's element list and turns the whole block into JSON and back. Reading empties the
 * block first, then takes the elements, the plain fields, the block commands and the
 * remote-control list in that order, so a failure part-way leaves the earlier parts filled.
 * Writing leaves the block untouched and drops empty entries, so list positions may shift over a
 * round trip. The reader's fallback values have to agree with the ones at which the writer leaves
 * a member out.
 */
#include "media/element/media_elems_block.h"

#include <algorithm>

#include "media/element/internal/elem_numbers.h"
#include "media/element/internal/rmt_list.h"
#include "media/internal/json_read.h"

namespace media {

namespace {

using impl::ReadLow32;
using impl::ReadText;

// Whole milliseconds, truncated toward zero; NaN gives 0 and huge times saturate. A time read
// from milliseconds gives them back although the product may fall an ulp short.
long Milliseconds(double seconds) { return impl::SamplesOf<int64_t>(seconds, 1000.0); }

// An integer of 1234 gives 1.234. A missing key gives 0, and so does a number stored as a double,
// such as 1234.0.
double Seconds(const JSON::Value& in, std::wstring_view key) {
  return static_cast<double>(in.TryGet<long>(key, 0L)) * 0.001;
}

// One entry as an object, more as an array of the non-empty ones, each written by `write`.
template <class T, class Write>
void WriteList(JSON::Value& out, const std::vector<std::shared_ptr<T>>& list, Write write) {
  // The size counts empty entries too: a lone empty entry becomes `{}`, while one element beside
  // an empty entry becomes an array of one.
  if (list.size() == 1) {
    out.SetTypeObject();
    if (list[0]) write(*list[0], out);
    return;
  }
  out.SetTypeArray();
  // Counted apart from the list position so that empty entries leave no gap: A, empty, B fills
  // slots 0 and 1, and B comes back at index 1 instead of 2.
  size_t slot = 0;
  for (const auto& item : list)
    if (item) write(*item, out[slot++]);
}

}  // namespace

// Brings the data fields back to their initial values. SetFromJson relies on this, so a field
// added to the class needs a reset here too, or an old value could survive a read that fails
// early.
void MediaElemsBlock::Clear() {
  _dbId = 0;
  _name.clear();
  _fileName.clear();
  _type = MediaElemBlockTypeInvalid;
  _elems.clear();
  _commands.clear();
  _rmt.clear();
  _flags = 0;
  // Gives up only this block's reference; a caller that still shares the value keeps it.
  _valStorage.reset();
  _plannedBegin = _plannedDuration = _realSize = _deltaMin = _deltaMax = 0;
  _dateTime = 0;
  _retrChanNum = 0;
  _retrFlags = 0;
  _dbTimestamp = 0;
  _scheduleId = 0;
  _behaviour = MediaElemBlockBehaviourUnknown;
  // A fresh Carried puts PListType back to 1, not 0.
  _carried = Carried();
}

// An index past the end and an empty entry both give an empty pointer; compare with
// GetMediaElemsSize to tell them apart.
std::shared_ptr<MediaElem> MediaElemsBlock::GetMediaElem(size_t index) const {
  return index < _elems.size() ? _elems[index] : nullptr;
}

// The first match wins when ids repeat. The result points at this block without owning it, and its
// index holds only until the list changes.
BlockElemPosition MediaElemsBlock::FindMediaElemByInBlockId(uint32_t id) const {
  const auto it = std::find_if(_elems.begin(), _elems.end(),
                               [id](const auto& e) { return e && e->GetInBlockId() == id; });
  return {this, it == _elems.end() ? nullptr : *it, static_cast<size_t>(it - _elems.begin())};
}

// The position is clamped to the size: index 10 in a list of three inserts at 3, which appends.
void MediaElemsBlock::InsertMediaElem(uint32_t index, const std::shared_ptr<MediaElem>& elem) {
  _elems.insert(_elems.begin() + std::min<size_t>(index, _elems.size()), elem);
}

void MediaElemsBlock::RemoveMediaElem(uint32_t index) {
  if (index < _elems.size()) _elems.erase(_elems.begin() + index);
}

// The predicate is handed the empty entries as well, so it must test the pointer before using it.
void MediaElemsBlock::RemoveAll(std::function<bool(const std::shared_ptr<MediaElem>&)> pred) {
  std::erase_if(_elems, pred);
}

void MediaElemsBlock::GetToJson(JSON::Value& out) const {
  const Carried& c = _carried;
  // The caller may pass a value that already holds an array or the members of another block.
  out.Clear();
  out[L"BlockID"] = _dbId;
  out[L"Name"] = _name;
  out[L"FileName"] = _fileName;
  out[L"Type"] = static_cast<uint32_t>(_type);
  out[L"Flags"] = _flags;
  out[L"Time"] = Milliseconds(_plannedBegin);
  out[L"Size"] = Milliseconds(_plannedDuration);
  out[L"DeltaTimeMin"] = Milliseconds(_deltaMin);
  out[L"DeltaTimeMax"] = Milliseconds(_deltaMax);
  out[L"DateTime"] = static_cast<unsigned long>(_dateTime);
  // Goes out as unsigned, so the Unknown behaviour of a new block appears as 4294967295, and the
  // reader turns that number back into Unknown.
  out[L"Behaviour"] = static_cast<uint32_t>(_behaviour);
  out[L"CurId"] = c.CurId;
  out[L"LastOperId"] = c.LastOperId;
  out[L"PListType"] = c.PListType;
  out[L"RetrChanNum"] = _retrChanNum;
  out[L"RetrFlags"] = _retrFlags;
  out[L"ScheduleID"] = _scheduleId;
  out[L"BlockVersion"] = c.BlockVersion;
  out[L"BlockTimestamp"] = static_cast<unsigned long>(_dbTimestamp);
  out[L"RealBlockSize"] = Milliseconds(_realSize);
  // From here a value equal to the last argument is left out. The reader falls back to the same
  // value, so nothing is lost. PListType stays above with the members that are written regardless,
  // because its fallback is 1 and a 0 has to be visible.
  TryAddValue(out, L"JnglBtn", c.JnglBtn, 0u);
  TryAddValue<unsigned long>(out, L"LastSendTime", c.LastSendTime, 0);
  TryAddValue(out, L"DDB_FileID", c.DdbFileId, 0u);
  TryAddValue(out, L"DDB_ID", c.DdbId, 0u);
  TryAddValue(out, L"DDB_Owner", c.DdbOwner, std::wstring());
  TryAddValue<unsigned long>(out, L"CasseteStartFPS", c.CassetteStart, 0);
  TryAddValue<unsigned long>(out, L"CasseteLengthFPS", c.CassetteLength, 0);
  TryAddValue(out, L"Media", c.Media, std::wstring());
  TryAddValue(out, L"Template", c.Template, std::wstring());
  TryAddValue(out, L"Comment", c.Comment, std::wstring());
  TryAddValue(out, L"Description", c.Description, std::wstring());
  TryAddValue(out, L"RepeatScheduleName", c.RepeatScheduleName, std::wstring());
  TryAddValue(out, L"RepeatIntervalBegin", c.RepeatIntervalBegin, 0u);
  _WriteLists(out);
  if (_valStorage) out[L"ValStorage"] = *_valStorage;
}

// An empty list writes no key at all, which the reader takes as an empty list.
void MediaElemsBlock::_WriteLists(JSON::Value& out) const {
  if (!_elems.empty())
    WriteList(out[L"ELEM"], _elems, [](const MediaElem& e, JSON::Value& v) { e.GetToJson(v); });
  if (!_commands.empty())
    WriteList(out[L"CmdArr"][L"BlkCmd"], _commands,
              [](const BlockCmd& cmd, JSON::Value& v) { cmd.GetToJson(v); });
  if (!_rmt.empty()) RmtListToJson(out, _rmt);
}

bool MediaElemsBlock::SetFromJson(const JSON::Value& in) {
  // Comes before the kind check, so a value that is not an object still leaves the block empty.
  Clear();
  if (in.Type() != JSON::Object) return false;
  // A member the JSON layer cannot look into ends the read as a failure, never the caller.
  try {
    // The result is kept instead of returned at once, so a bad element does not stop the remaining
    // fields from being read.
    const bool elemsRead = _ReadElems(in);
    _ReadScalars(in);
    // A bad command ends the read here, before the remote-control list is touched.
    if (!_ReadCommands(in) || !impl::ReadRmtList(in, _rmt)) return false;
    // A missing "Type" reads as 0, the invalid type, so it fails just like an explicit 0.
    return elemsRead && _type != MediaElemBlockTypeInvalid;
  } catch (const JSON::Exception&) {
    return false;
  }
}

bool MediaElemsBlock::_ReadElems(const JSON::Value& in) {
  const JSON::Value* list = in.Find(L"ELEM");
  if (list == nullptr) return true;
  size_t count = 0;
  // The writer stores a single element as a bare object, so that form counts as a list of one.
  if (list->Type() == JSON::Object) count = 1;
  else if (list->Type() == JSON::Array) count = list->ArraySize();
  else return false;
  bool ok = true;
  for (size_t i = 0; i < count; ++i) {
    // Takes the whole block and a position, not the item. A failed element is stored as an empty
    // entry, which keeps the later ones at their JSON index.
    _elems.push_back(CreateMediaElemObject(in, i));
    ok = ok && _elems.back() != nullptr;
  }
  return ok;
}

void MediaElemsBlock::_ReadScalars(const JSON::Value& in) {
  using impl::KeyOrLegacy;
  Carried& c = _carried;
  _dbId = in.TryGet<uint32_t>(L"BlockID", 0u);
  _name = ReadText(in, L"Name");
  _fileName = ReadText(in, L"FileName");
  if (const JSON::Value* store = in.Find(L"ValStorage"))
    _valStorage = std::make_shared<JSON::Value>(*store);
  // Without a "Behaviour" member this gives MediaElemBlockBehaviourBroadCast, replacing the
  // Unknown that Clear had set.
  _behaviour = static_cast<MediaElemBlockBehaviour>(ReadLow32(in, L"Behaviour"));
  _type = static_cast<MediaElemBlockType>(in.TryGet<uint32_t>(L"Type", 0u));
  _flags = in.TryGet<uint32_t>(L"Flags", 0u);
  _plannedBegin = Seconds(in, L"Time");
  _plannedDuration = Seconds(in, L"Size");
  _realSize = Seconds(in, L"RealBlockSize");
  _deltaMin = Seconds(in, L"DeltaTimeMin");
  _deltaMax = Seconds(in, L"DeltaTimeMax");
  _dateTime = in.TryGet<unsigned long>(L"DateTime", 0UL);
  _retrChanNum = in.TryGet<uint32_t>(L"RetrChanNum", 0u);
  _retrFlags = in.TryGet<uint32_t>(L"RetrFlags", 0u);
  _dbTimestamp = in.TryGet<unsigned long>(L"BlockTimestamp", 0UL);
  _scheduleId = in.TryGet<uint32_t>(L"ScheduleID", 0u);
  c.BlockVersion = in.TryGet<uint32_t>(L"BlockVersion", 0u);
  c.CurId = in.TryGet<uint32_t>(L"CurId", 0u);
  c.LastOperId = ReadText(in, L"LastOperId");
  // The fallback of 1 matches the initial value in Carried; change both together.
  c.PListType = in.TryGet<uint32_t>(L"PListType", 1u);
  c.JnglBtn = in.TryGet<uint32_t>(L"JnglBtn", 0u);
  c.LastSendTime = in.TryGet<unsigned long>(L"LastSendTime", 0UL);
  // The keys this block's writer uses first, then those of older writers.
  c.DdbFileId = in.TryGet<uint32_t>(KeyOrLegacy(in, L"DDB_FileID", L"DdbFileID"), 0u);
  c.DdbId = in.TryGet<uint32_t>(KeyOrLegacy(in, L"DDB_ID", L"DdbID"), 0u);
  c.DdbOwner = ReadText(in, KeyOrLegacy(in, L"DDB_Owner", L"DdbOwner"));
  c.CassetteLength = in.TryGet<unsigned long>(L"CasseteLengthFPS", 0UL);
  c.CassetteStart = in.TryGet<unsigned long>(L"CasseteStartFPS", 0UL);
  c.Media = ReadText(in, L"Media");
  c.Template = ReadText(in, KeyOrLegacy(in, L"Template", L"TemplateName"));
  c.Comment = ReadText(in, L"Comment");
  c.Description = ReadText(in, L"Description");
  c.RepeatScheduleName = ReadText(in, L"RepeatScheduleName");
  c.RepeatIntervalBegin = ReadLow32(in, L"RepeatIntervalBegin");
}

bool MediaElemsBlock::_ReadCommands(const JSON::Value& in) {
  const JSON::Value* arr = in.Find(L"CmdArr");
  if (arr == nullptr) return true;
  if (arr->Type() != JSON::Object) return false;
  const JSON::Value* list = arr->Find(L"BlkCmd");
  if (list == nullptr) return true;
  if (list->Type() == JSON::Object) {
    _commands.push_back(CreateBlockCmdObject(*list));
    return true;
  }
  if (list->Type() != JSON::Array) return true;
  // Sized up front, so entries not reached stay empty. With an object, a string and an object, the
  // first is filled, the string ends the read, and the list keeps three entries of which the
  // writer puts out one.
  _commands.resize(list->ArraySize());
  for (size_t i = 0; i < list->ArraySize(); ++i) {
    const JSON::Value& item = (*list)[i];
    if (item.Type() == JSON::Object) _commands[i] = CreateBlockCmdObject(item);
    else if (item.Type() != JSON::Undefined) return false;  // later items stay empty
  }
  return true;
}

}  // namespace media
