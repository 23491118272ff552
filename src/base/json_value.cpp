/*
 * Implements the storage and editing of a JSON tree node, a tagged union in which _type tells
 * which payload is alive. Constructors, assignments and kind changes go through _Reset, _CopyFrom,
 * _MoveFrom and _Destroy, which keep the tag and the payload in step. Non-const access by key or
 * index turns an undefined value into an object or array and adds what is absent, while const
 * access throws or returns null and changes nothing. Path functions walk the tree one key at a
 * time on top of the single-key functions. Copies are deep, since an object owns its member map
 * and an array its elements.
 */
#include "base/json_value.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <tuple>
#include <utility>

namespace JSON {

namespace {

const char kNonObject[] = "access object{} item for non-object object";
const char kNonArray[] = "access array[] element for non-array object";
const char kNegativeIndex[] = "access array[] element with negative index";
const char kBadSetType[] = "invalid set type attempt; object already has another type";
const char kSizeNonArray[] = "access array[] size for non-array object";

// Capacity step for arrays grown by index: the index plus 16, rounded down to a multiple of 16.
size_t GrowthTarget(size_t count) { return (count + 16) & ~static_cast<size_t>(15); }

}  // namespace

// The text goes into a fixed buffer, so nothing is allocated and the constructor can be noexcept.
// The pointer must not be null, as strlen reads it.
Exception::Exception(const char* text) noexcept {
  size_t n = std::strlen(text);
  if (n > sizeof(_text) - 1) n = sizeof(_text) - 1;
  std::memcpy(_text, text, n);
  _text[n] = '\0';
}

// The length is checked before it is narrowed to 32 bits, and before anything is allocated.
MemberKey::MemberKey(std::wstring_view text) {
  if (text.size() > std::numeric_limits<uint32_t>::max()) throw std::length_error("JSON key too long");
  _size = static_cast<uint32_t>(text.size());
  if (_size <= kInline) {
    std::copy(text.begin(), text.end(), _chars);
    return;
  }
  // Heap text has no terminating zero; readers depend on _size, which also tells the destructor
  // whether there is a block to free.
  wchar_t* heap = new wchar_t[_size];
  std::copy(text.begin(), text.end(), heap);
  // The pointer's bytes go where _Heap() reads them back, so the two places must change together.
  // _chars[0] stays unused for a heap key.
  std::memcpy(&_chars[1], &heap, sizeof(heap));
}

// --- lifetime ---------------------------------------------------------------------------------

Value::Value(const Value& other) : Value() { _CopyFrom(other); }

// Being noexcept matters: std::vector then moves elements when it grows, where it would otherwise
// copy whole subtrees.
Value::Value(Value&& other) noexcept : Value() { _MoveFrom(other); }

// The copy is complete before the old content goes, so a failed allocation leaves the target as it
// was.
Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value copy(other);  // a value assigned from its own member stays valid
    _Destroy();
    _MoveFrom(copy);
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    // The source may sit inside this value, as in doc = std::move(doc[L"a"]). Taking it out first
    // keeps it alive when _Destroy frees the tree around it.
    Value taken(std::move(other));
    _Destroy();
    _MoveFrom(taken);
  }
  return *this;
}

Value::~Value() { _Destroy(); }

// Ends the life of the active payload and leaves the value undefined, so a second call finds
// nothing to release.
void Value::_Destroy() noexcept {
  switch (_type) {
    case String: _str.~basic_string(); break;
    case Object: delete _members; break;
    case Array: _elements.~Elements(); break;
    default: break;
  }
  _type = Undefined;
  _literal = None;
  _int = 0;
}

void Value::_Reset(ObjectType_t type) {
  _Destroy();
  switch (type) {
    case String: new (&_str) std::wstring(); break;
    case Object: _members = new Members(); break;
    case Array: new (&_elements) Elements(); break;
    default: break;
  }
  // The kind is set last: if allocating the member map throws, the value is still undefined and
  // its destructor has nothing to free.
  _type = type;
}

void Value::_CopyFrom(const Value& other) {
  // this is undefined here
  switch (other._type) {
    case String: new (&_str) std::wstring(other._str); break;
    case Object: _members = new Members(*other._members); break;
    case Array: new (&_elements) Elements(other._elements); break;
    case Double: _dbl = other._dbl; break;
    default: _int = other._int; break;
  }
  // Set only after the payload exists, so a copy that throws halfway leaves an undefined value,
  // not a tag without its payload.
  _type = other._type;
  _literal = other._literal;
}

