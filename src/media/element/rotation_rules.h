// rotation_rules.h
//
// Scheduling attributes of a music element for the suite's rotation programs: mood, energy,
// tempo and texture values, a table of 168 restriction bytes (one per hour of the week),
// rotation dates, and a list of zones. The library stores and converts them; their meaning
// belongs to the programs that schedule with them. The element keeps them in "FONO_INFO" as
// "FONO_ROTATOR_INFO" and "CN_ZoneInfo2"; only the rotation values have database columns.
//
//   media::PhonoRotatorInfo rules;
//   rules.UpdateDayRestrictions(L"0x01ff");      // bytes 0 and 1, the rest 0
//   rules.GetToJson(json);                       // only members that differ from the defaults
//
// Plain values; one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/json_value.h"
#include "media/element/db_elem_loader.h"

namespace media {

struct PhonoRotatorInfo {
  uint32_t Mood = 3;
  uint32_t Energy = 3;
  uint32_t TempoStart = 3;
  uint32_t TempoEnd = 3;
  uint32_t TextureStart = 3;
  uint32_t TextureEnd = 3;
  uint64_t RotationDateAllow = 0;
  uint64_t RotationDateDisable = 0;
  bool RotationDateUseYear = false;
  std::array<uint8_t, 168> DayRestrictions{};

  // Rebuilds the table from hexadecimal text (as command bytes read it); bytes past 168 are
  // ignored, missing ones are 0, and a text without a UTF-8 form leaves all 0.
  void UpdateDayRestrictions(const std::wstring& hex);
  // Lower-case digits up to the last non-zero byte, no prefix; "" for an all-zero table.
  std::wstring GetDayRestrictions() const;

  // Members that convert are taken, others keep their values; a missing "DayRestrictions"
  // clears the table. False only for a non-object.
  bool SetFromJson(const JSON::Value& json);
  void GetToJson(JSON::Value& json) const;
  void SetFromDb(std::shared_ptr<IDbMediaElemLoader> loader);
  DbValuesMap GetValuesMap() const;
};

struct ZoneValue {
  uint32_t ZoneIndex = 0;
  double ZoneBegin = -1.0;
  double ZoneEnd = -1.0;
};

struct MediaZoneInfo {
  std::vector<ZoneValue> Zones;

  // False for a non-object or a "ZoneValue" that is not an array (the list is empty then).
  bool SetFromJson(const JSON::Value& json);
  void GetToJson(JSON::Value& json) const;
};

}  // namespace media
