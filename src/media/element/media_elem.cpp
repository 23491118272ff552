/*
 * Converts a playlist element to and from its entry in the block JSON. Reading clears the element,
 * picks the entry, then fills metadata, marking and the element's own fields in that order; the
 * first failure ends it and leaves the parts already read in place. Writing emits scalar fields,
 * marking and stores before the metadata, which adds to one of those stores. Optional parts are
 * null when absent, and the writer leaves them out.
 */
#include "media/element/media_elem.h"

#include <utility>

#include "media/element/internal/elem_fields.h"
#include "media/element/internal/rmt_list.h"
#include "media/internal/json_read.h"

namespace media {

namespace {

using impl::ReadText;

// A member that must be an object when present: null when missing, false when of another kind.
bool FindObject(const JSON::Value& json, std::wstring_view key, const JSON::Value*& found) {
  // `found` is set even when the kind is wrong, so callers must test the result before using it.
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
  // The enumeration visits every member; once one is no text, the && keeps the flag false. An
  // empty object passes.
  bool allTexts = true;
  texts->EnumSubObjects([&allTexts](const std::wstring&, const JSON::Value& v) {
    allTexts = allTexts && v.Type() == JSON::String;
  });
  return allTexts;
}

}  // namespace

void MediaElem::AddUserAttribute(std::shared_ptr<UserAttribute> attribute) {
  // A null pointer would have no name to serve as the map key.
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
  // A marking wins even if its duration is 0; the planned size counts only without one. A size of
  // 2500 ms gives 2.5.
  return _marking ? _marking->GetDuration() : _size * 0.001;
}

void MediaElem::Clear() {
  // Assigning a fresh base object resets every scalar field at once, so a field added to that
  // struct needs no line here. Members declared in MediaElem itself do.
  static_cast<impl::MediaElemFields&>(*this) = impl::MediaElemFields();
  _sourceDuration = 0;
  _sourceByteSize = 0;
  _sourceLastWrite = 0;
  _sourceAudioFmt.clear();
  _sourceVideoFmt.clear();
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
  out.Clear();
  out.SetTypeObject();
  _WriteFields(out);
  if (_marking) _marking->GetToJson(out);
  // The stores go first, so the metadata's further texts merge into the copied "ValStorage"
  // instead of being overwritten by it.
  _WriteStores(out);
  if (_metadata) {
    // The metadata gets an object to write its further texts into. If it adds none, the object
    // made here is removed again, while an empty "ValStorage" that came from the element's own
    // store stays.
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
      // A single attribute becomes "ELEM" itself; two become ELEM[0] and ELEM[1], in the map's
      // name order. The reader accepts both shapes.
      JSON::Value& item = _userAttributes.size() == 1 ? list : list[i++];
      item.SetTypeObject();
      if (attribute) attribute->GetToJson(item);
    }
  }
}

void MediaElem::_WriteFields(JSON::Value& out) const {
  // Created even if no rules are set, because the reader refuses an entry without "FONO_INFO".
  JSON::Value& fono = out[L"FONO_INFO"];
  fono.SetTypeObject();
  impl::WriteElemJson(*this, out, fono);
  if (_rotator) _rotator->GetToJson(fono[L"FONO_ROTATOR_INFO"]);
  if (_zones) _zones->GetToJson(fono[L"CN_ZoneInfo2"]);
}

void MediaElem::_WriteStores(JSON::Value& out) const {
  for (const auto& [key, store] : _Stores(*this))
    if (*store) out[key] = **store;
}

bool MediaElem::SetFromJson(const JSON::Value& doc, unsigned long index) {
  Clear();
  if (doc.Type() != JSON::Object) return false;
  const JSON::Value* list = doc.Find(L"ELEM");
  if (list == nullptr) return true;
  // The index counts only for an array: with three items, index 3 fails, while a lone object is
  // read whatever the index. An "ELEM" of any other kind fails at the object check below.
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
  // A refusal here leaves the marking empty and the element's own fields at their cleared values.
  if (!_metadata->SetFromJson(entry)) return false;
  _marking = CreateMediaElemMarkingObjectFromJsonVAskBlock(entry);
  return _SetOurFieldsFromJsonVAskBlock(entry);
}

bool MediaElem::_SetOurFieldsFromJsonVAskBlock(const JSON::Value& entry) {
  // The kind is checked again because this method is public. Called directly it clears nothing, so
  // a store missing from the entry keeps its earlier value, and JSON exceptions reach the caller.
  if (entry.Type() != JSON::Object) return false;
  const JSON::Value* fono = entry.Find(L"FONO_INFO");
  if (fono == nullptr || fono->Type() != JSON::Object) return false;
  if (!impl::ReadElemJson(*this, entry, *fono)) return false;
  if (!_ReadStores(entry) || !_ReadUserAttributes(entry) || !_ReadRules(*fono)) return false;
  if (!impl::ReadRmtList(entry, _rmt)) return false;
  // Tested last, so an entry with type 0 is refused only after all its fields have been read.
  return _elemType != MediaElemTypeInvalid;
}

bool MediaElem::_ReadStores(const JSON::Value& entry) {
  // Stores are read in the table's order; those before a member of the wrong kind stay set when
  // the read fails.
  for (const auto& [key, store] : _Stores(*this)) {
    const JSON::Value* found = nullptr;
    if (!FindObject(entry, key, found)) return false;
    if (found) *store = std::make_shared<JSON::Value>(*found);
  }
  return !_valStorage || FurtherTextsReadable(*_valStorage);
}

bool MediaElem::_ReadUserAttributes(const JSON::Value& entry) {
  const JSON::Value* attribs = nullptr;
  if (!FindObject(entry, L"UserAttribs", attribs)) return false;
  const JSON::Value* list = attribs ? attribs->Find(L"ELEM") : nullptr;
  if (list == nullptr) return true;
  // Returns false for an item without a name. That refuses the entry when the item is the lone
  // object, but not when it stands in an array.
  auto add = [this](const JSON::Value& item) {
    const std::wstring name =
        item.Type() == JSON::Object ? ReadText(item, L"Name") : std::wstring();
    if (name.empty()) return false;
    // Items sharing a name form one attribute: the first creates it, and later ones are passed to
    // its AddValue.
    if (auto it = _userAttributes.find(name); it != _userAttributes.end() && it->second)
      it->second->AddValue(item);
    else if (auto attribute = CreateUserAttribute(item))
      _userAttributes[name] = std::move(attribute);
    return true;
  };
  if (list->Type() == JSON::Object) return add(*list);
  if (list->Type() == JSON::Array)
    for (size_t i = 0; i < list->ArraySize(); ++i) add((*list)[i]);  // unnamed items skipped
  // A list that is neither object nor array is ignored, not refused.
  return true;
}

bool MediaElem::_ReadRules(const JSON::Value& fono) {
  const JSON::Value* rotator = nullptr;
  if (!FindObject(fono, L"FONO_ROTATOR_INFO", rotator)) return false;
  // A present but empty object still gives the element a rotator; only a missing member leaves it
  // null. Zones follow the same rule.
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
  // A partly read element is dropped here. A document without "ELEM" counts as success and gives
  // an element of type 0.
  if (!elem->SetFromJson(doc, index)) return nullptr;
  return elem;
}

}  // namespace media
