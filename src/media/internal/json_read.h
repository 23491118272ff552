// Lenient member reads for the media JSON forms: a missing member, another type or a value out
// of range gives the default. Looking into a value that is not an object still throws.
#pragma once

#include <cstdint>
#include <string>

#include "base/json_value.h"

namespace media::impl {

template <class T>
T ReadMember(const JSON::Value& json, std::wstring_view key, T fallback = T()) {
  return json.TryGet<T>(key, fallback);
}

inline std::wstring ReadText(const JSON::Value& json, std::wstring_view key,
                             const std::wstring& fallback = std::wstring()) {
  return json.TryGet<std::wstring>(key, fallback);
}

// A 32-bit field that one writer puts out unsigned and another signed: any integer from -2^31
// to 2^32-1 keeps its low 32 bits; anything else gives the fallback.
inline uint32_t ReadLow32(const JSON::Value& json, std::wstring_view key, uint32_t fallback = 0) {
  const long v = json.TryGet<long>(key, INT64_MIN);
  if (v < INT32_MIN || v > static_cast<long>(UINT32_MAX)) return fallback;
  return static_cast<uint32_t>(v);
}

// The key to read a member under: `key` when present, else the other name some writers use.
inline std::wstring_view KeyOrLegacy(const JSON::Value& json, std::wstring_view key,
                                     std::wstring_view legacy) {
  return json.Find(key) != nullptr ? key : legacy;
}

}  // namespace media::impl
