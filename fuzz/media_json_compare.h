// Comparison of written media JSON for the fuzz targets' round-trip checks: equal values, with
// doubles equal to rounding (gains pass through a power and a logarithm).
#pragma once

#include <algorithm>
#include <cmath>
#include <string>

#include "base/json_value.h"

namespace fuzz_media {

inline bool Near(double a, double b) {
  if (a == b || (std::isnan(a) && std::isnan(b))) return true;
  return std::fabs(a - b) <= 1e-9 * std::max(std::fabs(a), std::fabs(b));
}

inline bool Same(const JSON::Value& a, const JSON::Value& b) {
  if (a.Type() != b.Type()) return false;
  switch (a.Type()) {
    case JSON::Double:
      return Near(a, b);
    case JSON::Object: {
      if (a.ObjectSize() != b.ObjectSize()) return false;
      bool same = true;
      a.EnumSubObjects([&](const std::wstring& key, const JSON::Value& value) {
        const JSON::Value* other = b.Find(key);
        same = same && other != nullptr && Same(value, *other);
      });
      return same;
    }
    case JSON::Array:
      if (a.ArraySize() != b.ArraySize()) return false;
      for (size_t i = 0; i < a.ArraySize(); ++i)
        if (!Same(a[i], b[i])) return false;
      return true;
    default:
      return a.GetString() == b.GetString();
  }
}

}  // namespace fuzz_media
