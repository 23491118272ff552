// Lenient member reads for the media JSON forms: a missing member, another type or a value out
// of range gives the default. Looking into a value that is not an object still throws.
#pragma once

#include <cstdint>
#include <string>

#include "base/json_value.h"

namespace media::impl {

template <class T>
T ReadMember(const JSON::Value& json, std::wstring_view key, T fallback = T()) {
  const JSON::Value* member = json.Find(key);
  if (member == nullptr) return fallback;
  try {
    return static_cast<T>(*member);
  } catch (const JSON::Exception&) {
    return fallback;
  }
}

inline std::wstring ReadText(const JSON::Value& json, std::wstring_view key,
                             const std::wstring& fallback) {
  const JSON::Value* member = json.Find(key);
  if (member == nullptr || member->Type() != JSON::String) return fallback;
  return static_cast<const std::wstring&>(*member);
}

}  // namespace media::impl
