// json_value.h
//
// JSON::Value: the one in-memory JSON document of the system. Every message, stored value and
// settings document is built, read and written through it. Objects keep their members ordered by
// key, so one document always gives the same text. Misuse of an accessor throws JSON::Exception.
//
//   JSON::Value doc;
//   doc[L"name"] = L"block";                  // undefined values become objects on the way
//   doc[L"items"][2] = 5;                      // ... and arrays, grown by index
//   std::wstring text = doc.GetString();       // {"items":[...],"name":"block"}
//   std::string bytes = doc.GetUtf8String();   // the same text as UTF-8, for files and sockets
//   JSON::Value back;
//   if (JSON::Value::Parse(text, back)) { int n = back[L"items"][2]; }
//
// A value has no lock: concurrent reads are safe, any change needs the caller's own exclusion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace JSON {

enum ObjectType_t : uint32_t {
  Undefined = 0,
  Literal = 1,
  Object = 2,
  Array = 3,
  Integer = 4,
  Double = 5,
  String = 6,
};

enum LiteralValue_t : uint32_t {
  None = 0,
  Null = 1,
  False = 2,
  True = 3,
};

// Every error of the value, the writer and the tree builder; the text is cut to 255 characters.
class Exception : public std::exception {
 public:
  explicit Exception(const char* text) noexcept;
  const char* what() const noexcept override { return _text; }

 private:
  char _text[256];
};

class ParsingBuilder;
class Value;

// Orders keys by the numeric values of their characters, a prefix first; takes any text that
// converts to std::wstring_view, so lookups build no string.
struct KeyLess {
  using is_transparent = void;
  bool operator()(std::wstring_view a, std::wstring_view b) const noexcept {
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return static_cast<uint32_t>(a[i]) < static_cast<uint32_t>(b[i]);
    }
    return a.size() < b.size();
  }
};

// A member's key. Up to seven characters live in the map node itself, longer keys on the heap:
// writing a document that does not fit the cache then finds most keys on the member's own cache
// lines instead of one more load away.
class MemberKey {
 public:
  explicit MemberKey(std::wstring_view text);
  MemberKey(const MemberKey& other) : MemberKey(other.View()) {}
  MemberKey& operator=(const MemberKey&) = delete;
  ~MemberKey() {
    if (_size > kInline) delete[] _Heap();
  }

  const wchar_t* Data() const noexcept { return _size > kInline ? _Heap() : _chars; }
  std::wstring_view View() const noexcept { return {Data(), _size}; }
  operator std::wstring_view() const noexcept { return View(); }

 private:
  static constexpr uint32_t kInline = 7;
  // A heap key keeps its pointer in the character room, at an 8-byte boundary.
  wchar_t* _Heap() const noexcept {
    wchar_t* text;
    std::memcpy(&text, &_chars[1], sizeof(text));
    return text;
  }

  uint32_t _size;
  wchar_t _chars[kInline];
};

struct FindExResult {
  std::wstring_view key;  // the stored key, empty when not found
  const Value* value = nullptr;
};

class Value {
 public:
  using Members = std::map<MemberKey, Value, KeyLess>;
  using MemberMap = std::map<std::wstring, Value, KeyLess>;  // what GetMap gives
  using Elements = std::vector<Value>;

  Value() noexcept : _type(Undefined), _literal(None), _int(0) {}
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  virtual ~Value();

  ObjectType_t Type() const { return _type; }

  // Typed reads: no conversion between text and numbers; integer reads refuse a double.
  operator bool() const;
  operator short() const;
  operator int() const;
  operator long() const;
  operator unsigned short() const;
  operator unsigned int() const;
  operator unsigned long() const;
  operator double() const;
  operator float() const;
  operator const std::wstring&() const;
  operator std::wstring_view() const;

  Value& operator=(bool v);
  Value& operator=(LiteralValue_t v);
  Value& operator=(short v) { return _SetInt(v); }
  Value& operator=(int v) { return _SetInt(v); }
  Value& operator=(long v) { return _SetInt(v); }
  Value& operator=(unsigned short v) { return _SetInt(v); }
  Value& operator=(unsigned int v) { return _SetInt(v); }
  Value& operator=(unsigned long v) { return _SetInt(static_cast<int64_t>(v)); }
  Value& operator=(double v);
  Value& operator=(const std::wstring& v) { return operator=(std::wstring_view(v)); }
  Value& operator=(std::wstring_view v);
  Value& operator=(const wchar_t* v) { return operator=(std::wstring_view(v)); }

