/*
 * Moves scheduling values between plain structs, JSON and a database row. One table ties the six
 * scale fields to their JSON keys and column names, and the readers and writers of both forms loop
 * over it. The restriction bytes pass through UpdateDayRestrictions and GetDayRestrictions in both
 * forms, so they share one hexadecimal spelling. JSON leaves out defaults, while the column map
 * names its columns whatever they hold. Zones are handled apart, as a JSON array.
 */
#include "media/element/rotation_rules.h"

#include <algorithm>

#include "media/element/internal/db_text.h"
#include "media/element/internal/hex_pieces.h"
#include "media/internal/json_read.h"

namespace media {

namespace {

// Must equal the initial value of the scale fields in the struct: GetToJson leaves out a field at
// this value and relies on a fresh struct to restore it.
constexpr uint32_t kDefaultScale = 3;

struct ScaleMember {
  const wchar_t* key;
  const char* column;
  uint32_t PhonoRotatorInfo::*field;
};

// SetFromDb asks for the columns in this order. The start values live in columns without a Start
// suffix, so key and column differ.
constexpr ScaleMember kScales[] = {
    {L"Mood", "Mood", &PhonoRotatorInfo::Mood},
    {L"Energy", "Energy", &PhonoRotatorInfo::Energy},
    {L"TempoStart", "Tempo", &PhonoRotatorInfo::TempoStart},
    {L"TempoEnd", "Tempo_End", &PhonoRotatorInfo::TempoEnd},
    {L"TextureStart", "Texture", &PhonoRotatorInfo::TextureStart},
    {L"TextureEnd", "Texture_End", &PhonoRotatorInfo::TextureEnd},
};

}  // namespace

void PhonoRotatorInfo::UpdateDayRestrictions(const std::wstring& hex) {
  DayRestrictions.fill(0);
  // The size limit keeps the copy inside the array; a shorter result leaves the zeros from the
  // fill.
  const std::vector<uint8_t> bytes = impl::HexPiecesToBytes(hex, DayRestrictions.size());
  std::copy(bytes.begin(), bytes.end(), DayRestrictions.begin());
}

std::wstring PhonoRotatorInfo::GetDayRestrictions() const {
  // base() of the reverse hit lies one past the last non-zero byte, which is the length to write:
  // 01 ff 00 gives 2 and so 01ff. Without a hit it is begin(), the length is 0 and the text empty.
  const auto last = std::find_if(DayRestrictions.rbegin(), DayRestrictions.rend(),
                                 [](uint8_t b) { return b != 0; });
  return impl::BytesToLowerHex(DayRestrictions.data(),
                               static_cast<size_t>(last.base() - DayRestrictions.begin()));
}

bool PhonoRotatorInfo::SetFromJson(const JSON::Value& json) {
  using impl::ReadMember;
  if (json.Type() != JSON::Object) return false;
  for (const ScaleMember& m : kScales)
    this->*m.field = ReadMember<unsigned>(json, m.key, this->*m.field);
  RotationDateAllow = ReadMember<unsigned long>(json, L"RotationDateAllow", RotationDateAllow);
  RotationDateDisable =
      ReadMember<unsigned long>(json, L"RotationDateDisable", RotationDateDisable);
  RotationDateUseYear = ReadMember<bool>(json, L"RotationDateUseYear", RotationDateUseYear);
  UpdateDayRestrictions(impl::ReadText(json, L"DayRestrictions", L""));
  return true;
}

void PhonoRotatorInfo::GetToJson(JSON::Value& json) const {
  json.Clear();
  json.SetTypeObject();
  for (const ScaleMember& m : kScales)
    if (this->*m.field != kDefaultScale) json[m.key] = this->*m.field;
  if (const std::wstring table = GetDayRestrictions(); !table.empty())
    json[L"DayRestrictions"] = L"0x" + table;
  if (RotationDateAllow != 0)
    json[L"RotationDateAllow"] = static_cast<unsigned long>(RotationDateAllow);
  if (RotationDateDisable != 0)
    json[L"RotationDateDisable"] = static_cast<unsigned long>(RotationDateDisable);
  if (RotationDateUseYear) json[L"RotationDateUseYear"] = 1;
}

void PhonoRotatorInfo::SetFromDb(std::shared_ptr<IDbMediaElemLoader> loader) {
  if (!loader) return;
  // The fallback is 0, not the default 3, so GetToJson will write a scale whose column was
  // missing.
  for (const ScaleMember& m : kScales)
    this->*m.field = static_cast<uint32_t>(loader->GetIntColumn(m.column, 0));
  UpdateDayRestrictions(impl::ReadDbText(*loader, "DayRestrictions"));
}

DbValuesMap PhonoRotatorInfo::GetValuesMap() const {
  DbValuesMap columns;
  for (const ScaleMember& m : kScales) columns[m.column] = std::to_wstring(this->*m.field);
  const std::wstring table = GetDayRestrictions();
  columns["DayRestrictions"] = table.empty() ? L"NULL" : L"0x" + table;
  return columns;
}

bool MediaZoneInfo::SetFromJson(const JSON::Value& json) {
  using impl::ReadMember;
  Zones.clear();
  if (json.Type() != JSON::Object) return false;
  const JSON::Value* zones = json.Find(L"ZoneValue");
  if (zones == nullptr) return true;
  if (zones->Type() != JSON::Array) return false;
  for (size_t i = 0; i < zones->ArraySize(); ++i) {
    const JSON::Value& item = (*zones)[i];
    // A default zone takes the place of an odd item, so later zones keep their index.
    if (item.Type() != JSON::Object) {
      Zones.push_back(ZoneValue());
      continue;
    }
    Zones.push_back({ReadMember<unsigned>(item, L"ZoneIndex", 0u),
                     ReadMember<double>(item, L"ZoneBegin", -1.0),
                     ReadMember<double>(item, L"ZoneEnd", -1.0)});
  }
  return true;
}

void MediaZoneInfo::GetToJson(JSON::Value& json) const {
  json.Clear();
  json.SetTypeObject();
  // An empty list is written as {} and reads back as empty, since a missing ZoneValue is accepted.
  if (Zones.empty()) return;
  JSON::Value& zones = json[L"ZoneValue"];
  zones.SetTypeArray();
  for (size_t i = 0; i < Zones.size(); ++i) {
    JSON::Value& item = zones[i];
    item[L"ZoneIndex"] = Zones[i].ZoneIndex;
    item[L"ZoneBegin"] = Zones[i].ZoneBegin;
    item[L"ZoneEnd"] = Zones[i].ZoneEnd;
  }
}

}  // namespace media