void Value::_MoveFrom(Value& other) noexcept {
  // this is undefined here; other is left undefined
  switch (other._type) {
    case String: new (&_str) std::wstring(std::move(other._str)); break;
    case Object: _members = std::exchange(other._members, nullptr); break;
    case Array: new (&_elements) Elements(std::move(other._elements)); break;
    case Double: _dbl = other._dbl; break;
    default: _int = other._int; break;
  }
  _type = other._type;
  _literal = other._literal;
  // A moved-from string or vector still needs its destructor. A moved object left a null pointer
  // behind, which delete ignores.
  other._Destroy();
}

// --- typed reads ------------------------------------------------------------------------------

Value::operator bool() const {
  // Among literals only True gives true; Null and False both read as false. Strings, containers
  // and undefined values throw.
  switch (_type) {
    case Literal: return _literal == True;
    case Integer: return _int != 0;
    case Double: return _dbl != 0;  // NaN counts as true
    default: throw Exception("access numeric value for object with another type");
  }
}

// Gives the full 64-bit integer, so that callers can check the range before they narrow it. A
// double is refused even when it is whole, such as 2.0.
int64_t Value::_IntOf(const char* typeText) const {
  if (_type != Integer) {
    std::string text = "access '";
    text += typeText;
    text += "' value for object with another type";
    throw Exception(text.c_str());
  }
  return _int;
}

Value::operator short() const {
  int64_t v = _IntOf("int");
  if (v < std::numeric_limits<short>::min() || v > std::numeric_limits<short>::max())
    throw Exception("overflow 'int16_t' value");
  return static_cast<short>(v);
}

Value::operator int() const {
  int64_t v = _IntOf("int");
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
    throw Exception("overflow 'int32_t' value");
  return static_cast<int>(v);
}

Value::operator long() const { return _IntOf("int64_t"); }

Value::operator unsigned short() const {
  // A negative number becomes a huge unsigned one, -1 turning into 18446744073709551615, so the
  // single upper check below refuses both ends of the range.
  uint64_t v = static_cast<uint64_t>(_IntOf("unsigned int"));
  if (v > std::numeric_limits<unsigned short>::max()) throw Exception("overflow 'uint16_t' value");
  return static_cast<unsigned short>(v);
}

Value::operator unsigned int() const {
  uint64_t v = static_cast<uint64_t>(_IntOf("unsigned int"));
  if (v > std::numeric_limits<unsigned int>::max()) throw Exception("overflow 'uint32_t' value");
  return static_cast<unsigned int>(v);
}

// No range check here: assignment from unsigned long stores the same bits as signed, so values
// above the int64_t maximum come back unchanged, and a stored -1 reads as 18446744073709551615.
Value::operator unsigned long() const { return static_cast<uint64_t>(_IntOf("uint64_t")); }

// Integers are accepted too, but beyond 2^53 they may be rounded: 9007199254740993 reads as
// 9007199254740992.
Value::operator double() const {
  if (_type == Double) return _dbl;
  if (_type == Integer) return static_cast<double>(_int);
  throw Exception("access 'double' value for object with another type");
}

Value::operator float() const { return static_cast<float>(operator double()); }

// The reference points into this value and lasts only until its string is changed or destroyed.
Value::operator const std::wstring&() const {
  if (_type != String) throw Exception("access 'wstring' value for non-string object");
  return _str;
}

Value::operator std::wstring_view() const {
  if (_type != String) throw Exception("access 'wstring' value for non-string object");
  return _str;
}

// --- assignments ------------------------------------------------------------------------------

Value& Value::operator=(bool v) { return operator=(v ? True : False); }

Value& Value::operator=(LiteralValue_t v) {
  if (_type != Literal) _Reset(Literal);
  _literal = v;
  return *this;
}

Value& Value::_SetInt(int64_t v) {
  if (_type != Integer) _Reset(Integer);
  _int = v;
  return *this;
}

Value& Value::operator=(double v) {
  if (_type != Double) _Reset(Double);
  _dbl = v;
  return *this;
}

