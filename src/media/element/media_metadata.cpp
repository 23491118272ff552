/*
 * Keeps one record of descriptive texts and moves it between three forms: fields in memory, an
 * element's JSON and a database row. Access by name goes through _Field, which matches a name
 * against the shared table metadata_prop_names_table; a name not found there lives in the _extra
 * map. SetFromJson and SetFromDb both start with Clear, so a read replaces the fields but adds to
 * the further texts already held. The table is built by init_module_media_metadata and freed by
 * term_module_media_metadata, and lookups by name are valid only between the two.
 */
#include "media/element/media_metadata.h"

#include "media/element/internal/db_text.h"
#include "media/internal/json_read.h"
#include "media/internal/modules.h"

namespace media {

// Null until the module start-up runs and again after its end. _Field and Get index it without a
// null check.
constinit std::wstring* metadata_prop_names_table = nullptr;

namespace {

// Index of the empty text that follows the seven names. It has to move along when a name is added
// to the table.
constexpr size_t kEmptyName = 7;

// The further texts' place in an element; null when there is none or it is no object.
const JSON::Value* FindObject(const JSON::Value& json, const wchar_t* key, bool& wrongType) {
  const JSON::Value* member = json.Find(key);
  // Set on every call, so a null result with wrongType false means the member is missing, which
  // the reader accepts, and with true means it has another type, which the reader reports.
  wrongType = member != nullptr && member->Type() != JSON::Object;
  return wrongType ? nullptr : member;
}

}  // namespace

// Only the type is checked; the content of value is not read, so a caller who wants it calls
// SetFromJson afterwards.
std::unique_ptr<MediaMetadata> MediaMetadata::Create(const JSON::Value* value) {
  if (value != nullptr && value->Type() != JSON::Object) return nullptr;
  return std::make_unique<MediaMetadata>();
}

std::wstring* MediaMetadata::_Field(const std::wstring& name) {
  // The order must match metadata_prop_names_table entry for entry, since the index found in one
  // picks from the other: "Author" is found at index 2 and gives &_author.
  std::wstring* const fields[] = {&_album,   &_artist, &_author, &_category,
                                  &_comment, &_dbName, &_name};
  for (size_t i = 0; i < std::size(fields); ++i)
    if (name == metadata_prop_names_table[i]) return fields[i];
  return nullptr;
}

const std::wstring& MediaMetadata::Get(const std::wstring& name) const {
  // _Field is not const because Set writes through its result; here the field is only read.
  if (const std::wstring* field = const_cast<MediaMetadata*>(this)->_Field(name)) return *field;
  const auto it = _extra.find(name);
  // The reference for a missing text points into the shared table, so it is valid only until the
  // module's end. Looking up with find keeps a read from adding an entry to _extra.
  return it == _extra.end() ? metadata_prop_names_table[kEmptyName] : it->second;
}

const std::wstring& MediaMetadata::Get(const wchar_t* name) const {
  return Get(std::wstring(name));
}

void MediaMetadata::Set(const std::wstring& name, const std::wstring& value) {
  if (std::wstring* field = _Field(name)) {
    *field = value;
    return;
  }
  // Adds the text or replaces the one of that name. An empty value is stored too: Get then answers
  // as for a missing text, but GetToJson writes the entry.
  _extra[name] = value;
}

void MediaMetadata::Set(const wchar_t* name, const std::wstring& value) {
  Set(std::wstring(name), value);
}

const std::wstring* MediaMetadata::GetPropNames() const { return metadata_prop_names_table; }

void MediaMetadata::Clear() {
  // The assignment below resets every member, so the further texts are moved out first and put
  // back after it.
  auto extra = std::move(_extra);
  *this = MediaMetadata();
  _extra = std::move(extra);
}

void MediaMetadata::GetToJson(JSON::Value& element) const {
  if (element.Type() != JSON::Object) return;
  if (const JSON::Value* fono = element.Find(L"FONO_INFO"); fono && fono->Type() == JSON::Object) {
    JSON::Value& info = element[L"FONO_INFO"][L"FONO_STRING_INFO"];
    // The object is rebuilt from nothing, so members that this class does not know are dropped
    // from "FONO_STRING_INFO". _headline is not written here; only the database form carries it.
    info.Clear();
    info.SetTypeObject();
    info[L"Album"] = _album;
    info[L"Artist"] = _artist;
    info[L"Author"] = _author;
    info[L"Category"] = _category;
    info[L"Comment"] = _comment;
    info[L"DbName"] = _dbName;
    info[L"Name"] = _name;
    info[L"CreateDT"] = static_cast<unsigned long>(_createDT);
    info[L"ModifyDT"] = static_cast<unsigned long>(_modifyDT);
    info[L"Year"] = _year;
    info[L"EndCode"] = _endCode;
    info[L"Archive"] = _archive ? 1u : 0u;
    info[L"FirstReportLine"] = _firstReportLine;
    info[L"LastReportLine"] = _lastReportLine;
    info[L"NextPlayTime"] = static_cast<unsigned long>(_nextPlayTime);
  }
  // An empty "MediaMetadata" would stay undefined and make the element's text unwritable.
  const JSON::Value* storage = element.Find(L"ValStorage");
  if (storage == nullptr || _extra.empty()) return;
  // An undefined "ValStorage" is accepted as well as an object; a value of another type is left as
  // it is.
  if (storage->Type() != JSON::Object && storage->Type() != JSON::Undefined) return;
  if (const JSON::Value* old =
          storage->Type() == JSON::Object ? storage->Find(L"MediaMetadata") : nullptr;
      old && old->Type() != JSON::Object && old->Type() != JSON::Undefined)
    return;
  // Existing members of "MediaMetadata" stay unless a further text has the same name, unlike the
  // string info above, which is cleared first.
  JSON::Value& extra = element[L"ValStorage"][L"MediaMetadata"];
  for (const auto& [name, value] : _extra) extra[name] = value;
}

bool MediaMetadata::SetFromJson(const JSON::Value& element) {
  using impl::ReadMember;
  using impl::ReadText;
  // Runs before the type check, so even a failed read leaves the old fields emptied.
  Clear();
  if (element.Type() != JSON::Object) return false;
  bool wrongType = false;
  const JSON::Value* fono = FindObject(element, L"FONO_INFO", wrongType);
  if (fono == nullptr) return !wrongType;
  const JSON::Value* info = FindObject(*fono, L"FONO_STRING_INFO", wrongType);
  // Without string info the read ends here as a success, and "ValStorage" is not looked at.
  if (info == nullptr) return !wrongType;
  _album = ReadText(*info, L"Album", L"");
  _artist = ReadText(*info, L"Artist", L"");
  _author = ReadText(*info, L"Author", L"");
  _category = ReadText(*info, L"Category", L"");
  _comment = ReadText(*info, L"Comment", L"");
  _dbName = ReadText(*info, L"DbName", L"");
  _name = ReadText(*info, L"Name", L"");
  _createDT = ReadMember<unsigned long>(*info, L"CreateDT", 0UL);
  _modifyDT = ReadMember<unsigned long>(*info, L"ModifyDT", 0UL);
  _year = ReadMember<unsigned>(*info, L"Year", 0u);
  _endCode = ReadText(*info, L"EndCode", L"");
  // Any nonzero number counts as archived; 7 is read as true and GetToJson writes it back as 1.
  _archive = ReadMember<unsigned>(*info, L"Archive", 0u) != 0;
  _firstReportLine = ReadText(*info, L"FirstReportLine", L"");
  _lastReportLine = ReadText(*info, L"LastReportLine", L"");
  _nextPlayTime = ReadMember<unsigned long>(*info, L"NextPlayTime", 0UL);

  const JSON::Value* storage = FindObject(element, L"ValStorage", wrongType);
  if (storage == nullptr) return !wrongType;
  const JSON::Value* extra = FindObject(*storage, L"MediaMetadata", wrongType);
  if (extra == nullptr) return !wrongType;
  bool allTexts = true;
  extra->EnumSubObjects([&](const std::wstring& name, const JSON::Value& value) {
    // The callback has no way to end the enumeration, so the flag makes it ignore everything after
    // the first value that is not a string.
    if (allTexts && value.Type() != JSON::String) allTexts = false;
    if (allTexts) _extra[name] = static_cast<const std::wstring&>(value);
  });
  return allTexts;
}

// Artist, author, category, database name and creation time are not read from the row, so they are
// empty or 0 afterwards. A null loader just clears the fields.
void MediaMetadata::SetFromDb(std::shared_ptr<IDbMediaElemLoader> loader) {
  Clear();
  if (!loader) return;
  IDbMediaElemLoader& row = *loader;
  _name = impl::ReadDbText(row, "Name");
  _album = impl::ReadDbText(row, "Album");
  _comment = impl::ReadDbText(row, "Comment");
  _modifyDT = row.GetUInt64Column("ModifyFT", 0);
  _archive = row.GetIntColumn("Archive", 0) != 0;
  _year = static_cast<uint32_t>(row.GetIntColumn("SongYear", 0));
  _endCode = impl::ReadDbText(row, "EndCode");
  _firstReportLine = impl::ReadDbText(row, "FirstReportLine");
  _lastReportLine = impl::ReadDbText(row, "LastReportLine");
  _headline = impl::ReadDbText(row, "Headline");
  _nextPlayTime = row.GetUInt64Column("NextPlayTime", 0);
}

// The keys are the same eleven columns that SetFromDb reads, with numbers as decimal text. A next
// play time of 0 becomes the word NULL, while a modification time of 0 stays "0".
DbValuesMap MediaMetadata::GetValuesMap() const {
  return {{"Name", _name},
          {"Album", _album},
          {"Comment", _comment},
          {"EndCode", _endCode},
          {"FirstReportLine", _firstReportLine},
          {"LastReportLine", _lastReportLine},
          {"Headline", _headline},
          {"ModifyFT", std::to_wstring(_modifyDT)},
          {"SongYear", std::to_wstring(_year)},
          {"Archive", _archive ? L"1" : L"0"},
          {"NextPlayTime", _nextPlayTime == 0 ? L"NULL" : std::to_wstring(_nextPlayTime)}};
}

std::shared_ptr<IMediaMetadata> CreateMediaMetadataObject() {
  return std::make_shared<MediaMetadata>();
}

std::shared_ptr<IMediaMetadata> CreateMediaMetadataObject(const JSON::Value& value) {
  // As in Create, the object's content is not read into the record.
  if (value.Type() != JSON::Object) return nullptr;
  return std::make_shared<MediaMetadata>();
}

namespace impl {

void init_module_media_metadata() {
  // Seven names in the order of the fields in _Field, then the empty text at kEmptyName.
  metadata_prop_names_table = new std::wstring[8]{L"Album",   L"Artist", L"Author", L"Category",
                                                  L"Comment", L"DbName", L"Name",   L""};
}

void term_module_media_metadata() {
  delete[] metadata_prop_names_table;
  metadata_prop_names_table = nullptr;
}

}  // namespace impl
}  // namespace media
