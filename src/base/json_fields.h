// json_fields.h
//
// Field tables for records read from and written to JSON: a record describes its members once,
// in reading order, as a table of fields (JSON key, form taken from the member's type, reading
// policy), and one reader and one writer serve all tables. A record with forms of its own puts
// its own read and write functions into the same Field.
//
//   namespace Fields = cmn::Fields;
//   constexpr Fields::Field<Filter> kFilterFields[] = {
//       Fields::Member<&Filter::schedule_id>(L"schedule_id"),
//       Fields::Enum<&Filter::plist_type, &PlistBlockTypeString>(L"plist_type"),
//       Fields::Member<&Filter::pattern_id>(L"pattern_id"),   // std::optional: strict
//   };
//   ErrInfo err = Fields::Read(filter, json, kFilterFields);
//
// Forms by member type: uint32_t, int64_t, uint64_t, bool, std::wstring, an enumeration
// through its binding, std::optional of the first five (strict optional), Bytes (an array of
// byte numbers), DateTime::Time (local wall-clock milliseconds) and a nested record with
// Serialize/Deserialize. Mandatory members read under Policy::Default (absent or ill-formed:
// zero, or the binding's default), Policy::Keep (absent or ill-formed: unchanged) or
// Policy::True (a flag whose reading default is true).
// A record may also stand inline (its members beside the owner's) or in a collection: an array
// held as a vector, a list, an ordered set, or a map by block id that keeps the first entry.
// An optional member is emptied when absent and fails the read when present in another form.
// Neither Read nor Write lets an exception out: a JSON error becomes the returned ErrInfo.
// Tables are constant; records are used by one thread at a time.
#pragma once

#include <cstdint>
#include <exception>
#include <limits>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/date_time.h"
#include "base/err_info.h"
#include "base/json_value.h"

namespace cmn::Fields {

// The reading default and the two name conversions of one enumeration.
template <class E>
struct EnumBinding {
  E readDefault;
  const std::wstring& (*toStr)(E);
  E (*fromStr)(std::wstring_view);
};

// A payload of bytes, written as an array of byte numbers.
using Bytes = std::vector<uint8_t>;

enum class Policy : uint8_t { Default, Keep, True };

// Local milliseconds beyond this overflow DateTime::Time once the zone shift is added.
constexpr int64_t kMaxLocalMs = std::numeric_limits<int64_t>::max() / 1'000'000 - 86'400'000;

template <class R>
struct Field {
  using WriteFn = bool (*)(const R&, JSON::Value& out, const Field&, ErrInfo& err);
  using ReadFn = bool (*)(R&, const JSON::Value& in, const Field&, ErrInfo& err);
  const wchar_t* key;
  WriteFn write;
  ReadFn read;
  Policy policy = Policy::Default;
  const wchar_t* missingText = nullptr;  // nested record: the error when it is absent
};

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class M>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
  using Owner = R;
  using Type = T;
};

// The member when `in` is an object that has it; mandatory members treat anything else as absent.
inline const JSON::Value* FindLoose(const JSON::Value& in, const wchar_t* key) {
  return in.Type() == JSON::Object ? in.Find(key) : nullptr;
}

// True for a success; otherwise hands the error to `err`.
inline bool Passed(const ErrInfo& result, ErrInfo& err) {
  if (result.IsOk()) return true;
  err = result;
  return false;
}