Value& Value::operator=(std::wstring_view v) {
  if (_type == String) {
    _str.assign(v.data(), v.size());  // also right when v views this very string
  } else {
    std::wstring copy(v);  // v may view a string inside this value
    _Reset(String);
    _str = std::move(copy);
  }
  return *this;
}

// --- members ----------------------------------------------------------------------------------

const Value& Value::operator[](std::wstring_view key) const {
  if (_type != Object) throw Exception(kNonObject);
  if (_members->empty()) throw Exception("access item in empty object{}");
  auto it = _members->find(key);
  if (it == _members->end()) throw Exception("key not found in object{} for item access");
  return it->second;
}

// Even a plain read through this form adds a missing key with an undefined value, which GetString
// later refuses to write. Use Find or a const reference to look without adding.
Value& Value::operator[](std::wstring_view key) {
  if (_type == Undefined) _Reset(Object);
  if (_type != Object) throw Exception(kNonObject);
  // lower_bound gives either the member itself or the place to insert it, so one search serves
  // both cases.
  auto it = _members->lower_bound(key);
  if (it == _members->end() || it->first.View() != key) {
    it = _members->emplace_hint(it, std::piecewise_construct, std::forward_as_tuple(key),
                                std::forward_as_tuple());
  }
  return it->second;
}

Value& Value::operator[](std::wstring&& key) { return operator[](std::wstring_view(key)); }

// The pointer stays good while other members are added or removed, since map nodes do not move; it
// ends with its own member.
const Value* Value::Find(std::wstring_view key) const {
  if (_type != Object) throw Exception(kNonObject);
  auto it = _members->find(key);
  return it == _members->end() ? nullptr : &it->second;
}

// Does not throw for another kind. A member stored under the empty key also gives an empty key
// view, so test the value pointer to tell whether something was found.
FindExResult Value::FindEx(std::wstring_view key) const {
  if (_type != Object) return {};
  auto it = _members->find(key);
  if (it == _members->end()) return {};
  return {it->first.View(), &it->second};
}

// For "a.b.c" with '.', finds "a", then "b" in it, then "c". A missing step gives null, but a step
// into a non-object throws through Find. A path that is empty, or has nothing left after a
// trailing separator, throws as well.
const Value* Value::FindMultiKey(std::wstring_view path, wchar_t separator) const {
  const Value* current = this;
  for (;;) {
    if (path.empty()) throw Exception("invalid key");
    size_t cut = path.find(separator);
    const Value* next = current->Find(path.substr(0, cut));
    if (!next || cut == std::wstring_view::npos) return next;
    current = next;
    path.remove_prefix(cut + 1);
  }
}

// Creates the missing steps: "x.y" on an undefined value makes it an object, adds "x", makes that
// an object and returns a new undefined "y". Unlike FindMultiKey it accepts an empty step, which
// names the empty key.
Value& Value::At(std::wstring_view path, wchar_t separator) {
  Value* current = this;
  for (;;) {
    size_t cut = path.find(separator);
    current = &(*current)[path.substr(0, cut)];
    if (cut == std::wstring_view::npos) return *current;
    path.remove_prefix(cut + 1);
  }
}

// --- elements ---------------------------------------------------------------------------------

const Value& Value::_ElementSigned(long index) const {
  // Checked before the cast, which would turn -1 into an enormous index.
  if (index < 0) throw Exception(kNegativeIndex);
  return _Element(static_cast<size_t>(index));
}

Value& Value::_ElementSigned(long index) {
  if (index < 0) throw Exception(kNegativeIndex);
  return _Element(static_cast<size_t>(index));
}

const Value& Value::_Element(size_t index) const {
  if (_type != Array) throw Exception(kNonArray);
  if (index >= _elements.size()) throw Exception("index out of array bounds in array[] element access");
  return _elements[index];
}

Value& Value::_Element(size_t index) {
  if (_type == Undefined) _Reset(Array);
  if (_type != Array) throw Exception(kNonArray);
  if (index >= _elements.size()) {
    // Index 20 gives (20 + 16) rounded down to 32, so room for 32 elements is reserved while the
    // size becomes 21. Elements between the old end and the index are undefined. Growing may move
    // the array, so references to elements taken earlier must not be used afterwards.
    size_t target = GrowthTarget(index);
    if (_elements.capacity() < target) _elements.reserve(target);
    _elements.resize(index + 1);
  }
  return _elements[index];
}

// --- sizes and structure ----------------------------------------------------------------------

