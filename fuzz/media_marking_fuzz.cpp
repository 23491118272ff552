// Feeds one input to every element-record reader that takes outside data: the legacy marking
// entry, both gain envelope forms, the metadata, the remote-control text list and the two
// hexadecimal byte readers. Property: no reader throws or crashes, and an accepted marking
// written, read and written again gives the same entry (gains in dB to rounding, as they pass
// through a power and a logarithm).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "base/json_value.h"
#include "media/element/elem_marking.h"
#include "media/element/media_metadata.h"
#include "media/element/rmt_elem.h"
#include "media/element/rotation_rules.h"
#include "media/element/rubber_gain_list.h"
#include "media_json_compare.h"

namespace {

// Counts beyond 2^50 samples are not held exactly by a time in seconds.
constexpr double kExactCounts = 1125899906842624.0;

using fuzz_media::Same;

bool CountsExact(const JSON::Value& entry) {
  bool exact = std::fabs(static_cast<double>(static_cast<unsigned long>(entry[L"SmplRealSize"]))) <
               kExactCounts;
  entry[L"FONO_INFO"].EnumSubObjects([&](const std::wstring&, const JSON::Value& v) {
    if (v.Type() == JSON::Integer)
      exact = exact && std::fabs(static_cast<double>(static_cast<long>(v))) < kExactCounts;
  });
  return exact;
}

void CheckMarking(const JSON::Value& json) {
  auto marking = media::CreateMediaElemMarkingObjectFromJsonVAskBlock(json);
  if (!marking || marking->GetFreq() == 0) return;
  JSON::Value first;
  marking->GetToJson(first);
  if (!CountsExact(first)) return;
  auto back = media::CreateMediaElemMarkingObjectFromJsonVAskBlock(first);
  if (!back) std::abort();
  JSON::Value second;
  back->GetToJson(second);
  if (!Same(first, second)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  media::RmtList list;
  media::RmtListFromString(bytes, list);
  std::string text;
  media::RmtListToString(list, text);

  // Wide characters of four bytes each reach the hex readers with lone surrogates and values
  // past U+10FFFF.
  std::wstring wide(size / sizeof(wchar_t), L'\0');
  std::memcpy(wide.data(), data, wide.size() * sizeof(wchar_t));
  media::RmtElem().HexToBytes(wide);
  media::RmtElem().HexToBytes(std::wstring(bytes.begin(), bytes.end()));
  media::PhonoRotatorInfo rules;
  rules.UpdateDayRestrictions(wide);
  rules.UpdateDayRestrictions(std::wstring(bytes.begin(), bytes.end()));

  JSON::Value json;
  try {
    if (!JSON::Value::Parse(bytes, json)) return 0;
  } catch (const std::range_error&) {
    return 0;  // not UTF-8
  }
  CheckMarking(json);
  media::MediaElemMarking seconds;
  seconds.SetFromJson(json);
  media::RubberGainList named;
  named.SetFromJson(json);
  media::RubberGainList packed;
  packed.SetFromJson(json, 44100);
  media::MediaMetadata meta;
  meta.SetFromJson(json);
  JSON::Value written = json;
  meta.GetToJson(written);
  written.GetString();  // throws if the writer left an undefined member
  media::RmtListFromJson(json, list);
  rules.SetFromJson(json);
  media::MediaZoneInfo zones;
  zones.SetFromJson(json);
  return 0;
}