  // Members by key; a null pointer names the empty key.
  const Value& operator[](const wchar_t* key) const { return operator[](_KeyView(key)); }
  const Value& operator[](std::wstring_view key) const;
  Value& operator[](const wchar_t* key) { return operator[](_KeyView(key)); }
  Value& operator[](std::wstring_view key);
  Value& operator[](std::wstring&& key);

  // Elements by index; the non-const forms grow the array.
  const Value& operator[](int index) const { return _ElementSigned(index); }
  const Value& operator[](short index) const { return _ElementSigned(index); }
  const Value& operator[](long index) const { return _ElementSigned(index); }
  const Value& operator[](unsigned int index) const { return _Element(index); }
  const Value& operator[](unsigned short index) const { return _Element(index); }
  const Value& operator[](unsigned long index) const { return _Element(index); }
  Value& operator[](int index) { return _ElementSigned(index); }
  Value& operator[](short index) { return _ElementSigned(index); }
  Value& operator[](long index) { return _ElementSigned(index); }
  Value& operator[](unsigned int index) { return _Element(index); }
  Value& operator[](unsigned short index) { return _Element(index); }
  Value& operator[](unsigned long index) { return _Element(index); }

  const Value* Find(std::wstring_view key) const;
  // The member converted by the typed read; the fallback when it is missing or the read
  // refuses it (another kind, out of range). Like Find, throws for a value that is no object.
  template <class T>
  T TryGet(std::wstring_view key, T fallback) const;
  FindExResult FindEx(std::wstring_view key) const;
  const Value* FindMultiKey(std::wstring_view path, wchar_t separator) const;
  Value& At(std::wstring_view path, wchar_t separator);

  size_t ArraySize() const;
  size_t ObjectSize() const;

  void Clear();
  void SetType(ObjectType_t type);
  void SetTypeObject();
  void SetTypeArray();
  void ClearArray();
  bool DeleteAll();
  bool Delete(std::wstring_view key);
  void Delete(size_t index);
  bool DeleteMultiKey(std::wstring_view path, wchar_t separator);
  void SetArraySize(size_t count, ObjectType_t type);

  void EnumSubObjects(const std::function<void(const std::wstring&, const Value&)>& fn) const;
  MemberMap GetMap() const;

  // Compact JSON text, members in key order; throws on an undefined value in the tree.
  std::wstring& GetString(std::wstring& out) const;
  std::wstring GetString() const;
  // The same text as UTF-8, as text::UTF16_UTF8 would make of GetString(), without the wide
  // text in between; a character above U+10FFFF throws std::range_error as that conversion does.
  std::string& GetUtf8String(std::string& out) const;
  std::string GetUtf8String() const;

  // Parse entry points: true when one complete value was read (trailing text is left unread).
  static bool Parse(const std::wstring& text, Value& out);
  static bool Parse(const std::string& utf8, Value& out);  // std::range_error on bad UTF-8
  static bool ParseFile(const std::wstring& path, Value& out);

 private:
  friend class ParsingBuilder;
  friend struct ValueWriter;

  static std::wstring_view _KeyView(const wchar_t* key) {
    return key ? std::wstring_view(key) : std::wstring_view();
  }
  Value& _SetInt(int64_t v);
  void _Reset(ObjectType_t type);  // drops the payload and takes the kind with empty content
  void _Destroy() noexcept;
  void _CopyFrom(const Value& other);
  void _MoveFrom(Value& other) noexcept;
  const Value& _Element(size_t index) const;
  Value& _Element(size_t index);
  const Value& _ElementSigned(long index) const;
  Value& _ElementSigned(long index);
  int64_t _IntOf(const char* typeText) const;

  // One payload at a time, chosen by the kind. The member map is larger than the others and
  // lives on the heap: every member and element is then a quarter smaller, and a large document
  // touches that much less memory.
  ObjectType_t _type;
  LiteralValue_t _literal;
  union {
    int64_t _int;
    double _dbl;
    std::wstring _str;
    Members* _members;  // owned; never null for an object
    Elements _elements;
  };
};

template <class T>
T Value::TryGet(std::wstring_view key, T fallback) const {
  const Value* member = Find(key);
  if (member == nullptr) return fallback;
  try {
    if constexpr (std::is_same_v<T, std::wstring>)
      return static_cast<const std::wstring&>(*member);
    else
      return static_cast<T>(*member);
  } catch (const Exception&) {
    return fallback;
  }
}

// Appends text as a quoted, escaped JSON string.
std::wstring& PutJsonString(std::wstring& out, const std::wstring& text);
std::wstring PutJsonString(const std::wstring& text);

}  // namespace JSON
