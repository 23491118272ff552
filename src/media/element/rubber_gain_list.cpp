/*
 * Keeps the points of a gain envelope in ascending time and converts them from two JSON forms and
 * to the packed one. AddPoint inserts at the right place, while both readers clear the list,
 * append the points as they come and sort once at the end. A packed entry holds four 32-bit
 * integers: position in samples, gain in steps of 1/16384 twice, and the curve type.
 */
#include "media/element/rubber_gain_list.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "base/intconvs.h"
#include "media/element/internal/elem_numbers.h"
#include "media/element/internal/hex_pieces.h"
#include "media/internal/json_read.h"
#include "media/library_init.h"

namespace media {

namespace {

// Gives GetPoint something to return by reference for an index past the end.
const GainPoint kMissingPoint{};

// Compares positions alone, so points at the same time count as equal and keep their order in
// AddPoint and _SortPoints.
bool PositionLess(const GainPoint& a, const GainPoint& b) { return a.position < b.position; }

// Four 32-bit integers, each least significant byte first, as 32 lower-case digits.
std::wstring PackPoint(const std::array<int32_t, 4>& values) {
  unsigned char bytes[16];
  for (size_t i = 0; i < values.size(); ++i) {
    // Unsigned, so that negative values are split by their bit pattern: 72000 is 0x00011940 and
    // becomes 40190100, -1 becomes ffffffff.
    const auto v = static_cast<uint32_t>(values[i]);
    for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<unsigned char>(v >> (8 * b));
  }
  return L"0x" + impl::BytesToLowerHex(bytes, sizeof bytes);
}

// The 32 digits of a packed entry; null for anything else.
const wchar_t* PackedDigits(const JSON::Value& entry) {
  if (entry.Type() != JSON::String) return nullptr;
  const std::wstring& text = entry;
  if (text.size() == 32) return text.c_str();
  if (text.size() == 34 && text.compare(0, 2, L"0x") == 0) return text.c_str() + 2;
  return nullptr;
}

int32_t Group(const wchar_t* digits, int index) {
  wchar_t group[9];
  // Reads 8 digits from 8 * index on, which stays inside a 32-digit entry for indexes 0 to 3.
  std::wmemcpy(group, digits + 8 * index, 8);
  group[8] = L'\0';
  return static_cast<int32_t>(cmn::hex2byte4(group));
}

}  // namespace

const GainPoint& RubberGainList::GetPoint(size_t index) const {
  return index < _points.size() ? _points[index] : kMissingPoint;
}

void RubberGainList::AddPoint(double position, double gain, FadeType type) {
  const GainPoint point{position, gain, type};
  // The binary search relies on the points being in order, so code that appends directly has to
  // call _SortPoints afterwards.
  _points.insert(std::upper_bound(_points.begin(), _points.end(), point, PositionLess), point);
}

void RubberGainList::DelPoint(size_t index) {
  if (index < _points.size()) _points.erase(_points.begin() + static_cast<ptrdiff_t>(index));
}

void RubberGainList::_SortPoints() {
  std::stable_sort(_points.begin(), _points.end(), PositionLess);
}

bool RubberGainList::SetFromJson(const JSON::Value& json) {
  Clear();
  if (json.Type() != JSON::Object) return false;
  _fadeType = impl::ReadFadeType(json, L"GainType");
  _minGainDb = impl::ReadMember<double>(json, L"MinGainDb", _minGainDb);
  _maxGainDb = impl::ReadMember<double>(json, L"MaxGainDb", _maxGainDb);
  const JSON::Value* points = json.Find(L"Points");
  if (points == nullptr) return true;
  if (points->Type() != JSON::Array) return false;
  for (size_t i = 0; i < points->ArraySize(); ++i) {
    const JSON::Value& entry = (*points)[i];
    if (entry.Type() != JSON::Object) {
      _points.push_back({0.0, 1.0, FadeTypeLinear});
      continue;
    }
    _points.push_back({impl::ReadMember<double>(entry, L"Position", 0.0),
                       impl::ReadMember<double>(entry, L"Gain", 1.0),
                       impl::ReadFadeType(entry, L"Type")});
  }
  _SortPoints();
  return true;
}

void RubberGainList::GetToJson(JSON::Value& json, unsigned factor) const {
  json.Clear();
  // Types other than Linear share the 1, so None comes back as DBLinear.
  json[L"GainType"] = _fadeType == FadeTypeLinear ? 0 : 1;
  json[L"DbMin"] = impl::SatCast<int32_t>(_minGainDb);
  json[L"DbMax"] = impl::SatCast<int32_t>(_maxGainDb);
  JSON::Value& entries = json[L"ge"];
  entries.SetTypeArray();
  for (size_t i = 0; i < _points.size(); ++i) {
    const GainPoint& p = _points[i];
    const int32_t gain = impl::SatCast<int32_t>(p.gain * 16384.0);
    // The gain goes out twice; the reader takes group 1 and ignores group 2. A gain of 0.5 is
    // 8192, or 00200000.
    entries[i] = PackPoint(
        {impl::SamplesOf<int32_t>(p.position, factor), gain, gain, impl::FadeTypeNumber(p.type)});
  }
}

bool RubberGainList::SetFromJson(const JSON::Value& json, unsigned factor) {
  Clear();
  if (json.Type() != JSON::Object) return false;
  _fadeType = impl::ReadFadeType(json, L"GainType");
  _minGainDb = impl::ReadMember<int>(json, L"DbMin", -18);
  _maxGainDb = impl::ReadMember<int>(json, L"DbMax", 6);
  const JSON::Value* entries = json.Find(L"ge");
  if (entries == nullptr) return true;
  if (entries->Type() != JSON::Array) return false;
  for (size_t i = 0; i < entries->ArraySize(); ++i) {
    const wchar_t* digits = PackedDigits((*entries)[i]);
    // Unlike the named form, where an odd item becomes a default point, an odd entry here adds
    // none.
    if (digits == nullptr) continue;
    // The factor must be the non-zero one used for writing: 72000 at 48000 gives 1.5 seconds, at
    // 44100 about 1.63.
    _points.push_back({static_cast<double>(Group(digits, 0)) / factor,
                       static_cast<double>(Group(digits, 1)) / 16384.0,
                       impl::FadeTypeFromNumber(Group(digits, 3))});
  }
  _SortPoints();
  return true;
}

}  // namespace media
