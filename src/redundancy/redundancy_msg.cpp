/*
 * Turns the messages that a pair of servers exchange into JSON and back. Both directions run from
 * the base class outwards: the common envelope first, then the sender's run, then the fields of
 * the concrete message, and an error in an earlier layer ends the work at once. Missing or
 * mistyped single members are tolerated on reading, but the storage data must be an array. Stored
 * values can be written as a tree or as text, item by item, and both routes share the same
 * envelope and item code.
 */
#include "redundancy/redundancy_msg.h"

#include <exception>
#include <memory>

#include "base/utfconv.h"

namespace Network::RedundancyMsg {

// These names are the wire format: a server that used a different one would find the member
// missing in its peer's messages.
const std::wstring rjm_key_StorageGuid = L"storage-guid";
const std::wstring rjm_key_StorageGene = L"storage-generation";
const std::wstring rjm_key_ServerState = L"server-state";
const std::wstring rjm_key_StorageData = L"storage-data";
const std::wstring rjm_key_WholeStorag = L"whole-storage-flag";
const std::wstring rjm_key_SenderRun = L"sender-run";

// The default constructors pass these strings on, so no message may be built before this file's
// static initialisation has run.
const std::wstring JsonMsgRedundancy::NameString = L"redundancy";
const std::wstring JsonMsgStorage::NameString = L"storage";
const std::wstring JsonMsgGoStandby::NameString = L"go_standby";

JsonMsgFactory _globalJsonMsgFactory;

namespace {

// The recorded file and line are this helper's own, so the method name is what tells the callers
// apart.
ErrInfo Failure(const char* method, const wchar_t* text) {
  ErrInfo err(method, __FILE__, __LINE__);
  err.StrError(text);
  return err;
}

// An item with its value, or its type id and key alone when it was deleted.
void WriteItem(JSON::Value& out, const Storage::NotifyStruct& item) {
  if (item.newValue) {
    item.newValue->GetJsonValue(out, &item.key);
  } else {
    // With no value member, the reader takes the element as a deletion.
    Storage::ValueBase::GetEmptyJsonValue(out, item.typeId, item.key);
  }
}

// A member of another type counts as missing: "server-state":3 gives an empty state, not an error.
std::wstring StringOrEmpty(const JSON::Value& in, const std::wstring& key) {
  const JSON::Value* v = in.Find(key);
  return v && v->Type() == JSON::String ? static_cast<const std::wstring&>(*v) : std::wstring();
}

// Any integer, its 64 bits taken as unsigned; anything else (a double too) gives 0.
uint64_t GenerationOf(const JSON::Value& in) {
  const JSON::Value* v = in.Find(rjm_key_StorageGene);
  return v && v->Type() == JSON::Integer ? static_cast<unsigned long>(*v) : 0;
}

// An empty or malformed text leaves the identifier as it was.
void ReadGuid(const std::wstring& text, Random::UUIDdata& guid) {
  if (text.empty()) return;
  // Parsed into a local, so that a text that fails halfway cannot change the caller's identifier.
  Random::UUIDdata read;
  if (read.ReadGUID(text.c_str(), nullptr)) guid = read;
}

void WriteIdentity(JSON::Value& out, const Random::UUIDdata& guid, uint64_t generation) {
  wchar_t text[Random::UUIDdata::GetFormattedGuidSize() + 1];
  out[rjm_key_StorageGuid] = guid.FormatGUID(text);
  out[rjm_key_StorageGene] = static_cast<unsigned long>(generation);
}

}  // namespace

ErrInfo JsonMsgPeer::Serialize(JSON::Value& out) const {
  ErrInfo err = JsonMsg::Serialize(out);
  // Run 0 means "not named", so it is left out and the reader arrives at 0 by itself.
  if (err && _run != 0) out[rjm_key_SenderRun] = static_cast<unsigned long>(_run);
  return err;
}

ErrInfo JsonMsgPeer::Deserialize(const JSON::Value& in) {
  ErrInfo err = JsonMsg::Deserialize(in);
  if (!err) return err;
  const JSON::Value* run = in.Find(rjm_key_SenderRun);
  // Assigned in either case, so a reused object does not keep the run of an earlier message.
  _run = run && run->Type() == JSON::Integer ? static_cast<unsigned long>(*run) : 0;
  return err;
}

ErrInfo JsonMsgRedundancy::Serialize(JSON::Value& out) const {
  ErrInfo err = JsonMsgPeer::Serialize(out);
  if (!err) return err;
  WriteIdentity(out, _guid, _generation);
  out[rjm_key_ServerState] = _state;
  return err;
}

ErrInfo JsonMsgRedundancy::Deserialize(const JSON::Value& in) {
  ErrInfo err = JsonMsgPeer::Deserialize(in);
  if (!err) return err;
  const std::wstring guid = StringOrEmpty(in, rjm_key_StorageGuid);
  // Generation and state are overwritten even when absent, with 0 and an empty text, whereas the
  // identifier keeps its old value unless a valid one came.
  _generation = GenerationOf(in);
  _state = StringOrEmpty(in, rjm_key_ServerState);
  ReadGuid(guid, _guid);
  return err;
}

ErrInfo JsonMsgStorage::Serialize(JSON::Value& out) const { return _SerializeWith(out, _items); }

ErrInfo JsonMsgStorage::WriteUtf8(std::string& out, const std::vector<Storage::NotifyStruct>& items) const {
  JSON::Value envelope;
  // The object's own items are ignored here; the empty list still yields a data array, whose place
  // is searched for below.
  ErrInfo err = _SerializeWith(envelope, {});
  if (!err) return err;
  try {
    // The data array is written empty in the envelope, then filled in its place.
    const std::string outer = envelope.GetUtf8String();
    // Quotes inside JSON strings are escaped, so this text cannot match within a value. It does
    // rely on the writer putting no spaces around the colon or brackets.
    const std::string empty = std::string("\"").append(text::UTF16_UTF8(rjm_key_StorageData)).append("\":[]");
    const size_t at = outer.find(empty);
    if (at == std::string::npos) return Failure(__func__, L"\"storage\" message has no data array");
    // The search text has 17 characters, so with a match at 100 this is 116, the index of ']'. The
    // head copied below ends with '[' and the tail starts with ']'.
    const size_t open = at + empty.size() - 1;  // just past '['
    // 256 bytes an item is only an estimate; longer items make the string grow as usual.
    out.reserve(out.size() + outer.size() + items.size() * 256);
    out.append(outer, 0, open);
    for (size_t i = 0; i < items.size(); ++i) {
      const Storage::NotifyStruct& item = items[i];
      if (i != 0) out.push_back(',');
      // A new element each round keeps just one item's tree in memory at a time.
      JSON::Value element;
      WriteItem(element, item);
      element.GetUtf8String(out);
    }
    out.append(outer, open, std::string::npos);
  } catch (const std::exception&) {
    // If an item throws midway, the text appended so far stays in the output, so the caller must
    // not use it after a failure.
    return Failure(__func__, L"\"storage\" message serialization has crashed");
  }
  return err;
}

ErrInfo JsonMsgStorage::_SerializeWith(JSON::Value& out, const std::vector<Storage::NotifyStruct>& items) const {
  ErrInfo err = JsonMsgPeer::Serialize(out);
  if (!err) return err;
  WriteIdentity(out, _guid, _generation);
  out[rjm_key_WholeStorag] = _whole;
  JSON::Value& data = out[rjm_key_StorageData];
  // Set explicitly so that a message without items still carries [], which the reader demands and
  // WriteUtf8 looks for.
  data.SetTypeArray();
  // Sized once: grown by index, a whole copy's array would be moved again every few items.
  data.SetArraySize(items.size(), JSON::Undefined);
  for (size_t i = 0; i < items.size(); ++i) WriteItem(data[i], items[i]);
  return err;
}

// Adds exactly one item for each element, whatever its form, so the item count matches the array.
// A deletion has a type id and no value, a readable value has both, and an unreadable one has
// neither and is listed by key.
void JsonMsgStorage::_ReadItem(const JSON::Value& element) {
  Storage::NotifyStruct item;
  if (Storage::ValueBase::IsValueEmpty(element)) {
    if (element.Type() == JSON::Object) Storage::ValueBase::GetTypeIdAndKey(element, item.typeId, item.key);
    _items.push_back(std::move(item));
    return;
  }
  std::wstring key;
  std::shared_ptr<const Storage::ValueBase> value(Storage::ValueBase::CreateNewValueFromJson(element, &key));
  if (value) {
    // The type id comes from the value itself and must be taken before the pointer is moved away.
    item.typeId = value->GetTypeId();
    item.key = std::move(key);
    item.newValue = std::move(value);
  } else {
    // The key is kept so that the receiver protects it instead of treating it as absent.
    std::wstring typeId;
    // The type id goes to a local and is dropped: left in the item, it would make the item look
    // like a deletion.
    Storage::ValueBase::GetTypeIdAndKey(element, typeId, item.key);
    _unreadable.insert(item.key);
  }
  _items.push_back(std::move(item));
}

ErrInfo JsonMsgStorage::Deserialize(const JSON::Value& in) {
  ErrInfo err = JsonMsgPeer::Deserialize(in);
  if (!err) return err;
  try {
    const std::wstring guid = StringOrEmpty(in, rjm_key_StorageGuid);
    _generation = GenerationOf(in);
    const JSON::Value* whole = in.Find(rjm_key_WholeStorag);
    if (whole) {
      const auto type = whole->Type();
      // Numbers convert, so 1 gives true; the excluded types leave the flag as it was.
      if (type != JSON::String && type != JSON::Array && type != JSON::Object) _whole = static_cast<bool>(*whole);
    }
    ReadGuid(guid, _guid);
    // A missing member throws here and ends in the handler below. The generation, flag and
    // identifier have already been taken by then, so after a failure the object may be partly
    // updated.
    const JSON::Value& data = in[rjm_key_StorageData];
    if (data.Type() != JSON::Array) return Failure(__func__, L"Invalid \"storage\" message; cannot deserialize");
    // Old items go only once the new data is known to be an array, and the unreadable keys go with
    // them because they describe those items.
    _items.clear();
    _unreadable.clear();
    _items.reserve(data.ArraySize());
    for (size_t i = 0; i < data.ArraySize(); ++i) _ReadItem(data[i]);
  } catch (const std::exception&) {
    return Failure(__func__, L"\"storage\" message deserialization has crashed");
  }
  return err;
}

// The match is exact, including case. The caller owns the new message; an unknown name gives null.
JsonMsg* JsonMsgFactory::CreateJsonMsg(const std::wstring& name) {
  if (name == JsonMsgRedundancy::NameString) return new JsonMsgRedundancy();
  if (name == JsonMsgStorage::NameString) return new JsonMsgStorage();
  if (name == JsonMsgGoStandby::NameString) return new JsonMsgGoStandby();
  return nullptr;
}

}  // namespace Network::RedundancyMsg