// Mandatory scalar forms: false when the value has another form.
inline bool Loose(const JSON::Value& v, uint32_t& out) {
  if (v.Type() != JSON::Integer) return false;
  const long n = v;
  if (n < 0 || n > static_cast<long>(std::numeric_limits<uint32_t>::max())) return false;
  out = static_cast<uint32_t>(n);
  return true;
}
inline bool Loose(const JSON::Value& v, int64_t& out) {
  if (v.Type() != JSON::Integer) return false;
  out = static_cast<long>(v);
  return true;
}
inline bool Loose(const JSON::Value& v, uint64_t& out) {
  if (v.Type() != JSON::Integer) return false;
  out = static_cast<unsigned long>(v);
  return true;
}
inline bool Loose(const JSON::Value& v, bool& out) {
  const auto type = v.Type();
  if (type != JSON::Literal && type != JSON::Integer && type != JSON::Double) return false;
  out = static_cast<bool>(v);
  return true;
}
inline bool Loose(const JSON::Value& v, std::wstring& out) {
  if (v.Type() != JSON::String) return false;
  out = static_cast<const std::wstring&>(v);
  return true;
}
// Local milliseconds; a value out of range reads as 0 like a non-integer.
inline bool Loose(const JSON::Value& v, DateTime::Time& out) {
  int64_t ms = 0;
  if (v.Type() == JSON::Integer) ms = static_cast<long>(v);
  if (ms < 0 || ms > kMaxLocalMs) ms = 0;
  out = DateTime::Time::FromLocalMillisec(static_cast<uint64_t>(ms));
  return true;
}

