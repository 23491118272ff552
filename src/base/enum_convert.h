// enum_convert.h
//
// A two-way table between an enumeration's values and wide names. A subsystem declares one
// constant instance per enumeration, filled from a literal list during static initialisation,
// and wraps it in a value-to-name and a name-to-value function of its own.
//
//   const cmn::EnumConvert<Color> COLOR_CONV({{Color::Red, L"red"}, {Color::Blue, L"blue"}});
//   const std::wstring& name = COLOR_CONV.ToStr(Color::Red);      // L"red"; unknown gives L""
//   Color c = COLOR_CONV.FromStr(L"blue", Color::Undefined);     // exact, case-sensitive
//
// Read-only after construction: lookups from any thread need no lock.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace cmn {

template <typename E>
class EnumConvert {
 public:
  using ForwardMap = std::map<E, std::wstring>;
  using ReverseMap = std::map<std::wstring_view, E>;

  // Visits the values in order, so a name shared by several values maps back to the smallest.
  explicit EnumConvert(ForwardMap&& forward) : _forward(std::move(forward)) {
    for (const auto& [value, name] : _forward) _reverse.emplace(name, value);
  }
  // The reverse keys view the forward strings: the table must stay where it was built.
  EnumConvert(const EnumConvert&) = delete;
  EnumConvert& operator=(const EnumConvert&) = delete;

  // The stored name, or an empty string for a value without one; valid as long as the table.
  const std::wstring& ToStr(E value) const {
    const auto it = _forward.find(value);
    return it == _forward.end() ? _empty : it->second;
  }

  E FromStr(std::wstring_view name, E defaultValue) const {
    const auto it = _reverse.find(name);
    return it == _reverse.end() ? defaultValue : it->second;
  }

  const ForwardMap& Names() const { return _forward; }
  const ReverseMap& Values() const { return _reverse; }

 private:
  ForwardMap _forward;
  ReverseMap _reverse;
  std::wstring _empty;
};

}  // namespace cmn