size_t Value::ArraySize() const {
  if (_type != Array) throw Exception(kSizeNonArray);
  return _elements.size();
}

size_t Value::ObjectSize() const {
  if (_type != Object) throw Exception(kSizeNonArray);
  return _members->size();
}

// Drops the kind along with the content, whereas DeleteAll keeps the kind.
void Value::Clear() { _Destroy(); }

// Asking for the present kind keeps the content. Any other change is allowed only from undefined,
// so call Clear first to turn one kind into another.
void Value::SetType(ObjectType_t type) {
  if (_type == type) return;
  if (_type != Undefined) throw Exception(kBadSetType);
  _Reset(type);
}

void Value::SetTypeObject() { SetType(Object); }

void Value::SetTypeArray() { SetType(Array); }

void Value::ClearArray() {
  if (_type == Undefined) _Reset(Array);
  if (_type != Array) throw Exception("invalid clear array attempt; object is not an array");
  _elements.clear();
}

bool Value::DeleteAll() {
  switch (_type) {
    case Array: _elements.clear(); return true;
    case Object: _members->clear(); return true;
    case String: _str.clear(); return true;
    default: throw Exception("attempt to delete all content; must be object/array/string");
  }
}

// An undefined value becomes an empty object here, even though nothing is deleted.
bool Value::Delete(std::wstring_view key) {
  if (_type == Undefined) {
    _Reset(Object);
    return false;
  }
  if (_type != Object) throw Exception("attempt to delete subobject{} for non-object");
  auto it = _members->find(key);
  if (it == _members->end()) return false;
  _members->erase(it);
  return true;
}

// Later elements move down by one, so delete several indexes from the highest to the lowest.
void Value::Delete(size_t index) {
  if (_type != Array) throw Exception("attempt to delete array element for non-array value");
  if (index >= _elements.size()) throw Exception("index out of array bounds in array delete element");
  _elements.erase(_elements.begin() + static_cast<std::ptrdiff_t>(index));
}

// A missing or non-object step before the last key gives false and creates nothing. The last key
// goes through Delete, which throws for a non-object: on {"a":5}, "a.b.c" returns false but "a.b"
// throws.
bool Value::DeleteMultiKey(std::wstring_view path, wchar_t separator) {
  Value* current = this;
  for (size_t cut; (cut = path.find(separator)) != std::wstring_view::npos;) {
    if (current->_type != Object) return false;
    auto it = current->_members->find(path.substr(0, cut));
    if (it == current->_members->end()) return false;
    current = &it->second;
    path.remove_prefix(cut + 1);
  }
  return current->Delete(path);
}

// The kind applies only to added elements: going from 2 to 5 with Object makes elements 2, 3 and 4
// empty objects and leaves 0 and 1 alone. With Undefined the new ones stay undefined.
void Value::SetArraySize(size_t count, ObjectType_t type) {
  if (_type == Undefined) _Reset(Array);
  if (_type != Array) throw Exception(kBadSetType);
  size_t size = _elements.size();
  if (count > size) {
    size_t target = GrowthTarget(count);
    if (_elements.capacity() < target) _elements.reserve(target);
    _elements.resize(count);
    if (type != Undefined) {
      for (size_t i = size; i < count; ++i) _elements[i]._Reset(type);
    }
  } else if (count < size) {
    _elements.erase(_elements.begin() + static_cast<std::ptrdiff_t>(count), _elements.end());
  }
}

// --- enumeration ------------------------------------------------------------------------------

void Value::EnumSubObjects(const std::function<void(const std::wstring&, const Value&)>& fn) const {
  if (_type != Object) throw Exception("enumerate object{} items for non-object object");
  std::wstring text;  // one string for every key: callers copy the key they keep
  // The callback must not delete the member it is handed, because the loop still needs that node
  // to reach the next one.
  for (const auto& [key, value] : *_members) {
    text.assign(key.View());
    fn(text, value);
  }
}

Value::MemberMap Value::GetMap() const {
  if (_type != Object) throw Exception("map access for a non-map object");
  MemberMap copy;
  // Both maps share one ordering, so each key belongs at the end and the hint spares a search.
  // Values are copied with their whole subtrees.
  for (const auto& [key, value] : *_members) copy.emplace_hint(copy.end(), key.View(), value);
  return copy;
}

}  // namespace JSON