// Optional forms: the value in exactly this form, else the JSON value's own access error.
inline void Strict(const JSON::Value& v, uint32_t& out) { out = static_cast<unsigned int>(v); }
inline void Strict(const JSON::Value& v, int64_t& out) { out = static_cast<long>(v); }
inline void Strict(const JSON::Value& v, uint64_t& out) { out = static_cast<unsigned long>(v); }
inline void Strict(const JSON::Value& v, bool& out) { out = static_cast<bool>(v); }
inline void Strict(const JSON::Value& v, std::wstring& out) {
  out = static_cast<const std::wstring&>(v);
}
inline void Strict(const JSON::Value& v, Bytes& out) {
  const size_t n = v.ArraySize();
  out.resize(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(static_cast<long>(v[i]) & 0xFF);
}

inline void Put(JSON::Value& out, uint32_t v) { out = static_cast<unsigned int>(v); }
inline void Put(JSON::Value& out, int64_t v) { out = static_cast<long>(v); }
inline void Put(JSON::Value& out, uint64_t v) { out = static_cast<unsigned long>(v); }
inline void Put(JSON::Value& out, bool v) { out = v; }
inline void Put(JSON::Value& out, const std::wstring& v) { out = v; }
inline void Put(JSON::Value& out, const DateTime::Time& v) {
  out = static_cast<long>(v.Local() / 1'000'000);
}
inline void Put(JSON::Value& out, const Bytes& v) {
  out.Clear();
  out.SetTypeArray();
  // Sized once: growing by index steps the capacity by 16, quadratic for large payloads.
  out.SetArraySize(v.size(), JSON::Integer);
  for (size_t i = 0; i < v.size(); ++i) out[i] = static_cast<unsigned int>(v[i]);
}

template <auto M, class R>
bool WriteMember(const R& r, JSON::Value& out, const Field<R>& f, ErrInfo&) {
  const auto& m = r.*M;
  using T = std::remove_cvref_t<decltype(m)>;
  if constexpr (IsOptional<T>::value) {
    if (m) Put(out[f.key], *m);
  } else {
    Put(out[f.key], m);
  }
  return true;
}

template <auto M, class R>
bool ReadMember(R& r, const JSON::Value& in, const Field<R>& f, ErrInfo&) {
  auto& m = r.*M;
  using T = std::remove_cvref_t<decltype(m)>;
  if constexpr (std::is_same_v<T, std::optional<Bytes>>) {
    // Only a non-empty array replaces the payload.
    const JSON::Value* v = in.Find(f.key);
    if (v && v->ArraySize() != 0) Strict(*v, m.emplace());
  } else if constexpr (IsOptional<T>::value) {
    const JSON::Value* v = in.Find(f.key);
    if (!v) m.reset();
    else Strict(*v, m.emplace());
  } else {
    const JSON::Value* v = FindLoose(in, f.key);
    T value{};
    if (v && Loose(*v, value)) m = std::move(value);
    else if (f.policy == Policy::Default) m = T{};
    else if constexpr (std::is_same_v<T, bool>) {
      if (f.policy == Policy::True) m = true;
    }
  }
  return true;
}

// An absent member of the time form still reads as 0 local milliseconds.
template <auto M, class R>
bool ReadTime(R& r, const JSON::Value& in, const Field<R>& f, ErrInfo&) {
  const JSON::Value* v = FindLoose(in, f.key);
  Loose(v ? *v : JSON::Value(), r.*M);
  return true;
}

template <auto M, auto B, class R>
bool WriteEnum(const R& r, JSON::Value& out, const Field<R>& f, ErrInfo&) {
  out[f.key] = B->toStr(r.*M);
  return true;
}

template <auto M, auto B, class R>
bool ReadEnum(R& r, const JSON::Value& in, const Field<R>& f, ErrInfo&) {
  const JSON::Value* v = FindLoose(in, f.key);
  if (v && v->Type() == JSON::String) r.*M = B->fromStr(static_cast<std::wstring_view>(*v));
  else if (f.policy == Policy::Default) r.*M = B->readDefault;
  return true;
}

template <auto M, class R>
bool WriteNested(const R& r, JSON::Value& out, const Field<R>& f, ErrInfo& err) {
  JSON::Value& target = out[f.key];
  target.Clear();
  target.SetTypeObject();
  return Passed((r.*M).Serialize(target), err);
}

template <auto M, class R>
bool ReadNested(R& r, const JSON::Value& in, const Field<R>& f, ErrInfo& err) {
  const JSON::Value* v = f.missingText ? in.Find(f.key) : FindLoose(in, f.key);
  if (!v) {
    if (f.missingText) {
      err.SetErrorDirect(f.missingText);
      return false;
    }
    return true;
  }
  return Passed((r.*M).Deserialize(*v), err);
}

template <auto M, class R>
bool WriteInline(const R& r, JSON::Value& out, const Field<R>&, ErrInfo& err) {
  return Passed((r.*M).Serialize(out), err);
}

template <auto M, class R>
bool ReadInline(R& r, const JSON::Value& in, const Field<R>&, ErrInfo& err) {
  return Passed((r.*M).Deserialize(in), err);
}

// Collection elements: numbers and texts strictly in their form, records as objects.
template <class T>
constexpr bool kScalarElement = std::is_same_v<T, uint32_t> || std::is_same_v<T, std::wstring>;

template <class T>
bool WriteElement(const T& e, JSON::Value& slot, ErrInfo& err) {
  if constexpr (kScalarElement<T>) {
    Put(slot, e);
    return true;
  } else {
    return Passed(e.Serialize(slot), err);
  }
}

template <class T>
bool ReadElement(const JSON::Value& v, T& e, ErrInfo& err) {
  if constexpr (kScalarElement<T>) {
    Strict(v, e);
    return true;
  } else {
    return Passed(e.Deserialize(v), err);
  }
}

template <class T>
const T& ElementOf(const T& e) { return e; }
template <class K, class T>
const T& ElementOf(const std::pair<const K, T>& e) { return e.second; }

template <class C>
struct Collection {  // vector and list
  using Element = typename C::value_type;
  template <auto KeyOf>
  static void Add(C& c, Element&& e) { c.push_back(std::move(e)); }
};
template <class T>
struct Collection<std::set<T>> {
  using Element = T;
  template <auto KeyOf>
  static void Add(std::set<T>& c, Element&& e) { c.insert(std::move(e)); }
};
template <class T>
struct Collection<std::map<uint32_t, T>> {
  using Element = T;
  // A repeated block id keeps the entry read first.
  template <auto KeyOf>
  static void Add(std::map<uint32_t, T>& c, Element&& e) {
    const uint32_t id = KeyOf(e);
    c.emplace(id, std::move(e));
  }
};

template <auto M, class R>
bool WriteCollection(const R& r, JSON::Value& out, const Field<R>& f, ErrInfo& err) {
  const auto& c = r.*M;
  using Element = typename Collection<std::remove_cvref_t<decltype(c)>>::Element;
  JSON::Value& array = out[f.key];
  array.Clear();
  array.SetArraySize(c.size(), kScalarElement<Element> ? JSON::Undefined : JSON::Object);
  size_t i = 0;
  for (const auto& e : c)
    if (!WriteElement(ElementOf(e), array[i++], err)) return false;
  return true;
}

template <auto M, auto KeyOf, class R>
bool ReadCollection(R& r, const JSON::Value& in, const Field<R>& f, ErrInfo& err) {
  auto& c = r.*M;
  using C = std::remove_cvref_t<decltype(c)>;
  using Element = typename Collection<C>::Element;
  c.clear();
  const JSON::Value* v = in.Find(f.key);
  if (!v) {
    err.SetErrorDirect(f.missingText);
    return false;
  }
  const size_t n = v->ArraySize();
  if constexpr (requires { c.reserve(n); }) c.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    Element e{};
    if (!ReadElement((*v)[i], e, err)) return false;
    Collection<C>::template Add<KeyOf>(c, std::move(e));
  }
  return true;
}

}  // namespace detail

// A member whose form follows from its type.
template <auto M, class R = typename detail::MemberOf<decltype(M)>::Owner>
constexpr Field<R> Member(const wchar_t* key, Policy policy = Policy::Default) {
  using T = typename detail::MemberOf<decltype(M)>::Type;
  if constexpr (std::is_same_v<T, DateTime::Time>)
    return {key, &detail::WriteMember<M, R>, &detail::ReadTime<M, R>, policy};
  else
    return {key, &detail::WriteMember<M, R>, &detail::ReadMember<M, R>, policy};
}

// An enumeration written and read as its name through the binding B (a pointer to a constant).
template <auto M, auto B, class R = typename detail::MemberOf<decltype(M)>::Owner>
constexpr Field<R> Enum(const wchar_t* key, Policy policy = Policy::Default) {
  return {key, &detail::WriteEnum<M, B, R>, &detail::ReadEnum<M, B, R>, policy};
}

// A record nested as an object. Absent: fails with missingText, or keeps the member when null.
template <auto M, class R = typename detail::MemberOf<decltype(M)>::Owner>
constexpr Field<R> Nested(const wchar_t* key, const wchar_t* missingText) {
  return {key, &detail::WriteNested<M, R>, &detail::ReadNested<M, R>, Policy::Keep, missingText};
}

// A record whose members stand in the owner's object.
template <auto M, class R = typename detail::MemberOf<decltype(M)>::Owner>
constexpr Field<R> Inline() {
  return {nullptr, &detail::WriteInline<M, R>, &detail::ReadInline<M, R>};
}

// An array held as a vector, list or set; absent: fails with missingText. A present value that
// is not an array, or an element of another form, fails with the JSON value's error.
template <auto M, class R = typename detail::MemberOf<decltype(M)>::Owner>
constexpr Field<R> Array(const wchar_t* key, const wchar_t* missingText) {
  return {key, &detail::WriteCollection<M, R>, &detail::ReadCollection<M, nullptr, R>, Policy::Default,
          missingText};
}

// An array of records held as a map by the id that KeyOf gives; written in ascending id order.
template <auto M, auto KeyOf, class R = typename detail::MemberOf<decltype(M)>::Owner>
constexpr Field<R> MapArray(const wchar_t* key, const wchar_t* missingText) {
  return {key, &detail::WriteCollection<M, R>, &detail::ReadCollection<M, KeyOf, R>, Policy::Default,
          missingText};
}

// Writes every field into the object `out`, stopping at the first failure.
template <class R>
ErrInfo Write(const R& record, JSON::Value& out, std::type_identity_t<std::span<const Field<R>>> fields) {
  ErrInfo err("Fields::Write", __FILE__, __LINE__);
  try {
    for (const auto& f : fields)
      if (!f.write(record, out, f, err)) return err;
  } catch (const std::exception& e) {
    err.SetErrorDirect(e.what());
  }
  return err;
}

// Reads the fields in table order; on failure the fields before it keep their new values.
template <class R>
ErrInfo Read(R& record, const JSON::Value& in, std::type_identity_t<std::span<const Field<R>>> fields) {
  ErrInfo err("Fields::Read", __FILE__, __LINE__);
  try {
    for (const auto& f : fields)
      if (!f.read(record, in, f, err)) return err;
  } catch (const std::exception& e) {
    err.SetErrorDirect(e.what());
  }
  return err;
}

}  // namespace cmn::Fields
